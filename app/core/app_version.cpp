#include "app/core/app_version.h"

#include "app/core/build_config.h"

namespace zavrin {

std::string appVersion;
std::string appBuildNumber;

std::optional<VersionInfo> BuildVersionInfoQuery::query() {
    return VersionInfo{build::kVersion, build::kBuildNumber};
}

void applyAppVersion(VersionInfoQuery& query) noexcept {
    std::optional<VersionInfo> info;
    try {
        info = query.query();
    } catch (...) {
        // Without a version the app still runs; it sends the bare product token.
        return;
    }
    if (!info || info->version.empty()) {
        return;
    }
    appVersion = std::move(info->version);
    appBuildNumber = std::move(info->buildNumber);
}

QCoro::Task<void> loadAppVersion(VersionInfoQuery& query) {
    applyAppVersion(query);
    co_return;
}

std::string zavrinUserAgent(std::string_view platform) {
    std::string agent = appVersion.empty() ? "Zavrin" : "Zavrin/" + appVersion;
    agent += " (";
    agent += platform;
    agent += ")";
    return agent;
}

} // namespace zavrin
