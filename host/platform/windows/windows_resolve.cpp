#include <cstring>
#include <optional>
#include <string>

#include "host/platform/windows/wide_text.h"
#include "host/platform/windows/win32.h"
#include "host/tun/host_address.h"

namespace zavrin {

namespace {

// Winsock 2.2, started once per process; a failed start is remembered and fails every lookup.
bool WinsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

} // namespace

bool ResolveHost(std::string_view host, std::vector<HostAddress>& addresses) {
    addresses.clear();
    if (!WinsockStarted() || host.empty() || host.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::optional<std::wstring> name = win::Utf8ToWide(host);
    if (!name) {
        return false;
    }

    HostAddress literal;
    IN_ADDR v4{};
    if (::InetPtonW(AF_INET, name->c_str(), &v4) == 1) {
        literal.family = kFamilyIpv4;
        std::memcpy(literal.address.data(), &v4, 4);
        addresses.push_back(literal);
        return true;
    }
    IN6_ADDR v6{};
    if (::InetPtonW(AF_INET6, name->c_str(), &v6) == 1) {
        literal.family = kFamilyIpv6;
        std::memcpy(literal.address.data(), &v6, 16);
        addresses.push_back(literal);
        return true;
    }

    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* results = nullptr;
    if (::GetAddrInfoW(name->c_str(), nullptr, &hints, &results) != 0) {
        return false;
    }
    for (const ADDRINFOW* result = results; result != nullptr; result = result->ai_next) {
        HostAddress address;
        if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
            address.family = kFamilyIpv4;
            std::memcpy(address.address.data(), &in->sin_addr, 4);
        } else if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
            address.family = kFamilyIpv6;
            std::memcpy(address.address.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(address);
    }
    ::FreeAddrInfoW(results);
    return !addresses.empty();
}

} // namespace zavrin
