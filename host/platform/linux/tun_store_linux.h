#pragma once

#include "host/tun/tun_store.h"

namespace zavrin {

// The route store over rtnetlink and the main routing table, with the recovery record as a file
// (see tun_record_file.h). Interface indexes stand in for LUIDs and route priorities for
// metrics. Holds nothing: every call reads the kernel's table and the file afresh.
class LinuxTunStore final : public TunStore {
public:
    bool LookupInterface(std::string_view alias, TunInterfaceState& state) override;
    bool ListDefaultRoutes(std::vector<DefaultRoute>& routes) override;
    bool FindRoute(const RouteEntry& entry, bool exact, RouteEntry* found) override;
    bool AddRoute(const RouteEntry& entry) override;
    bool DeleteRoute(const RouteEntry& entry) override;
    SnapshotLoad LoadSnapshot(TunSnapshot& snapshot) override;
    bool SaveSnapshot(const TunSnapshot& snapshot) override;
    bool ClearSnapshot() override;
};

} // namespace zavrin
