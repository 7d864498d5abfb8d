#pragma once

#include "host/proxy/proxy_store.h"

namespace zelvonet {

// The per-user system proxy on Windows: WinINet's per-connection options of the default
// connection, and the recovery record as the REG_BINARY value "Snapshot" under
// HKEY_CURRENT_USER\Software\Zavrin\ProxyRecovery. Holds nothing; every call asks the system.
class WindowsProxyStore final : public ProxyStore {
public:
    // One query for the four options in order (flags, server, bypass, script address). A string
    // the system does not return reads as empty; one of 2048 units or more fails the read.
    bool Read(ProxySettings& out) override;
    // One set of the four options, then the settings-changed and refresh notifications; true only
    // when all three calls succeeded.
    bool Apply(const ProxySettings& settings) override;
    SnapshotLoad LoadSnapshot(ProxySnapshot& out) override;
    bool SaveSnapshot(const ProxySnapshot& snapshot) override;
    bool ClearSnapshot() override;
};

} // namespace zelvonet
