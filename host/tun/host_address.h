#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/tun/route_entry.h"

namespace zavrin {

// One address of the proxy server.
struct HostAddress {
    std::uint32_t family = 0; // kFamilyIpv4 or kFamilyIpv6
    RouteAddress address{};   // an IPv4 address fills the first 4 bytes

    friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// Resolves the server's host name with the machine's own resolver: a literal IPv4 or IPv6
// address gives itself; a name gives every IPv4 and IPv6 result in the order the resolver returns
// them, duplicates included. False for an empty host, a failed lookup or no usable result. Each
// platform backend supplies it.
bool ResolveHost(std::string_view host, std::vector<HostAddress>& addresses);

} // namespace zavrin
