#include <algorithm>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host/tun/host_address.h"

namespace zavrin {

bool ResolveHost(std::string_view host, std::vector<HostAddress>& addresses) {
    addresses.clear();
    if (host.empty() || host.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string name(host);

    HostAddress literal;
    if (inet_pton(AF_INET, name.c_str(), literal.address.data()) == 1) {
        literal.family = kFamilyIpv4;
        addresses.push_back(literal);
        return true;
    }
    if (inet_pton(AF_INET6, name.c_str(), literal.address.data()) == 1) {
        literal.family = kFamilyIpv6;
        addresses.push_back(literal);
        return true;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) {
        return false;
    }
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        HostAddress address;
        if (result->ai_family == AF_INET &&
            result->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
            address.family = kFamilyIpv4;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            std::copy_n(bytes, 4, address.address.begin());
        } else if (result->ai_family == AF_INET6 &&
                   result->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
            address.family = kFamilyIpv6;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
            std::copy_n(bytes, 16, address.address.begin());
        } else {
            continue;
        }
        addresses.push_back(address);
    }
    freeaddrinfo(results);
    return !addresses.empty();
}

} // namespace zavrin
