#pragma once

#include "host/tun/tun_store.h"

namespace zavrin {

// The route store over the IP Helper API (interface LUIDs, GetIpForwardTable2 for both
// families), with the recovery record as the REG_BINARY value "Snapshot" under
// HKEY_CURRENT_USER\Software\Zavrin\TunRecovery. Holds nothing: every call reads the table and
// the registry afresh.
class WindowsTunStore final : public TunStore {
public:
    bool LookupInterface(std::string_view alias, TunInterfaceState& state) override;
    bool ListDefaultRoutes(std::vector<DefaultRoute>& routes) override;
    bool FindRoute(const RouteEntry& entry, bool exact, RouteEntry* found) override;
    // A routing table that cannot be read is Unreadable, never Absent.
    RouteLookup LookupRoute(const RouteEntry& entry, bool exact, RouteEntry* found) override;
    bool AddRoute(const RouteEntry& entry) override;
    bool DeleteRoute(const RouteEntry& entry) override;
    SnapshotLoad LoadSnapshot(TunSnapshot& snapshot) override;
    bool SaveSnapshot(const TunSnapshot& snapshot) override;
    bool ClearSnapshot() override;
};

} // namespace zavrin
