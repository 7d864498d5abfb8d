#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include <gtest/gtest.h>

#include "app/services/api_subscription.h"

namespace zavrin::subscription {
namespace {

TEST(SubscriptionBase64, NormalisesOnlyWhatTheFormAllows) {
    const struct {
        const char* name;
        const char* text;
        std::optional<std::string> normalised;
    } cases[] = {
        {"padded", "aGk=", "aGk="},
        {"two pads missing", "aA", "aA=="},
        {"one pad missing", "aGk", "aGk="},
        {"one of two pads given", "aA=", "aA=="},
        {"no padding needed", "aGVsbG8h", "aGVsbG8h"},
        {"URL-safe letters", "-_-_", "+/+/"},
        {"escaped plus, slash and pad", "%2B%2f%3D", "+/=="},
        {"escaped letter", "%61Gk", "aGk="},
        {"escaped URL-safe letter", "%2D%5F", "+/=="},
        {"empty", "", ""},
        {"one letter too many", "aGVsb", std::nullopt},
        {"too much padding", "aGk==", std::nullopt},
        {"three pads", "a===", std::nullopt},
        {"pad inside", "aG=k", std::nullopt},
        {"pad alone", "=", std::nullopt},
        {"blank inside", "aG k", std::nullopt},
        {"line break inside", "aGVs\nbG8h", std::nullopt},
        {"carriage return inside", "aGVs\rbG8h", std::nullopt},
        {"escaped blank", "aG%20k", std::nullopt},
        {"escaped percent", "%25", std::nullopt},
        {"escaped line break", "aGk%0A", std::nullopt},
        {"broken escape", "aG%zk", std::nullopt},
        {"escape cut short", "aGk%2", std::nullopt},
        {"other punctuation", "aG.k", std::nullopt},
        {"non-ASCII", "aGké", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normaliseBase64(c.text), c.normalised);
    }
    EXPECT_EQ(normaliseBase64(std::string_view("aG\0k", 4)), std::nullopt);
}

TEST(SubscriptionBase64, DecodesWhatItNormalised) {
    for (int length = 0; length < 40; ++length) {
        QByteArray bytes;
        for (int i = 0; i < length; ++i) {
            bytes.append(static_cast<char>(i * 37 + 11));
        }
        SCOPED_TRACE(length);
        const auto urlSafe =
            bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const auto normalised = normaliseBase64(urlSafe.toStdString());
        ASSERT_TRUE(normalised);
        EXPECT_EQ(*normalised, bytes.toBase64().toStdString());
        EXPECT_EQ(decodeBase64(*normalised), bytes.toStdString());
    }
    EXPECT_EQ(decodeBase64("aGk"), std::nullopt);
    EXPECT_EQ(decodeBase64("a=Gk"), std::nullopt);
    EXPECT_EQ(decodeBase64("aGk=aGk="), std::nullopt);
}

TEST(SubscriptionLines, SplitAtEveryLineBreakForm) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(splitLines("a\nb\r\nc\rd"), (Lines{"a", "b", "c", "d"}));
    EXPECT_EQ(splitLines("a\r\rb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(splitLines("a\n\rb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(splitLines("a\r\n"), (Lines{"a", ""}));
    EXPECT_EQ(splitLines(""), (Lines{""}));
    EXPECT_EQ(splitLines("a\tb"), (Lines{"a\tb"}));
}

std::vector<std::string> namesOf(const std::optional<std::vector<LeafRoute>>& routes) {
    std::vector<std::string> names;
    if (routes) {
        for (const auto& route : *routes) {
            names.push_back(route.name());
        }
    }
    return names;
}

TEST(SubscriptionParse, KeepsUsableLinesInOrder) {
    const std::string hy = "hysteria2://pw@127.0.0.2:443#A";
    const std::string hyShort = "hy2://pw@127.0.0.5:443#B";
    const auto encode = [](const std::string& text) {
        return QByteArray::fromStdString(text).toBase64().toStdString();
    };
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> names;
    } cases[] = {
        {"every line-break form",
         encode(hy + "\r\n" + hyShort + "\r" + hy + "\n" + hyShort),
         {"A", "B", "A", "B"}},
        {"blank and broken lines skipped",
         encode("\n  \t\n" + hy + "\nfoo\nvless://x@127.0.0.1:1\n" + hyShort + "\n"),
         {"A", "B"}},
        {"a line is parsed with its blanks", encode("   " + hy + "  "), {"A"}},
        {"white space around the Base64 text", " \r\n\t" + encode(hy) + "\n\u3000", {"A"}},
        {"duplicates stay", encode(hy + "\n" + hy), {"A", "A"}},
        {"nothing usable", encode("foo\nbar"), {}},
        {"only blank lines", encode("\n\r\n  "), {}},
        {"strict UTF-8 after decoding", encode(hy + "\n\xC0\xAF"), {}},
        {"surrogate after decoding", encode(hy + "\n\xED\xA0\x80"), {}},
        {"line break inside the Base64 text", encode(hy).insert(8, "\r\n"), {}},
        {"not Base64", hy, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routes = parseSubscription(c.body);
        EXPECT_EQ(routes.has_value(), !c.names.empty());
        EXPECT_EQ(namesOf(routes), c.names);
    }
}

} // namespace
} // namespace zavrin::subscription
