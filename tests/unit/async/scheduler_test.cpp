#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/scheduler.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

using namespace std::chrono_literals;
using zavrin::Timer;
using zavrin::test::RunOptions;
using zavrin::test::runTask;
using zavrin::test::VirtualScheduler;

namespace {

TEST(VirtualScheduler, FiresDueTimersInOrderOfDueTimeThenCreation) {
    VirtualScheduler clock;
    std::vector<std::string> fired;
    auto c = clock.singleShot(300ms, [&] { fired.push_back("c@300"); });
    auto a = clock.singleShot(100ms, [&] { fired.push_back("a@100"); });
    auto b1 = clock.singleShot(200ms, [&] { fired.push_back("b1@200"); });
    auto b2 = clock.singleShot(200ms, [&] { fired.push_back("b2@200"); });
    auto late = clock.singleShot(301ms, [&] { fired.push_back("late"); });

    clock.advance(300ms);

    EXPECT_EQ(fired, (std::vector<std::string>{"a@100", "b1@200", "b2@200", "c@300"}));
    EXPECT_EQ(clock.elapsed(), 300ms);
    EXPECT_TRUE(late.active());
    EXPECT_FALSE(a.active());
}

TEST(VirtualScheduler, TimerSeesItsOwnDueTimeAndCanScheduleWithinTheSameAdvance) {
    VirtualScheduler clock;
    std::vector<std::chrono::milliseconds> seen;
    Timer second;
    auto first = clock.singleShot(100ms, [&] {
        seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
        second = clock.singleShot(50ms, [&] {
            seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
        });
    });
    clock.advance(1s);
    EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{100ms, 150ms}));
}

TEST(VirtualScheduler, PeriodicTimerFiresEveryIntervalUntilCancelledFromItsCallback) {
    VirtualScheduler clock;
    std::vector<std::chrono::milliseconds> at;
    Timer tick;
    tick = clock.periodic(1s, [&] {
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
        if (at.size() == 3) {
            tick.cancel();
        }
    });
    clock.advance(10s);
    EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 3000ms}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(VirtualScheduler, CancelledAndDestroyedTimersNeverFire) {
    VirtualScheduler clock;
    int fired = 0;
    auto cancelled = clock.singleShot(10ms, [&] { ++fired; });
    cancelled.cancel();
    {
        auto dropped = clock.singleShot(10ms, [&] { ++fired; });
    }
    Timer moved = clock.singleShot(10ms, [&] { ++fired; });
    moved = clock.singleShot(20ms, [&] { fired += 10; }); // replacing cancels the first
    clock.advance(1s);
    EXPECT_EQ(fired, 10);
}

TEST(VirtualScheduler, WallClockMovesWithTimeAndCanJumpAlone) {
    VirtualScheduler clock;
    const auto start = clock.now();
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - start, 1500ms);
    clock.setWallClock(start - 24h);
    EXPECT_EQ(clock.now(), start - 24h);
    EXPECT_EQ(clock.elapsed(), 1500ms); // the monotonic clock never jumps
}

TEST(VirtualScheduler, HandleOutlivingTheSchedulerIsHarmless) {
    Timer survivor;
    {
        VirtualScheduler clock;
        survivor = clock.singleShot(1s, [] {});
    }
    EXPECT_FALSE(survivor.active());
    survivor.cancel();
}

TEST(Sleep, SixHourWaitCompletesInstantlyInVirtualTime) {
    VirtualScheduler clock;
    auto waited = [&]() -> QCoro::Task<std::chrono::milliseconds> {
        auto watch = clock.stopwatch();
        co_await clock.sleep(6h);
        co_return watch.elapsed();
    };
    const auto result = runTask(waited(), RunOptions{.autoAdvance = &clock, .guard = 2s});
    EXPECT_EQ(result, std::chrono::milliseconds(6h));
}

TEST(Sleep, ResumesOnlyWhenItsTimeHasCome) {
    VirtualScheduler clock;
    bool woke = false;
    // The lambda must outlive its coroutine: the frame reaches the captures through it.
    auto body = [&]() -> QCoro::Task<void> {
        co_await clock.sleep(90s);
        woke = true;
    };
    auto sleeper = body();
    clock.advance(89999ms);
    EXPECT_FALSE(woke);
    clock.advance(1ms);
    EXPECT_TRUE(woke);
}

