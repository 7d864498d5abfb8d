#include "host/tun/tun_snapshot.h"

#include <algorithm>

#include "host/tun/little_endian.h"

namespace zavrin {

using tun_detail::GetLe;
using tun_detail::PutLe;

namespace {
constexpr std::size_t kEntriesOffset = 16;
}

bool TunSnapshot::IsWellFormed() const {
    if (magic != kMagic || version != kVersion || count > kMaxEntries) {
        return false;
    }
    return std::all_of(entries.begin(), entries.begin() + count,
                       [](const RouteEntry& entry) { return entry.IsValid(); });
}

bool TunSnapshot::Append(const RouteEntry& entry) {
    if (count >= kMaxEntries) {
        return false;
    }
    entries[count++] = entry;
    return true;
}

std::array<std::uint8_t, TunSnapshot::kSize> TunSnapshot::Serialize() const {
    std::array<std::uint8_t, kSize> out{};
    std::copy(magic.begin(), magic.end(), out.begin());
    PutLe(out.data() + 4, version);
    PutLe(out.data() + 8, count);
    PutLe(out.data() + 12, flags);
    for (std::size_t i = 0; i < kMaxEntries; ++i) {
        entries[i].Serialize(std::span<std::uint8_t, RouteEntry::kSize>(
            out.data() + kEntriesOffset + i * RouteEntry::kSize, RouteEntry::kSize));
    }
    return out;
}

TunSnapshot TunSnapshot::Deserialize(std::span<const std::uint8_t, kSize> in) {
    TunSnapshot snapshot;
    std::copy(in.begin(), in.begin() + 4, snapshot.magic.begin());
    snapshot.version = GetLe<std::uint32_t>(in.data() + 4);
    snapshot.count = GetLe<std::uint32_t>(in.data() + 8);
    snapshot.flags = GetLe<std::uint32_t>(in.data() + 12);
    for (std::size_t i = 0; i < kMaxEntries; ++i) {
        snapshot.entries[i] =
            RouteEntry::Deserialize(std::span<const std::uint8_t, RouteEntry::kSize>(
                in.data() + kEntriesOffset + i * RouteEntry::kSize, RouteEntry::kSize));
    }
    return snapshot;
}

} // namespace zavrin
