#include "host/tun/tun_store.h"

namespace zavrin {

bool TunStore::Recover() {
    TunSnapshot snapshot;
    switch (LoadSnapshot(snapshot)) {
    case SnapshotLoad::None:
        return true;
    case SnapshotLoad::Loaded:
        break;
    default:
        return false;
    }
    // Every entry is judged before the first route is touched: a damaged record acts on nothing.
    if (!snapshot.IsWellFormed()) {
        return false;
    }
    for (std::uint32_t i = 0; i < snapshot.count; ++i) {
        const RouteEntry& entry = snapshot.entries[i];
        if (entry.created != 1 || !FindRoute(entry, /*exact=*/true, nullptr)) {
            continue; // not ours, or already gone
        }
        if (!DeleteRoute(entry) || FindRoute(entry, /*exact=*/true, nullptr)) {
            return false;
        }
    }
    return ClearSnapshot();
}

bool TunStore::VerifyRoutes(const TunSnapshot& snapshot) {
    if (!snapshot.IsWellFormed() || snapshot.count < 1) {
        return false;
    }
    for (std::uint32_t i = 0; i < snapshot.count; ++i) {
        if (!FindRoute(snapshot.entries[i], /*exact=*/true, nullptr)) {
            return false;
        }
    }
    return true;
}

bool IsTunAlive(TunStore& store, bool guardRunning) {
    if (!guardRunning) {
        return false;
    }
    TunSnapshot snapshot;
    if (store.LoadSnapshot(snapshot) != SnapshotLoad::Loaded) {
        return false;
    }
    return store.VerifyRoutes(snapshot);
}

} // namespace zavrin
