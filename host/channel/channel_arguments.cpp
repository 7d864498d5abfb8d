#include "host/channel/channel_arguments.h"

namespace zavrin {

namespace {

std::int32_t IntegerOrZero(const engine::Map& map, std::string_view key) {
    const engine::Value* value = map.find(key);
    if (!value || value->kind() != engine::Value::Kind::Int32) {
        return 0;
    }
    return *value->asInt32();
}

std::string_view TextOrEmpty(const engine::Map& map, std::string_view key) {
    const engine::Value* value = map.find(key);
    const std::string* text = value ? value->asString() : nullptr;
    return text ? std::string_view(*text) : std::string_view();
}

bool IsDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::uint32_t> ProcessIdArgument(const engine::Value& argument) {
    if (argument.kind() != engine::Value::Kind::Int32) {
        return std::nullopt;
    }
    const std::int32_t value = *argument.asInt32();
    if (value < 1) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<EnableProxyArguments> ParseEnableProxy(const engine::Value& argument) {
    const engine::Map* map = argument.asMap();
    if (!map) {
        return std::nullopt;
    }
    const std::int32_t port = IntegerOrZero(*map, "port");
    const std::int32_t corePid = IntegerOrZero(*map, "corePid");
    if (port < 1024 || port > 65535 || corePid < 1) {
        return std::nullopt;
    }
    return EnableProxyArguments{static_cast<std::uint32_t>(corePid),
                                static_cast<std::uint16_t>(port)};
}

std::optional<EnableTunArguments> ParseEnableTun(const engine::Value& argument) {
    const engine::Map* map = argument.asMap();
    if (!map) {
        return std::nullopt;
    }
    const std::int32_t corePid = IntegerOrZero(*map, "corePid");
    const std::string_view name = TextOrEmpty(*map, "tunName");
    const std::string_view gateway = TextOrEmpty(*map, "tunGateway");
    const std::string_view host = TextOrEmpty(*map, "host");
    if (corePid < 1 || !IsAdapterName(name) || !IsPrintableField(gateway) ||
        !IsPrintableField(host)) {
        return std::nullopt;
    }
    return EnableTunArguments{static_cast<std::uint32_t>(corePid), std::string(name),
                              std::string(gateway), std::string(host)};
}

bool IsAdapterName(std::string_view text) {
    if (text.empty() || text.size() > 32) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool IsPrintableField(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

bool IsDownloadAddress(std::string_view address) {
    constexpr std::string_view kScheme = "https://";
    if (address.substr(0, kScheme.size()) != kScheme) {
        return false;
    }
    for (char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '"' || c == '\\') {
            return false;
        }
    }
    // The authority runs to the first '/', '?' or '#'. Any '@' in it names a user (even an
    // empty one), which a download address never needs.
    const std::string_view rest = address.substr(kScheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        return false;
    }
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || close == 1) {
            return false;
        }
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return false;
        }
        port = after.empty() ? after : after.substr(1);
        host = host.substr(0, close + 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || !IsDigits(port) || port.size() > 5 ||
        (!port.empty() && std::stoul(std::string(port)) > 65535)) {
        return false;
    }
    return true;
}

} // namespace zavrin
