#include "host/platform/linux/linux_host.h"

#include "host/guard/guard_side.h"
#include "host/guard/proxy_guard.h"
#include "host/modes/host_modes.h"
#include "host/platform/linux/gnome_proxy_store.h"

namespace zavrin {

namespace {

bool RecoverProxy() {
    zelvonet::GnomeProxyStore store;
    return store.Recover();
}

} // namespace

LinuxDesktopHost::LinuxDesktopHost() : LinuxDesktopHost(Options{}) {}

LinuxDesktopHost::LinuxDesktopHost(Options options)
    : _guards(std::move(options.guardExecutable)), _takeovers(_guards, &RecoverProxy, _tun),
      _operations(std::move(options.opener)), _service(_operations, _secrets, _takeovers) {}

std::optional<int> RunWindowlessMode(const std::vector<std::string>& arguments) {
    switch (SelectHostMode(arguments)) {
    case HostMode::ProxyGuard: {
        zelvonet::LinuxGuardSidePlatform platform;
        // The store lives as long as the guard, and with it the record's lock.
        zelvonet::GnomeProxyStore store;
        return zelvonet::RunProxyGuard(arguments, platform, store);
    }
    case HostMode::TunGuard:
        // No TUN guard is built yet: refuse as a guard refuses arguments it cannot use.
        return zelvonet::kGuardBadArguments;
    case HostMode::ProxyPolicyTest:
        return zelvonet::RunProxyPolicyTest();
    case HostMode::Desktop:
        break;
    }
    return std::nullopt;
}

} // namespace zavrin
