/*
 * Splits an absolute URI into components and checks each one by hand, with helpers for IP
 * addresses, percent escapes and UTF-8 text. Character checks go through one compile-time table of
 * class bits, which the URI and address readers share. parseUri cuts the text at its delimiters
 * and returns views into the caller's buffer, so that buffer must outlive the result. Escapes are
 * validated there but left in place; percentDecode is the separate step that turns a component
 * into bytes.
 */
#include "app/core/share_link_uri.h"

#include <array>
#include <cstdint>

#include "engine/core/value_codec.h"

namespace zavrin::share_link {

namespace {

// One bit per class, so a single lookup can test for several classes at once by combining them
// with "|".
enum : std::uint8_t {
    kAlpha = 1 << 0,
    kDigit = 1 << 1,
    kHex = 1 << 2,
    kUnreserved = 1 << 3, // ALPHA DIGIT - . _ ~
    kSubDelim = 1 << 4,   // ! $ & ' ( ) * + , ; =
};

// Bytes from 0x80 up keep a zero entry and belong to no class, which is why matches refuses raw
// non-ASCII text.
constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] |= kAlpha | kUnreserved;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] |= kAlpha | kUnreserved;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[c] |= kDigit | kHex | kUnreserved;
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        table[c] |= kHex;
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        table[c] |= kHex;
    }
    for (char c : std::string_view("-._~")) {
        table[static_cast<unsigned char>(c)] |= kUnreserved;
    }
    for (char c : std::string_view("!$&'()*+,;=")) {
        table[static_cast<unsigned char>(c)] |= kSubDelim;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

bool is(char c, std::uint8_t classes) {
    // The cast keeps the index within 0 to 255 where char is signed; a byte such as 0xE9 would
    // otherwise index below the table.
    return (kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// A "%" followed by two hexadecimal digits starts at `text[i]`.
bool isEscapeAt(std::string_view text, std::size_t i) {
    // The length test comes first so the two reads stay in range; i must not exceed the size, or
    // the subtraction wraps. In "%4" only two characters remain, so it fails.
    return text.size() - i >= 3 && is(text[i + 1], kHex) && is(text[i + 2], kHex);
}

// Checks `text` against *( unreserved / pct-encoded / sub-delims / extra ).
bool matches(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "%" is in neither class, so it falls through to the escape test. Empty text passes.
        if (is(c, kUnreserved | kSubDelim) || extra.find(c) != std::string_view::npos) {
            continue;
        }
        if (c == '%' && isEscapeAt(text, i)) {
            // Skips the two digits; the loop's own increment passes the "%".
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// The fragment as subscriptions write names: every byte but the ASCII control characters may
// stand raw, and a "%" must still begin a whole escape. Whether the raw bytes beyond ASCII are
// well-formed UTF-8 is checked separately.
bool isRawName(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The value is unsigned here, so bytes above 0x7F do not compare as negative and get taken
        // for control characters.
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        if (c == '%') {
            if (!isEscapeAt(text, i)) {
                return false;
            }
            i += 2;
        }
    }
    return true;
}

bool isH16(std::string_view piece) {
    if (piece.empty() || piece.size() > 4) {
        return false;
    }
    for (char c : piece) {
        if (!is(c, kHex)) {
            return false;
        }
    }
    return true;
}

// Counts the 16-bit groups of one side of an IPv6 address ("1:2:3"); an IPv4 address may end
// the right-hand side and counts as two groups.
bool countGroups(std::string_view side, bool ipv4MayEnd, int& groups) {
    groups = 0;
    // An empty side is valid and counts zero, which lets "::" stand at either end of an address or
    // alone.
    if (side.empty()) {
        return true;
    }
    while (true) {
        const std::size_t colon = side.find(':');
        const std::string_view piece = side.substr(0, colon);
        if (colon == std::string_view::npos) {
            if (isH16(piece)) {
                groups += 1;
                return true;
            }
            if (ipv4MayEnd && isIpv4Address(piece)) {
                groups += 2;
                return true;
            }
            return false;
        }
        if (!isH16(piece)) {
            return false;
        }
        ++groups;
        // Ends the scan early on overlong input; the exact count is left to isIpv6Address.
        if (groups > 8) {
            return false;
        }
        side.remove_prefix(colon + 1);
        if (side.empty()) {
            return false; // a single trailing ":"
        }
    }
}

// Length of the UTF-8 sequence of a code point starting at `bytes[i]`, or 0 when it is not
// well-formed (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // Only the second byte has a narrowed range. After E0 it starts at A0 to exclude overlong
        // forms, after ED it ends at 9F to exclude surrogates; F0 and F4 likewise bound the range
        // to U+10000 through U+10FFFF.
        if (b0 == 0xE0) {
            low = 0xA0;
        } else if (b0 == 0xED) {
            high = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            low = 0x90;
        } else if (b0 == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed, and this test must precede the reads
    // below.
    if (bytes.size() - i < length) {
        return 0;
    }
    if (at(i + 1) < low || at(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Decodes the code point at `bytes[i]` of well-formed UTF-8.
char32_t codePointAt(std::string_view bytes, std::size_t i, std::size_t length) {
    // The mask undoes sign extension from char. The caller must pass the length utf8SequenceLength
    // returned: E3 80 80 with length 3 gives 3 << 12, which is U+3000.
    const auto at = [&](std::size_t k) { return static_cast<char32_t>(bytes[k]) & 0xFF; };
    switch (length) {
    case 1:
        return at(i);
    case 2:
        return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    case 3:
        return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    default:
        return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
               (at(i + 3) & 0x3F);
    }
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

} // namespace

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isIpv4Address(std::string_view text) {
    int octets = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view octet = text.substr(0, dot);
        // A lone "0" passes but "01" does not, so no octet can be read as octal. The three-digit
        // cap also keeps the value at 999 or less before the range test.
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) {
            return false;
        }
        int value = 0;
        for (char c : octet) {
            if (!is(c, kDigit)) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        ++octets;
        // The count is checked both at the end and at a further dot, so "1.2.3" and "1.2.3.4.5"
        // both fail.
        if (dot == std::string_view::npos) {
            return octets == 4;
        }
        if (octets == 4) {
            return false;
        }
        text.remove_prefix(dot + 1);
    }
}

bool isIpv6Address(std::string_view text) {
    const std::size_t gap = text.find("::");
    int left = 0;
    int right = 0;
    if (gap == std::string_view::npos) {
        // Without "::" all eight groups must be written; a closing IPv4 address supplies two, so
        // six groups may precede it.
        return countGroups(text, true, left) && left == 8;
    }
    // For "2001:db8::1" the left side counts 2 and the right side 1, leaving five zero groups. In
    // "1:::2" the right side is ":2", whose empty first piece is refused.
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) {
        return false;
    }
    // "::" stands for at least one group of zeros.
    return countGroups(text.substr(0, gap), false, left) && countGroups(after, true, right) &&
           left + right <= 7;
}

// The output is cleared first, so the input must not view the same string; after a failure it may
// hold a partly decoded prefix.
bool percentDecode(std::string_view in, bool plusIsBlank, std::string& out) {
    out.clear();
    out.reserve(in.size());
    bool plain = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            if (in.size() - i < 3) {
                return false;
            }
            const int high = hexDigitValue(in[i + 1]);
            const int low = hexDigitValue(in[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            // Any escape forces the UTF-8 check. It runs on the whole output because one character
            // can span several escapes, as "%E9%A6%99" does.
            plain = false;
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            // Only a written "+" becomes a blank; "%2B" still decodes to a plus sign.
            out.push_back(' ');
        } else {
            out.push_back(c);
            plain = plain && static_cast<unsigned char>(c) < 0x80;
        }
    }
    return plain || engine::isValidUtf8(out);
}

std::string_view trimWhiteSpace(std::string_view text) {
    // Leading: step forward over whole white-space characters.
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text, 0);
        // A malformed byte gives length 0 and ends the trimming, so broken text is kept rather
        // than cut.
        if (length == 0 || !isWhiteSpace(codePointAt(text, 0, length))) {
            break;
        }
        text.remove_prefix(length);
    }
    // Trailing: find where the last character begins (at most four bytes back).
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes (10xxxxxx): with E3 80 80 at the end, start moves
        // back two bytes to E3.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t length = utf8SequenceLength(text, start);
        // The sequence must reach exactly to the end. A length of 0 can never match, so
        // codePointAt only sees well-formed input.
        if (length != text.size() - start || !isWhiteSpace(codePointAt(text, start, length))) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

std::optional<UriParts> parseUri(std::string_view text) {
    UriParts parts;

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is(text[0], kAlpha)) {
        return std::nullopt;
    }
    for (char c : text.substr(0, colon)) {
        if (!is(c, kAlpha | kDigit) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    parts.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);

    // The fragment comes off first because it may contain "?", "/" and "@", which would otherwise
    // be taken for delimiters. Only the first "#" cuts; later ones belong to the name.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        if (!isRawName(*parts.fragment) || !engine::isValidUtf8(*parts.fragment)) {
            return std::nullopt;
        }
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        // Set even when nothing follows the "?", so a caller can tell an empty query from an
        // absent one.
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!matches(*parts.query, ":@/?")) {
            return std::nullopt;
        }
    }

    if (!rest.starts_with("//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    // The authority ends at the first slash, and cutting here keeps an "@" or ":" in the path from
    // being read as part of it. The path keeps its leading slash.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!matches(parts.path, ":@/")) {
        return std::nullopt;
    }

    // The first "@" separates the userinfo; a second one stays in the host and fails its check.
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        parts.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (!matches(*parts.userinfo, ":")) {
            return std::nullopt;
        }
    }

    std::string_view afterHost;
    // Bracketed hosts are handled before looking for a port, since the address itself contains
    // colons.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        parts.host = authority.substr(0, close + 1);
        parts.hostIsIpLiteral = true;
        afterHost = authority.substr(close + 1);
        // IPvFuture and zone identifiers are not addresses a route can use.
        if (!isIpv6Address(parts.host.substr(1, parts.host.size() - 2))) {
            return std::nullopt;
        }
    } else {
        const std::size_t portColon = authority.find(':');
        parts.host = authority.substr(0, portColon);
        afterHost =
            portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
        if (!matches(parts.host, "")) {
            return std::nullopt;
        }
    }
    // Both branches leave the colon in afterHost, so this test also refuses stray text after a
    // bracket, as in "[::1]x".
    if (!afterHost.empty()) {
        if (afterHost[0] != ':') {
            return std::nullopt;
        }
        // With "h:1:2" the port would be "1:2", which the digit test refuses. Only digits are
        // checked, not the numeric range.
        parts.port = afterHost.substr(1);
        for (char c : *parts.port) {
            if (!is(c, kDigit)) {
                return std::nullopt;
            }
        }
    }
    return parts;
}

} // namespace zavrin::share_link
