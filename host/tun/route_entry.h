#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zavrin {

// Address families as the recovery record stores them, whatever the running system calls them.
inline constexpr std::uint32_t kFamilyIpv4 = 2;
inline constexpr std::uint32_t kFamilyIpv6 = 23;

using RouteAddress = std::array<std::uint8_t, 16>;

// One route, as a takeover plans, records and later removes it. Also the element of the recovery
// record, so its 49-byte little-endian form is fixed.
struct RouteEntry {
    static constexpr std::size_t kSize = 49;

    std::uint32_t family = 0;
    RouteAddress destination{}; // an IPv4 address fills the first 4 bytes
    std::uint8_t prefixLength = 0;
    RouteAddress nextHop{}; // zero for an on-link route
    std::uint64_t luid = 0; // the interface the route belongs to
    // Kept as the stored bytes: only the value 1 means yes, so a damaged byte never passes for it.
    std::uint8_t hasNextHop = 0;
    std::uint8_t created = 0; // 1: the takeover made this route and recovery must delete it
    std::uint16_t reserved = 0;

    // A half-default route (prefix length 1, destination all zero or 0x80 followed by zeros) or a
    // host route (IPv4 /32, IPv6 /128): the only routes the store ever creates or deletes.
    bool IsValid() const;

    void Serialize(std::span<std::uint8_t, kSize> out) const;
    static RouteEntry Deserialize(std::span<const std::uint8_t, kSize> in);

    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// The same family, prefix length and destination: the same slot of the routing table.
bool MatchesLoosely(const RouteEntry& row, const RouteEntry& entry);
// Loosely the same and on the same interface with the same next hop (a row without a next hop
// compares as having none with zero bytes). `created` and `reserved` never take part.
bool MatchesExactly(const RouteEntry& row, const RouteEntry& entry);

} // namespace zavrin
