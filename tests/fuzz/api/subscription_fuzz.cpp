// The subscription reader on any answer body: it never crashes, every step keeps its shape, and
// routes come out only of lines the share-link reader accepts on their own. Each input is read
// twice: as the body itself, and as the decoded text of a body (so its lines reach the link
// parser).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>

#include "app/core/share_link_uri.h"
#include "app/services/api_subscription.h"
#include "engine/core/value_codec.h"

namespace {

using namespace zavrin;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void checkBase64Steps(std::string_view text) {
    const auto normalised = subscription::normaliseBase64(text);
    if (!normalised) {
        return;
    }
    check(normalised->size() % 4 == 0);
    check(normalised->find_first_not_of(
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
          std::string::npos);
    const auto decoded = subscription::decodeBase64(*normalised);
    check(decoded.has_value());
    const std::size_t pads = normalised->size() - normalised->find_last_not_of('=') - 1;
    check(normalised->empty() || pads <= 2);
    check(decoded->size() == normalised->size() / 4 * 3 - (normalised->empty() ? 0 : pads));
}

void checkLines(std::string_view text) {
    const auto lines = subscription::splitLines(text);
    std::size_t bytes = 0;
    for (const auto line : lines) {
        check(line.find_first_of("\r\n") == std::string_view::npos);
        bytes += line.size();
    }
    std::size_t breaks = 0;
    std::size_t breakBytes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++breaks;
            breakBytes += 2;
            ++i;
        } else if (text[i] == '\r' || text[i] == '\n') {
            ++breaks;
            ++breakBytes;
        }
    }
    check(lines.size() == breaks + 1);
    check(bytes + breakBytes == text.size());
}

// The routes of `text` as the decoded body must be exactly its accepted non-blank lines.
void checkRoutesOfDecodedText(std::string_view text) {
    const QByteArray raw(text.data(), static_cast<qsizetype>(text.size()));
    const bool urlSafe = !text.empty() && (static_cast<unsigned char>(text[0]) & 1);
    const QByteArray body =
        urlSafe ? raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                : raw.toBase64();
    const auto routes = subscription::parseSubscription(body.toStdString());

    std::size_t accepted = 0;
    if (engine::isValidUtf8(text)) {
        for (const auto line : subscription::splitLines(text)) {
            if (!share_link::trimWhiteSpace(line).empty() && LeafRoute::tryFromUri(line)) {
                ++accepted;
            }
        }
    }
    if (accepted == 0) {
        check(!routes.has_value());
        return;
    }
    check(routes.has_value() && routes->size() == accepted);
    for (const auto& route : *routes) {
        check(route.routeKey().size() == 64);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkBase64Steps(text);
    checkLines(text);
    const auto routes = subscription::parseSubscription(text);
    check(!routes || !routes->empty());
    checkRoutesOfDecodedText(text);
    return 0;
}
