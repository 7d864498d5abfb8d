#include "host/tun/route_entry.h"

#include <algorithm>

#include "host/tun/little_endian.h"

namespace zavrin {
namespace {

using tun_detail::GetLe;
using tun_detail::PutLe;

bool IsHalfDefaultDestination(const RouteAddress& destination) {
    const bool restZero =
        std::all_of(destination.begin() + 1, destination.end(), [](auto b) { return b == 0; });
    return restZero && (destination[0] == 0 || destination[0] == 0x80);
}

} // namespace

bool RouteEntry::IsValid() const {
    if (family != kFamilyIpv4 && family != kFamilyIpv6) {
        return false;
    }
    if (prefixLength == 1) {
        return IsHalfDefaultDestination(destination);
    }
    return (family == kFamilyIpv4 && prefixLength == 32) ||
           (family == kFamilyIpv6 && prefixLength == 128);
}

void RouteEntry::Serialize(std::span<std::uint8_t, kSize> out) const {
    std::uint8_t* p = out.data();
    PutLe(p + 0, family);
    std::copy(destination.begin(), destination.end(), p + 4);
    p[20] = prefixLength;
    std::copy(nextHop.begin(), nextHop.end(), p + 21);
    PutLe(p + 37, luid);
    p[45] = hasNextHop;
    p[46] = created;
    PutLe(p + 47, reserved);
}

RouteEntry RouteEntry::Deserialize(std::span<const std::uint8_t, kSize> in) {
    const std::uint8_t* p = in.data();
    RouteEntry entry;
    entry.family = GetLe<std::uint32_t>(p + 0);
    std::copy(p + 4, p + 20, entry.destination.begin());
    entry.prefixLength = p[20];
    std::copy(p + 21, p + 37, entry.nextHop.begin());
    entry.luid = GetLe<std::uint64_t>(p + 37);
    entry.hasNextHop = p[45];
    entry.created = p[46];
    entry.reserved = GetLe<std::uint16_t>(p + 47);
    return entry;
}

bool MatchesLoosely(const RouteEntry& row, const RouteEntry& entry) {
    return row.family == entry.family && row.prefixLength == entry.prefixLength &&
           row.destination == entry.destination;
}

bool MatchesExactly(const RouteEntry& row, const RouteEntry& entry) {
    return MatchesLoosely(row, entry) && row.luid == entry.luid &&
           row.hasNextHop == entry.hasNextHop && row.nextHop == entry.nextHop;
}

} // namespace zavrin
