#pragma once

#include <string_view>

#include <QUrl>

namespace zavrin {

// The origin of the service's HTTP API from the build setting ZAVRIN_API_ORIGIN: an https URI with
// a host and optional port, no user-info, query or fragment, and an empty path or "/". Throws
// FormatError "ZAVRIN_API_ORIGIN must be an HTTPS origin" otherwise, or the URI parser's own
// FormatError when the text is not a URI at all. Parsed afresh on every read.
QUrl apiOrigin();
QUrl apiOrigin(std::string_view text);

} // namespace zavrin
