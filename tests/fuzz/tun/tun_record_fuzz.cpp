// Arbitrary bytes as the stored recovery record of a route takeover: a record is either refused
// or well-formed, a refused one is never acted on (no route deleted, the record kept), and an
// accepted one removes only the half-default and host routes it marks as created.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/tun/tun_snapshot.h"
#include "host/tun/tun_store.h"
#include "tests/unit/tun/fake_tun_store.h"

using namespace zavrin;

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    test::FakeTunStore store;
    // Ordinary routes a damaged record might name.
    store.table = {test::Route(kFamilyIpv4, test::V4(10, 0, 0, 0), 24, 3, {}),
                   test::Route(kFamilyIpv4, test::V4(0, 0, 0, 0), 0, 3, test::V4(10, 0, 0, 1)),
                   test::Route(kFamilyIpv6, test::V6({0x20, 0x01}), 64, 3, {})};
    store.record = input;

    bool wellFormed = false;
    TunSnapshot snapshot;
    if (size == TunSnapshot::kSize) {
        snapshot = TunSnapshot::Deserialize(
            std::span<const std::uint8_t, TunSnapshot::kSize>(data, TunSnapshot::kSize));
        const auto again = snapshot.Serialize();
        Require(std::equal(again.begin(), again.end(), data));
        wellFormed = snapshot.IsWellFormed();
        if (wellFormed) {
            Require(snapshot.magic == TunSnapshot::kMagic && snapshot.version == 1 &&
                    snapshot.count <= TunSnapshot::kMaxEntries);
        }
        // Whatever the record names is in the table, once, as a kernel keeps a route, so
        // recovery has something to act on.
        for (std::size_t i = 0; i < std::min<std::size_t>(snapshot.count, 16); ++i) {
            RouteEntry row = snapshot.entries[i];
            row.created = 0;
            if (!store.FindRoute(row, /*exact=*/true, nullptr)) {
                store.table.push_back(row);
            }
        }
    }
    const std::vector<RouteEntry> before = store.table;

    const bool recovered = store.Recover();

    if (!wellFormed) {
        Require(!recovered);
        Require(store.Changes().empty());
        Require(store.table == before);
        Require(store.record == input);
        Require(!IsTunAlive(store, true));
        return 0;
    }
    Require(recovered && !store.record.has_value());
    for (const RouteEntry& row : before) {
        const bool kept =
            std::find(store.table.begin(), store.table.end(), row) != store.table.end();
        if (kept) {
            continue;
        }
        // Gone: it must be a half-default or host route the record marks as created.
        Require(row.IsValid());
        bool ours = false;
        for (std::uint32_t i = 0; i < snapshot.count; ++i) {
            ours = ours ||
                   (snapshot.entries[i].created == 1 && MatchesExactly(row, snapshot.entries[i]));
        }
        Require(ours);
    }
    return 0;
}
