#include "host/tun/tun_guard_config.h"

#include <algorithm>

namespace zavrin {

bool IsValidTunAdapterName(std::string_view name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

bool IsValidTunGuardText(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E && c != '"' && c != '\\';
    });
}

std::optional<std::array<std::uint8_t, 4>> ParseIpv4Address(std::string_view text) {
    std::array<std::uint8_t, 4> address{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < address.size(); ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        address[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return address;
}

TunGuardConfig MakeTunGuardConfig(std::string_view adapterName, std::string_view gateway,
                                  std::vector<HostAddress> serverAddresses) {
    TunGuardConfig config;
    config.alias = std::string(adapterName.substr(0, TunGuardConfig::kMaxAliasLength));
    if (const auto parsed = ParseIpv4Address(gateway)) {
        config.gatewayV4 = *parsed;
        config.hasGatewayV4 = true;
    }
    config.serverAddresses = std::move(serverAddresses);
    return config;
}

} // namespace zavrin
