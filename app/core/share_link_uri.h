#pragma once

#include <optional>
#include <string>
#include <string_view>

// The strict URI reading behind share links. QUrl repairs or tolerates a good deal (stray
// percent signs, brackets, case of the scheme, odd ports), and a share link it repairs is a
// link the service did not mean; so the grammar is checked here by hand.
namespace zavrin::share_link {

// The components of an absolute URI with an authority, as written (nothing decoded). Every
// component has already been checked against its RFC 3986 grammar, with one allowance: the
// fragment may also hold any raw printable character (see parseUri).
struct UriParts {
    std::string_view scheme;
    std::optional<std::string_view> userinfo;
    // The host as written; an IP literal keeps its brackets and has been checked as IPv6.
    std::string_view host;
    bool hostIsIpLiteral = false;
    std::optional<std::string_view> port; // digits only, possibly empty
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// Subscriptions commonly carry route names raw ("#香港 | 01", "#[JP] 02"). Read strictly, every
// such link would be dropped, so the fragment alone also takes every raw character but the ASCII
// control characters (those beyond ASCII as well-formed UTF-8), as if it had been
// percent-encoded; a "%" there must still begin a whole escape. Everything else is strict. Links
// without "//" and an authority are not share links and give nothing.
std::optional<UriParts> parseUri(std::string_view text);

// Percent-decodes `in`, optionally reading "+" as a blank (form data). Fails on a broken
// escape or when the decoded bytes are not well-formed UTF-8.
bool percentDecode(std::string_view in, bool plusIsBlank, std::string& out);

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int hexDigitValue(char c);

bool isIpv6Address(std::string_view text);
bool isIpv4Address(std::string_view text);

// Removes Unicode white space (and the byte order mark) at both ends of UTF-8 text.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace zavrin::share_link
