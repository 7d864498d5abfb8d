#include "host/platform/windows/windows_host.h"

#include "host/guard/guard_side.h"
#include "host/guard/proxy_guard.h"
#include "host/modes/host_modes.h"
#include "host/platform/windows/windows_proxy_store.h"

namespace zavrin {

namespace {

bool RecoverProxy() {
    zelvonet::WindowsProxyStore store;
    return store.Recover();
}

} // namespace

WindowsDesktopHost::WindowsDesktopHost() : WindowsDesktopHost(Options{}) {}

WindowsDesktopHost::WindowsDesktopHost(Options options)
    : _guards(std::move(options.guardExecutable)), _takeovers(_guards, &RecoverProxy, _tun),
      _service(_operations, _secrets, _takeovers) {}

std::optional<int> RunWindowlessMode(const std::vector<std::string>& arguments) {
    switch (SelectHostMode(arguments)) {
    case HostMode::ProxyGuard: {
        zelvonet::WindowsGuardSidePlatform platform;
        zelvonet::WindowsProxyStore store;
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
