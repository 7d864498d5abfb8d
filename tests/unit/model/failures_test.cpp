#include "app/core/failures.h"

#include <gtest/gtest.h>

namespace zavrin {
namespace {

TEST(ApiFailure, MessageAloneLeavesEveryOtherFieldAtItsDefault) {
    const ApiFailure failure("服务地址无效");
    EXPECT_EQ(failure.scope, "other");
    EXPECT_EQ(failure.kind, "unspecified");
    EXPECT_EQ(failure.stage, "unknown");
    EXPECT_EQ(failure.message, "服务地址无效");
    EXPECT_EQ(failure.statusCode, 0);
    EXPECT_EQ(failure.retryAfter, 0);
    EXPECT_STREQ(failure.what(), "服务地址无效");
}

TEST(ApiFailure, TextFormIsTheMessageAlone) {
    const ApiFailure failure("membership", "http", "response", "登录已失效，请重新登录", 401, 30);
    EXPECT_STREQ(failure.what(), "登录已失效，请重新登录");
    EXPECT_EQ(failure.statusCode, 401);
    EXPECT_EQ(failure.retryAfter, 30);
}

struct ErrorTextCase {
    const char* name;
    std::exception_ptr error;
    const char* text;
};

TEST(ErrorText, FirstMatchingRow) {
    const ErrorTextCase cases[] = {
        {"api failure",
         std::make_exception_ptr(ApiFailure("当前线路已不可用，请重新选择线路后连接")),
         "当前线路已不可用，请重新选择线路后连接"},
        {"api failure with fields",
         std::make_exception_ptr(ApiFailure("connection", "http", "response",
                                            "已达同时连接上限，请先断开其他设备再重试", 409)),
         "已达同时连接上限，请先断开其他设备再重试"},
        {"leaf failure", std::make_exception_ptr(LeafFailure("连接组件启动失败")),
         "连接组件启动失败"},
        {"channel error",
         std::make_exception_ptr(ChannelFailure("proxy", "代理恢复未完成，请重试断开连接")),
         "代理恢复未完成，请重试断开连接"},
        {"channel error without message", std::make_exception_ptr(ChannelFailure("proxy", "")),
         "系统设置操作失败，请重试"},
        {"format error", std::make_exception_ptr(FormatError("更新下载地址无效")),
         "操作未完成，请检查网络后重试"},
        {"type error", std::make_exception_ptr(JsonTypeError("member")),
         "操作未完成，请检查网络后重试"},
        {"standard error", std::make_exception_ptr(std::runtime_error("boom")),
         "操作未完成，请检查网络后重试"},
        {"not an exception", std::make_exception_ptr(42), "操作未完成，请检查网络后重试"},
        {"no error", nullptr, "操作未完成，请检查网络后重试"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText(c.error), c.text) << c.name;
    }
}

TEST(ErrorText, SeesThroughABaseReference) {
    const ChannelFailure failure("session", "无法读取登录状态");
    const std::exception& error = failure;
    EXPECT_EQ(errorText(error), "无法读取登录状态");
}

} // namespace
} // namespace zavrin
