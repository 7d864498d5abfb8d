/*
 * Turns a subscription answer, Base64 text holding share links, into a list of routes.
 * parseSubscription drives the chain: each step hands its result to the next, and an empty
 * optional from normalising or decoding ends the reading. Normalising comes first because the
 * decoder knows just the standard alphabet with full padding. Both stages use one lookup table
 * built at compile time, and no state is kept between calls.
 */
#include "app/services/api_subscription.h"

#include <array>
#include <cstdint>

#include "app/core/share_link_uri.h"
#include "engine/core/value_codec.h"

namespace zavrin::subscription {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for a letter of the standard alphabet, -1 for anything else.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    // Zero is the value of "A", so unlisted characters need the -1 mark to be told apart from it.
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}();

bool isLetterOrPad(char c) {
    // The cast keeps bytes above 127 from becoming a negative index where char is signed.
    return kValues[static_cast<unsigned char>(c)] >= 0 || c == '=';
}

} // namespace

std::optional<std::string> normaliseBase64(std::string_view text) {
    std::string out;
    // Unescaping only shortens the text, and at most two "=" are added at the end.
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (text.size() - i < 3) {
                return std::nullopt;
            }
            const int high = share_link::hexDigitValue(text[i + 1]);
            const int low = share_link::hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // "%2B" gives 2 * 16 + 11 = 43, which is "+".
            c = static_cast<char>(high * 16 + low);
            // Only an escaped Base64 letter is undone; an escaped blank or "%" stays an error.
            if (!isLetterOrPad(c) && c != '-' && c != '_') {
                return std::nullopt;
            }
            i += 2;
        }
        // This runs after unescaping, so "%2D" also ends up as "+".
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
        if (!isLetterOrPad(c)) {
            return std::nullopt;
        }
        out.push_back(c);
    }

    const std::size_t data = out.find('=');
    const std::size_t letters = data == std::string::npos ? out.size() : data;
    const std::size_t padding = out.size() - letters;
    // After the first "=" only more "=" may follow. One letter left over holds 6 bits, too few for
    // a byte.
    if (out.find_first_not_of('=', letters) != std::string::npos || letters % 4 == 1) {
        return std::nullopt;
    }
    // Six letters need 2 pads; for eight, the outer remainder turns 4 into 0.
    const std::size_t needed = (4 - letters % 4) % 4;
    if (padding > needed) {
        return std::nullopt;
    }
    // The test above keeps this unsigned subtraction from wrapping. "QQ=" has one pad of two, so
    // one is added.
    out.append(needed - padding, '=');
    return out;
}

std::optional<std::string> decodeBase64(std::string_view base64) {
    if (base64.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(base64.size() / 4 * 3);
    for (std::size_t i = 0; i < base64.size(); i += 4) {
        const bool last = i + 4 == base64.size();
        std::uint32_t group = 0;
        int letters = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = base64[i + k];
            if (c == '=') {
                // Padding only closes the last group, and only its last one or two places.
                if (!last || k < 2) {
                    return std::nullopt;
                }
                for (std::size_t rest = k; rest < 4; ++rest) {
                    if (base64[i + rest] != '=') {
                        return std::nullopt;
                    }
                }
                break;
            }
            const std::int8_t value = kValues[static_cast<unsigned char>(c)];
            if (value < 0) {
                return std::nullopt;
            }
            // The four letters fill 24 bits from the top, at shifts 18, 12, 6 and 0: "TWFu" (19,
            // 22, 5, 46) gives 0x4D616E, the bytes "Man".
            group |= static_cast<std::uint32_t>(value) << (18 - 6 * k);
            ++letters;
        }
        // Padding is refused in the first two places, so at least 12 bits are present and this
        // byte is complete.
        bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (letters >= 3) {
            bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
        }
        if (letters == 4) {
            bytes.push_back(static_cast<char>(group & 0xFF));
        }
    }
    return bytes;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            // The lines are views into the caller's text, which must outlive them.
            lines.push_back(text.substr(start, i - start));
            // Skipping the "\n" makes "\r\n" one break instead of two with an empty line between.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::optional<std::vector<LeafRoute>> parseSubscription(std::string_view text) {
    try {
        // Trimming must come first, since a trailing line break would make normalising fail.
        const auto normalised = normaliseBase64(share_link::trimWhiteSpace(text));
        if (!normalised) {
            return std::nullopt;
        }
        const auto decoded = decodeBase64(*normalised);
        // The check covers the whole text, so one malformed byte rejects all the links, not just
        // its line.
        if (!decoded || !engine::isValidUtf8(*decoded)) {
            return std::nullopt;
        }
        std::vector<LeafRoute> routes;
        for (const std::string_view line : splitLines(*decoded)) {
            if (share_link::trimWhiteSpace(line).empty()) {
                continue;
            }
            // The reader trims the line itself; a rejected link is simply not a route.
            if (auto route = LeafRoute::tryFromUri(line)) {
                routes.push_back(std::move(*route));
            }
        }
        // Empty input decodes successfully to an empty text and is turned into none here.
        if (routes.empty()) {
            return std::nullopt;
        }
        return routes;
    } catch (...) {
        // Anything but a rejected link (memory, say) ends the reading as a whole.
        return std::nullopt;
    }
}

} // namespace zavrin::subscription
