#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/shared_task.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

using namespace std::chrono_literals;
using zavrin::SharedTask;
using zavrin::test::VirtualScheduler;

namespace {

TEST(SharedTask, RunsOnceAndEveryCallerGetsTheSameResult) {
    VirtualScheduler clock;
    int runs = 0;
    auto work = [&]() -> QCoro::Task<std::string> {
        ++runs;
        co_await clock.sleep(5s);
        co_return std::string("refreshed");
    };
    SharedTask<std::string> shared(work());
    std::vector<std::string> results;
    auto join = [&](SharedTask<std::string> task) -> QCoro::Task<void> {
        results.push_back(co_await task);
    };
    auto first = join(shared);
    auto second = join(shared);
    auto third = join(shared);
    EXPECT_FALSE(shared.isDone());
    clock.advance(5s);
    EXPECT_TRUE(shared.isDone());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(results, (std::vector<std::string>{"refreshed", "refreshed", "refreshed"}));

    // A caller arriving after the end gets the stored result at once.
    auto late = join(shared);
    EXPECT_EQ(results.size(), 4u);
}

TEST(SharedTask, EveryCallerSeesTheSameFailure) {
    VirtualScheduler clock;
    auto failing = [&]() -> QCoro::Task<void> {
        co_await clock.sleep(1s);
        throw std::runtime_error("lease lost");
    };
    SharedTask<void> shared(failing());
    std::vector<std::string> errors;
    auto join = [&]() -> QCoro::Task<void> {
        try {
            co_await shared;
        } catch (const std::runtime_error& e) {
            errors.emplace_back(e.what());
        }
    };
    auto a = join();
    auto b = join();
    clock.advance(1s);
    EXPECT_EQ(errors, (std::vector<std::string>{"lease lost", "lease lost"}));
}

TEST(SharedTask, OperationFinishesEvenWhenEveryHandleIsGone) {
    VirtualScheduler clock;
    bool finished = false;
    auto work = [&]() -> QCoro::Task<void> {
        co_await clock.sleep(3s);
        finished = true;
    };
    { SharedTask<void> dropped(work()); }
    clock.advance(3s);
    EXPECT_TRUE(finished);
}

TEST(SharedTask, SynchronousTaskIsDoneAtOnce) {
    auto immediate = []() -> QCoro::Task<int> { co_return 7; };
    SharedTask<int> shared(immediate());
    EXPECT_TRUE(shared.isDone());
    EXPECT_EQ(zavrin::test::runTask(
                  [](SharedTask<int> s) -> QCoro::Task<int> { co_return co_await s; }(shared)),
              7);
}

} // namespace
