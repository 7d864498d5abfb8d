#pragma once

#include <optional>
#include <string>

namespace zavrin::win {

// One string of an executable's version resource ("ProductVersion", "OriginalFilename", …), from
// the first language block its translation table names.
std::optional<std::string> VersionString(const std::wstring& executable, const wchar_t* name);

// The running executable's version as the client reports it: its ProductVersion split at the
// first '+' into the version ("1.0.69") and the build number ("70", empty when there is none).
struct ExecutableVersion {
    std::string version;
    std::string buildNumber;
};
std::optional<ExecutableVersion> RunningExecutableVersion();

} // namespace zavrin::win
