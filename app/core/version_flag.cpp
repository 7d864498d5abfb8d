#include "app/core/version_flag.h"

#include <cstring>
#include <iostream>
#include <ostream>

namespace zavrin {

std::string versionLine(VersionInfoQuery& query) {
    std::optional<VersionInfo> info;
    try {
        info = query.query();
    } catch (...) {
        // The flag still answers; the line just has no version to show.
    }
    std::string line = "Zavrin";
    if (!info || info->version.empty()) {
        return line;
    }
    line += ' ';
    line += info->version;
    if (!info->buildNumber.empty()) {
        line += '+';
        line += info->buildNumber;
    }
    return line;
}

std::optional<int> runVersionFlag(int argc, const char* const* argv, VersionInfoQuery& query,
                                  std::ostream& out) {
    // Only alone, like the self-test flag: anything else is the desktop mode's business.
    if (argc != 2 || argv == nullptr || argv[1] == nullptr ||
        std::strcmp(argv[1], "--version") != 0) {
        return std::nullopt;
    }
    out << versionLine(query) << '\n';
    out.flush();
    // A closed or full standard output must not look like a successful answer to a script.
    return out ? 0 : 1;
}

std::optional<int> runVersionFlag(int argc, const char* const* argv) {
    BuildVersionInfoQuery query;
    return runVersionFlag(argc, argv, query, std::cout);
}

} // namespace zavrin
