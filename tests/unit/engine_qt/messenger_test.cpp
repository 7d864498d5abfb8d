#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "engine/core/channel_core.h"
#include "engine/qt/messenger.h"
#include "engine/qt/method_channel.h"
#include "tests/unit/engine_qt/finish_task.h"

namespace zavrin::engine {
namespace {

using namespace std::chrono_literals;
using test::finish;

void PrintTo(const MethodReply& reply, std::ostream* os) {
    *os << toDebugString(reply);
}

class ChannelTest : public ::testing::Test {
protected:
    std::unique_ptr<Messenger> messenger = std::make_unique<Messenger>();
    MethodChannel channel{std::string(kDesktopChannel), messenger.get()};
};

void expectChannelError(const std::optional<MethodReply>& reply, std::string_view code) {
    ASSERT_TRUE(reply.has_value()) << "no reply within the guard";
    ASSERT_TRUE(reply->isError()) << toDebugString(*reply);
    EXPECT_EQ(reply->error().code, code);
    EXPECT_FALSE(reply->error().message.has_value());
    EXPECT_TRUE(reply->error().details.isNull());
}

TEST_F(ChannelTest, ChannelWithoutHandlerAnswersNotImplemented) {
    std::optional<MethodReply> reply = finish(channel.invokeMethod("isElevated"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->isNotImplemented());

    channel.setMethodCallHandler(
        [](const std::string&, const Value&) { return MethodReply::success(true); });
    channel.setMethodCallHandler(nullptr);
    reply = finish(channel.invokeMethod("isElevated"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->isNotImplemented());
}

TEST_F(ChannelTest, RepliesPassThroughUnchanged) {
    channel.setMethodCallHandler([](const std::string& method, const Value& argument) {
        if (method == "echo") {
            return MethodReply::success(argument);
        }
        if (method == "enableProxy") {
            return MethodReply::error("proxy", "连接参数无效", Map{{"port", std::int64_t{80}}});
        }
        return MethodReply::notImplemented();
    });
    const Value argument = Map{{"port", std::int32_t{1080}}, {"name", "中文"}, {"raw", Bytes{0}}};
    const struct {
        const char* method;
        MethodReply expected;
    } cases[] = {
        {"echo", MethodReply::success(argument)},
        {"enableProxy",
         MethodReply::error("proxy", "连接参数无效", Map{{"port", std::int64_t{80}}})},
        {"EnableProxy", MethodReply::notImplemented()},
    };
    for (const auto& c : cases) {
        const std::optional<MethodReply> reply = finish(channel.invokeMethod(c.method, argument));
        ASSERT_TRUE(reply.has_value()) << c.method;
        EXPECT_EQ(*reply, c.expected) << c.method;
    }
}

QCoro::Task<QThread*> threadAfterCall(MethodChannel* channel) {
    MethodReply reply = co_await channel->invokeMethod("where");
    co_return reply.isSuccess() ? QThread::currentThread() : nullptr;
}

TEST_F(ChannelTest, HandlerRunsOnTheWorkerAndTheReplyOnTheCaller) {
    std::atomic<QThread*> handlerThread{nullptr};
    channel.setMethodCallHandler([&](const std::string&, const Value&) {
        handlerThread = QThread::currentThread();
        return MethodReply::success();
    });
    const std::optional<QThread*> resumedOn = finish(threadAfterCall(&channel));
    ASSERT_TRUE(resumedOn.has_value());
    EXPECT_EQ(*resumedOn, QThread::currentThread());
    EXPECT_EQ(handlerThread.load(), messenger->workerThread());
    EXPECT_NE(handlerThread.load(), QThread::currentThread());
}

TEST_F(ChannelTest, CallerKeepsRunningEventsWhileAHandlerBlocks) {
    std::binary_semaphore release{0};
    channel.setMethodCallHandler([&](const std::string&, const Value&) {
        // Only the caller's event loop releases it: if the handler held up the caller, this
        // would give up instead of hanging the suite.
        return release.try_acquire_for(10s) ? MethodReply::success("done")
                                            : MethodReply::error("stuck", std::nullopt);
    });
    QCoro::Task<MethodReply> call = channel.invokeMethod("slow");
    bool eventRan = false;
    QTimer::singleShot(0, [&] {
        eventRan = true;
        release.release();
    });
    const std::optional<MethodReply> reply = finish(std::move(call));
    EXPECT_TRUE(eventRan);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, MethodReply::success("done"));
}

QCoro::Task<int> callAndRecord(MethodChannel* channel, int index, std::vector<int>* completed) {
    MethodReply reply = co_await channel->invokeMethod("seq", std::int32_t{index});
    completed->push_back(index);
    co_return reply.isError() ? -1 : index;
}

TEST_F(ChannelTest, CallsAreHandledAndAnsweredInOrder) {
    std::vector<int> handled; // written only by the one worker thread
    channel.setMethodCallHandler([&](const std::string&, const Value& argument) {
        handled.push_back(*argument.asInt32());
        return MethodReply::success();
    });
    // Calls on a channel without a handler are mixed in: their replies must not overtake.
    MethodChannel unhandled("com.zavrin/unhandled", messenger.get());
    std::vector<int> completed;
    std::vector<QCoro::Task<int>> calls;
    std::vector<int> expectHandled;
    std::vector<int> expectCompleted;
    for (int i = 0; i < 30; ++i) {
        const bool toUnhandled = i % 3 == 0;
        calls.push_back(callAndRecord(toUnhandled ? &unhandled : &channel, i, &completed));
        if (!toUnhandled) {
            expectHandled.push_back(i);
        }
        expectCompleted.push_back(i);
    }
    for (QCoro::Task<int>& call : calls) {
        ASSERT_TRUE(finish(std::move(call)).has_value());
    }
    EXPECT_EQ(completed, expectCompleted);
    EXPECT_EQ(handled, expectHandled);
}

TEST_F(ChannelTest, DestroyingTheMessengerAnswersEveryPendingCall) {
    std::binary_semaphore started{0};
    std::atomic<int> runs{0};
    channel.setMethodCallHandler([&](const std::string&, const Value&) {
        ++runs;
        started.release();
        while (!QThread::currentThread()->isInterruptionRequested()) {
            std::this_thread::yield();
        }
        return MethodReply::success("too late");
    });
    QCoro::Task<MethodReply> running = channel.invokeMethod("first");
    QCoro::Task<MethodReply> queued = channel.invokeMethod("second");
    // The channel object goes away at once; its call must still be answered.
    QCoro::Task<MethodReply> orphan =
        MethodChannel("com.zavrin/unhandled", messenger.get()).invokeMethod("third");
    ASSERT_TRUE(started.try_acquire_for(10s));

    messenger.reset();

    expectChannelError(finish(std::move(running)), kErrorChannelClosed);
    expectChannelError(finish(std::move(queued)), kErrorChannelClosed);
    expectChannelError(finish(std::move(orphan)), kErrorChannelClosed);
    EXPECT_EQ(runs.load(), 1);
    // Later calls on the channel fail at once instead of waiting forever.
    expectChannelError(finish(channel.invokeMethod("after")), kErrorChannelClosed);
}

TEST_F(ChannelTest, BrokenRepliesBecomeErrors) {
    const struct {
        const char* name;
        Messenger::MessageHandler handler;
        std::string_view code;
    } cases[] = {
        {"undecodable reply",
         [](const Bytes&) {
             return Bytes{7, 9};
         },
         kErrorBadReply},
        {"trailing bytes",
         [](const Bytes&) {
             return Bytes{0, 0, 0};
         },
         kErrorBadReply},
        {"throwing handler",
         [](const Bytes&) -> Bytes { throw std::runtime_error("handler broke"); },
         kErrorHandlerFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messenger->setMessageHandler(channel.name(), c.handler);
        expectChannelError(finish(channel.invokeMethod("m")), c.code);
    }
}

} // namespace
} // namespace zavrin::engine
