#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tun/host_address.h"

namespace zavrin {

// What a route takeover needs: the core's adapter, its IPv4 gateway and where the server is.
struct TunGuardConfig {
    static constexpr std::uint32_t kInterfaceWaitMs = 15000;
    static constexpr std::size_t kMaxAliasLength = 63;

    std::string alias; // the adapter's name
    std::array<std::uint8_t, 4> gatewayV4{};
    bool hasGatewayV4 = false;
    std::vector<HostAddress> serverAddresses;
    std::uint32_t interfaceWaitMs = kInterfaceWaitMs; // how long the adapter may take to come up
};

// The TUN guard's command-line checks, the same the channel applies to "enableTun".
// Adapter name: 1 to 32 of A-Z, a-z, 0-9, "-" and "_".
bool IsValidTunAdapterName(std::string_view name);
// Gateway and server host: 1 to 253 bytes in 0x21..0x7E, neither a double quote nor a backslash,
// so neither can break out of the guard's quoted command line.
bool IsValidTunGuardText(std::string_view text);
// A dotted IPv4 address: four decimal parts of 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4Address(std::string_view text);

// The guard's configuration from its already checked arguments and the resolved server: the alias
// cut to 63 characters, the gateway parsed (absent when it is not a dotted IPv4 address).
TunGuardConfig MakeTunGuardConfig(std::string_view adapterName, std::string_view gateway,
                                  std::vector<HostAddress> serverAddresses);

} // namespace zavrin
