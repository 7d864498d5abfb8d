#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/leaf_config.h"

// Reading the subscription answer: Base64 text of share links, one per line. Each step is its
// own function so the fuzz target and the tests can reach it.
namespace zavrin::subscription {

// Rewrites the (already trimmed) text as standard padded Base64: "-" and "_" become "+" and
// "/", percent-escapes of Base64 letters ("%2B", "%3D", "%41") are undone and missing padding
// is added. Anything else, white space and line breaks inside the text included, a stray or
// excess "=", or a length that no padding can complete, gives none.
std::optional<std::string> normaliseBase64(std::string_view text);

// Decodes standard padded Base64 as normaliseBase64 gives it; none when it is not.
std::optional<std::string> decodeBase64(std::string_view base64);

// Splits at "\r\n", "\r" and "\n". A break at the very end gives a last empty line.
std::vector<std::string_view> splitLines(std::string_view text);

// The whole reading: trim, normalise, decode, strict UTF-8, split, and parse every line that is
// not blank (lines the share-link reader rejects are skipped). The routes in line order,
// duplicates kept; none when the text does not decode or no line gives a route.
std::optional<std::vector<LeafRoute>> parseSubscription(std::string_view text);

} // namespace zavrin::subscription
