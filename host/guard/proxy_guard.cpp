#include "host/guard/proxy_guard.h"

namespace zelvonet {

std::vector<std::string> ProxyGuardArguments(const std::string& guid, std::uint32_t hostPid,
                                             std::uint32_t corePid, std::uint16_t port) {
    return {kProxyGuardMode, std::to_string(hostPid), std::to_string(corePid), std::to_string(port),
            guid};
}

int RunProxyGuard(const std::vector<std::string>& arguments, GuardSidePlatform& platform,
                  ProxyStore& store) {
    if (arguments.size() != 5 || arguments[0] != kProxyGuardMode) {
        return kGuardBadArguments;
    }
    const auto hostPid = ParseGuardNumber(arguments[1]);
    const auto corePid = ParseGuardNumber(arguments[2]);
    const auto port = ParseGuardNumber(arguments[3]);
    if (!hostPid || !corePid || !port || *port < 1024 || *port > 65535 ||
        !platform.AcceptsGuid(arguments[4])) {
        return kGuardBadArguments;
    }
    const ProxySettings desired = DesiredProxySettings(static_cast<std::uint16_t>(*port));
    return RunGuardSession(platform, kProxyGuardKind.objectPrefix, arguments[4], *hostPid, *corePid,
                           [&](GuardWaitSet& waits, GuardReport& report) {
                               return store.RunProxySession(desired, waits, report, kProxyPollMs);
                           });
}

} // namespace zelvonet
