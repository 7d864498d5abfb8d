#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/core/app_version.h"

namespace zavrin {

// "Zavrin 1.0.69+70": the product, then the version and the build number as the version query
// reports them. A query that fails or reports no version gives "Zavrin" alone, as the user agent
// does.
std::string versionLine(VersionInfoQuery& query);

// The "--version" command line: when "--version" is the only argument, writes the version line
// and gives the exit code (0, or 1 when the line could not be written); for any other argument
// list gives none and the caller goes on choosing its mode. Needs no window and no display.
std::optional<int> runVersionFlag(int argc, const char* const* argv, VersionInfoQuery& query,
                                  std::ostream& out);

// The same with this build's version, written to standard output.
std::optional<int> runVersionFlag(int argc, const char* const* argv);

} // namespace zavrin
