#include "app/core/endpoints.h"

#include <gtest/gtest.h>

#include "app/core/failures.h"

namespace zavrin {
namespace {

constexpr const char* kOriginMessage = "ZAVRIN_API_ORIGIN must be an HTTPS origin";

std::string refusal(const char* text) {
    try {
        apiOrigin(text);
    } catch (const FormatError& e) {
        return e.what();
    }
    return "accepted";
}

struct AcceptedCase {
    const char* text;
    const char* host;
    int port;
};

TEST(ApiOrigin, AcceptsHttpsOrigins) {
    const AcceptedCase cases[] = {
        {"https://api.zavrin.net", "api.zavrin.net", -1},
        {"https://api.zavrin.net/", "api.zavrin.net", -1},
        {"https://api.zavrin.net:8443", "api.zavrin.net", 8443},
        {"https://api.zavrin.net:8443/", "api.zavrin.net", 8443},
        {"HTTPS://API.Zavrin.net", "api.zavrin.net", -1},
        {"HtTpS://api.zavrin.net", "api.zavrin.net", -1},
        {"https://127.0.0.1:9443", "127.0.0.1", 9443},
        {"https://[::1]:9443/", "::1", 9443},
    };
    for (const auto& c : cases) {
        QUrl origin;
        ASSERT_NO_THROW(origin = apiOrigin(c.text)) << c.text;
        EXPECT_EQ(origin.scheme(), "https") << c.text;
        EXPECT_EQ(origin.host().toStdString(), c.host) << c.text;
        EXPECT_EQ(origin.port(), c.port) << c.text;
        EXPECT_EQ(origin.resolved(QUrl("/me")).path(), "/me") << c.text;
    }
}

TEST(ApiOrigin, RefusesAnythingButAnOrigin) {
    const char* cases[] = {
        "https://api.zavrin.net/api",
        "https://api.zavrin.net/api/",
        "https://api.zavrin.net//",
        "https://api.zavrin.net/%2F",
        "https://api.zavrin.net?",
        "https://api.zavrin.net/?x=1",
        "https://api.zavrin.net#",
        "https://api.zavrin.net/#top",
        "https://li@api.zavrin.net",
        "https://li:secret@api.zavrin.net",
        "https://@api.zavrin.net",
        "http://api.zavrin.net",
        "wss://api.zavrin.net",
        "https:",
        "https://",
        "https://:443",
        "https:api.zavrin.net",
        "api.zavrin.net",
        "garbage",
        "",
    };
    for (const char* text : cases) {
        EXPECT_EQ(refusal(text), kOriginMessage) << '"' << text << '"';
    }
}

// A text the URI parser cannot read fails with the parser's own message.
TEST(ApiOrigin, TextThatIsNoUriFailsInTheParser) {
    const char* cases[] = {
        "https://[::1",
        "https://api.zavrin.net:99999",
        "https://api.zavrin.net:port",
        "https://api zavrin.net",
        "https://api.zavrin.net/%zz",
        "not a uri",
        "::::",
    };
    for (const char* text : cases) {
        const std::string message = refusal(text);
        EXPECT_NE(message, "accepted") << text;
        EXPECT_NE(message, kOriginMessage) << text;
    }
}

TEST(ApiOrigin, BuildSettingIsAnOrigin) {
    const QUrl origin = apiOrigin();
    EXPECT_EQ(origin.scheme(), "https");
    EXPECT_FALSE(origin.host().isEmpty());
}

} // namespace
} // namespace zavrin
