#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/channel_core.h"
#include "tests/unit/engine/test_values.h"

namespace zavrin::engine {
namespace {

using test::bytes;

TEST(ChannelCore, DesktopChannelName) {
    EXPECT_EQ(kDesktopChannel, "com.zavrin/desktop");
}

MethodReply reply(const Bytes& encoded) {
    DecodeResult<MethodReply> decoded = decodeMethodReply(encoded);
    if (!decoded) {
        throw std::runtime_error("reply does not decode: " + decoded.error().describe());
    }
    return std::move(decoded).value();
}

TEST(ChannelCore, DispatchesTheDecodedCallAndEncodesItsReply) {
    std::vector<std::string> seen;
    const MethodHandler handler = [&](const std::string& method, const Value& argument) {
        seen.push_back(method);
        if (method == "echo") {
            return MethodReply::success(argument);
        }
        if (method == "fail") {
            return MethodReply::error("proxy", "连接参数无效", Map{{"why", "port"}});
        }
        return MethodReply::notImplemented();
    };
    const Value argument = Map{{"port", std::int32_t{1023}}, {"corePid", std::int64_t{7}}};

    EXPECT_EQ(reply(handleEncodedCall(handler, encodeMethodCall({"echo", argument}))),
              MethodReply::success(argument));
    EXPECT_EQ(reply(handleEncodedCall(handler, encodeMethodCall({"fail", Value()}))),
              MethodReply::error("proxy", "连接参数无效", Map{{"why", "port"}}));
    EXPECT_TRUE(handleEncodedCall(handler, encodeMethodCall({"Echo", Value()})).empty());
    EXPECT_EQ(seen, (std::vector<std::string>{"echo", "fail", "Echo"}));
}

TEST(ChannelCore, UndecodableCallGetsAnErrorWithoutReachingTheHandler) {
    bool called = false;
    const MethodHandler handler = [&](const std::string&, const Value&) {
        called = true;
        return MethodReply::success();
    };
    for (const Bytes& input : {Bytes{}, bytes({6, 1, 'm'}), bytes({6, 1, 'm', 0, 0}),
                               bytes({6, 255, 0xff, 0xff, 0xff, 0xff})}) {
        const MethodReply answer = reply(handleEncodedCall(handler, input));
        ASSERT_TRUE(answer.isError());
        EXPECT_EQ(answer.error().code, kErrorBadCall);
        EXPECT_FALSE(answer.error().message.has_value());
        EXPECT_TRUE(answer.error().details.isNull());
    }
    EXPECT_FALSE(called);
}

TEST(ChannelCore, ThrowingHandlerStillGivesOneErrorReply) {
    const MethodHandler handler = [](const std::string&, const Value&) -> MethodReply {
        throw std::runtime_error("boom");
    };
    const MethodReply answer = reply(handleEncodedCall(handler, encodeMethodCall({"m", Value()})));
    ASSERT_TRUE(answer.isError());
    EXPECT_EQ(answer.error().code, kErrorHandlerFailed);
}

TEST(ChannelCore, NoHandlerMeansNotImplemented) {
    EXPECT_TRUE(handleEncodedCall(MethodHandler{}, encodeMethodCall({"m", Value()})).empty());
}

} // namespace
} // namespace zavrin::engine
