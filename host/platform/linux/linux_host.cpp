#include "host/platform/linux/linux_host.h"

#include "host/guard/guard_side.h"
#include "host/guard/proxy_guard.h"
#include "host/guard/tun_guard.h"
#include "host/modes/host_modes.h"
#include "host/platform/linux/gnome_proxy_store.h"
#include "host/platform/linux/tun_store_linux.h"

namespace zavrin {

namespace {

bool RecoverProxy() {
    zelvonet::GnomeProxyStore store;
    return store.Recover();
}

std::unique_ptr<TunStore> OpenTunStore(zelvonet::TunStoreUse use) {
    LinuxTunStore::Options options;
    options.access = use == zelvonet::TunStoreUse::Read ? LinuxTunStore::Access::ReadOnly
                                                        : LinuxTunStore::Access::Owner;
    return std::make_unique<LinuxTunStore>(std::move(options));
}

} // namespace

LinuxDesktopHost::LinuxDesktopHost() : LinuxDesktopHost(Options{}) {}

LinuxDesktopHost::LinuxDesktopHost(Options options)
    : _guards(std::move(options.guardExecutable)), _tun(_guards, &OpenTunStore),
      _takeovers(_guards, &RecoverProxy, _tun), _operations(std::move(options.opener)),
      _service(_operations, _secrets, _takeovers) {}

std::optional<int> RunWindowlessMode(const std::vector<std::string>& arguments) {
    switch (SelectHostMode(arguments)) {
    case HostMode::ProxyGuard: {
        zelvonet::LinuxGuardSidePlatform platform;
        // The store lives as long as the guard, and with it the record's lock.
        zelvonet::GnomeProxyStore store;
        return zelvonet::RunProxyGuard(arguments, platform, store);
    }
    case HostMode::TunGuard: {
        zelvonet::LinuxGuardSidePlatform platform;
        // The guard inherits the host's environment and so finds the same record; its store, and
        // with it the record's lock, lives as long as the guard.
        LinuxTunStore store;
        return zelvonet::RunTunGuard(arguments, platform, store, &ResolveHost);
    }
    case HostMode::ProxyPolicyTest:
        return zelvonet::RunProxyPolicyTest();
    case HostMode::Desktop:
        break;
    }
    return std::nullopt;
}

} // namespace zavrin