TEST(Sleep, DroppedTaskStillFinishesItsWaitAndFreesItself) {
    VirtualScheduler clock;
    {
        auto sleeper = [&]() -> QCoro::Task<void> { co_await clock.sleep(1s); };
        auto task = sleeper();
        EXPECT_EQ(clock.pendingTimers(), 1u);
    }
    // The coroutine frame stays suspended (QCoro detaches it), the timer still pending; firing
    // it finishes the frame, which then frees itself without touching anything else.
    clock.advance(2s);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(QtScheduler, RealTimersFireAndCanBeCancelled) {
    zavrin::QtScheduler clock;
    bool fired = false;
    bool cancelledFired = false;
    auto t = clock.singleShot(0ms, [&] { fired = true; });
    auto c = clock.singleShot(0ms, [&] { cancelledFired = true; });
    c.cancel();
    ASSERT_TRUE(zavrin::test::pumpUntil([&] { return fired; }, 2s));
    VirtualScheduler::drainEvents();
    EXPECT_FALSE(cancelledFired);
    EXPECT_GE(clock.elapsed().count(), 0);
}

// QTimer takes its interval as an int of milliseconds: handed over unchecked, 2^32 + 50 ms
// wraps to 50 ms and a 30-day wait never fires. These use the real clock on purpose, briefly.
TEST(QtScheduler, DelaysBeyondWhatOneQTimerTakesDoNotFireEarly) {
    zavrin::QtScheduler clock;
    int fired = 0;
    auto wrapping =
        clock.singleShot(std::chrono::milliseconds((std::int64_t{1} << 32) + 50), [&] { ++fired; });
    auto month = clock.singleShot(std::chrono::hours(24 * 30), [&] { ++fired; });
    auto monthly = clock.periodic(std::chrono::hours(24 * 30), [&] { ++fired; });

    EXPECT_FALSE(zavrin::test::pumpUntil([&] { return fired > 0; }, 300ms));
    EXPECT_TRUE(wrapping.active());
    EXPECT_TRUE(month.active());
    EXPECT_TRUE(monthly.active());
}

// A smaller longest arming stands in for Qt's 24.8 days, so the re-arming shows in real time.
TEST(QtScheduler, AWaitLongerThanOneArmingIsReArmedForTheRemainder) {
    constexpr auto kLongest = 200ms;
    const struct {
        const char* name;
        bool periodic;
        std::chrono::milliseconds interval;
    } cases[] = {
        {"single shot just over the longest arming", false, kLongest + 50ms},
        {"periodic just over the longest arming", true, kLongest + 50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zavrin::QtScheduler clock(kLongest);
        const auto watch = clock.stopwatch();
        std::vector<std::chrono::milliseconds> firedAt;
        auto record = [&] { firedAt.push_back(watch.elapsed()); };
        Timer timer =
            c.periodic ? clock.periodic(c.interval, record) : clock.singleShot(c.interval, record);
        const std::size_t expected = c.periodic ? 2 : 1;

        ASSERT_TRUE(zavrin::test::pumpUntil([&] { return firedAt.size() >= expected; }, 3s))
            << "hung after the first arming";
        timer.cancel();
        EXPECT_EQ(firedAt.size(), expected);
        // Never at the end of the first arming; a full second arming instead of the remainder
        // would put it at 400 ms.
        EXPECT_GE(firedAt[0], c.interval - 2ms);
        EXPECT_LT(firedAt[0], 2 * kLongest - 10ms);
        if (c.periodic) {
            EXPECT_GE(firedAt[1] - firedAt[0], c.interval - 2ms);
        }
    }
}

TEST(RunTask, TaskThatNeverFinishesHitsTheRealTimeGuard) {
    VirtualScheduler clock;
    auto endless = [&]() -> QCoro::Task<void> { co_await clock.sleep(1h); };
    EXPECT_THROW(runTask(endless(), RunOptions{.guard = 50ms}), zavrin::test::TaskTimedOut);
    clock.advance(1h); // lets the abandoned coroutine finish and free its frame
}

} // namespace
