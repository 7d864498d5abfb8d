#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/tun/route_entry.h"

namespace zavrin {

// The recovery record of a route takeover: written before any route is created, so whatever
// happens to the guard, the next recovery knows exactly which routes are ours. 800 bytes,
// little-endian.
struct TunSnapshot {
    static constexpr std::size_t kSize = 800;
    static constexpr std::size_t kMaxEntries = 16;
    static constexpr std::array<std::uint8_t, 4> kMagic{0x31, 0x54, 0x56, 0x5A}; // "1TVZ"
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::uint32_t kFlagIpv4 = 1u << 0; // the IPv4 halves are part of the takeover
    static constexpr std::uint32_t kFlagIpv6 = 1u << 1; // never set here; kept for the format

    std::array<std::uint8_t, 4> magic = kMagic;
    std::uint32_t version = kVersion;
    std::uint32_t count = 0; // entries in use; the rest of the slots stay zero
    std::uint32_t flags = 0;
    std::array<RouteEntry, kMaxEntries> entries{};

    // Magic and version match, `count` is at most 16 and each entry in use is valid.
    bool IsWellFormed() const;

    // Appends an entry; false when all 16 slots are taken.
    bool Append(const RouteEntry& entry);

    std::array<std::uint8_t, kSize> Serialize() const;
    // Takes the bytes as they are, without judging them: IsWellFormed says whether to act on them.
    static TunSnapshot Deserialize(std::span<const std::uint8_t, kSize> in);

    friend bool operator==(const TunSnapshot&, const TunSnapshot&) = default;
};

} // namespace zavrin
