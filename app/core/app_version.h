#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace zavrin {

// Written once by loadAppVersion before the UI starts; read-only afterwards.
extern std::string appVersion;
extern std::string appBuildNumber;

struct VersionInfo {
    std::string version;
    std::string buildNumber; // may be empty
};

// The platform's version-info query for the running executable. It may fail by throwing or by
// giving none.
class VersionInfoQuery {
public:
    virtual ~VersionInfoQuery() = default;
    virtual std::optional<VersionInfo> query() = 0;
};

// The version and build number compiled into this build.
class BuildVersionInfoQuery final : public VersionInfoQuery {
public:
    std::optional<VersionInfo> query() override;
};

// Takes the version values from `query`; a failed query or an empty version keeps both globals
// as they are. Never throws.
void applyAppVersion(VersionInfoQuery& query) noexcept;

// The start-up step: asks the query and never fails.
QCoro::Task<void> loadAppVersion(VersionInfoQuery& query);

// "Zavrin/1.4.2 (windows; rules)", or "Zavrin (windows; rules)" while the version is unknown.
std::string zavrinUserAgent(std::string_view platform);

} // namespace zavrin
