#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/method_codec.h"
#include "tests/unit/engine/test_values.h"

namespace zavrin::engine {
namespace {

using test::bytes;
using test::concat;

TEST(MethodCall, RoundTripsNameAndArgument) {
    const MethodCall calls[] = {
        {"enableProxy", Map{{"port", std::int32_t{1080}}, {"corePid", std::int32_t{77}}}},
        {"readSession", Value()},
        {"openUpdateDownload", "https://example.test/下载.deb"},
        {"", List{}},
        {"名前", std::int64_t{1} << 40},
    };
    for (const MethodCall& call : calls) {
        const DecodeResult<MethodCall> decoded = decodeMethodCall(encodeMethodCall(call));
        ASSERT_TRUE(decoded.ok()) << call.method << ": " << decoded.error().describe();
        EXPECT_EQ(decoded.value(), call);
    }
}

TEST(MethodCall, IsTheNameStringFollowedByTheArgument) {
    EXPECT_EQ(encodeMethodCall({"go", std::int32_t{1}}), bytes({6, 2, 'g', 'o', 3, 1, 0, 0, 0}));
}

TEST(MethodReply, RoundTripsEveryKind) {
    const MethodReply replies[] = {
        MethodReply::success(),
        MethodReply::success(Map{{"alive", true}}),
        MethodReply::error("proxy_conflict",
                           "检测到其他系统代理，请先关闭其他代理软件的系统代理功能"),
        MethodReply::error("session", std::nullopt),
        MethodReply::error("x", "", Map{{"detail", bytes({1, 2, 3})}}),
        MethodReply::notImplemented(),
    };
    for (const MethodReply& reply : replies) {
        const DecodeResult<MethodReply> decoded = decodeMethodReply(encodeMethodReply(reply));
        ASSERT_TRUE(decoded.ok()) << toDebugString(reply) << ": " << decoded.error().describe();
        EXPECT_EQ(decoded.value(), reply);
    }
}

TEST(MethodReply, NotImplementedIsTheEmptyReply) {
    EXPECT_TRUE(encodeMethodReply(MethodReply::notImplemented()).empty());
    const DecodeResult<MethodReply> decoded = decodeMethodReply(Bytes{});
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded.value().isNotImplemented());
}

TEST(MethodReply, EnvelopesAreTaggedAsDocumented) {
    EXPECT_EQ(encodeMethodReply(MethodReply::success(true)), bytes({0, 2}));
    EXPECT_EQ(encodeMethodReply(MethodReply::error("c", std::nullopt)),
              bytes({1, 6, 1, 'c', 0, 0}));
    EXPECT_EQ(encodeMethodReply(MethodReply::error("c", "m", true)),
              bytes({1, 6, 1, 'c', 6, 1, 'm', 2}));
}

struct HostileInput {
    const char* name;
    Bytes input;
    DecodeErrorKind kind;
};

using K = DecodeErrorKind;

class HostileCall : public ::testing::TestWithParam<HostileInput> {};

TEST_P(HostileCall, IsRefused) {
    const DecodeResult<MethodCall> decoded = decodeMethodCall(GetParam().input);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, GetParam().kind) << decoded.error().describe();
}

INSTANTIATE_TEST_SUITE_P(
    Refused, HostileCall,
    ::testing::Values(
        HostileInput{"empty", {}, K::Truncated},
        HostileInput{"name_not_a_string", bytes({3, 1, 0, 0, 0, 0}), K::BadEnvelope},
        HostileInput{"name_null", bytes({0, 0}), K::BadEnvelope},
        HostileInput{"argument_missing", bytes({6, 1, 'm'}), K::Truncated},
        HostileInput{"trailing_bytes", bytes({6, 1, 'm', 0, 0}), K::TrailingBytes},
        HostileInput{"name_invalid_utf8", bytes({6, 2, 0xed, 0xa0, 0}), K::InvalidUtf8},
        HostileInput{"argument_unknown_type", bytes({6, 1, 'm', 0x63}), K::UnknownType}),
    [](const ::testing::TestParamInfo<HostileInput>& info) {
        return std::string(info.param.name);
    });

class HostileReply : public ::testing::TestWithParam<HostileInput> {};

TEST_P(HostileReply, IsRefused) {
    const DecodeResult<MethodReply> decoded = decodeMethodReply(GetParam().input);
    ASSERT_FALSE(decoded.ok()) << toDebugString(decoded.value());
    EXPECT_EQ(decoded.error().kind, GetParam().kind) << decoded.error().describe();
}

INSTANTIATE_TEST_SUITE_P(
    Refused, HostileReply,
    ::testing::Values(
        HostileInput{"unknown_tag", bytes({2, 0}), K::BadEnvelope},
        HostileInput{"success_without_value", bytes({0}), K::Truncated},
        HostileInput{"success_trailing", bytes({0, 0, 0}), K::TrailingBytes},
        HostileInput{"error_code_not_string", bytes({1, 0, 0, 0}), K::BadEnvelope},
        HostileInput{"error_message_not_string", bytes({1, 6, 1, 'c', 2, 0}), K::BadEnvelope},
        HostileInput{"error_without_details", bytes({1, 6, 1, 'c', 0}), K::Truncated},
        HostileInput{"error_trailing", bytes({1, 6, 1, 'c', 0, 0, 0}), K::TrailingBytes},
        HostileInput{"error_message_invalid_utf8", bytes({1, 6, 1, 'c', 6, 1, 0xc0, 0}),
                     K::InvalidUtf8}),
    [](const ::testing::TestParamInfo<HostileInput>& info) {
        return std::string(info.param.name);
    });

} // namespace
} // namespace zavrin::engine
