#include <chrono>
#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/atomic_write.h"
#include "app/core/rule_file_system.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

using namespace std::chrono_literals;
using zavrin::Scheduler;
using zavrin::test::pumpUntil;
using zavrin::test::VirtualScheduler;

namespace {

TEST(SchedulerOwnership, OnlyASharedSchedulerCanBeKeptAlive) {
    VirtualScheduler onTheStack;
    EXPECT_EQ(onTheStack.keepAlive(), nullptr);

    auto shared = std::make_shared<VirtualScheduler>();
    EXPECT_EQ(shared->keepAlive().get(), shared.get());
}

// The rename retries of a file write run on after the writer's owner has let go of the clock:
// the write holds it until its last retry.
TEST(SchedulerOwnership, AFileReplacementRetriesOnAClockItsOwnerDropped) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("member.json"));
    // A folder in the target's place refuses the rename until the test takes it away.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("member.json/occupied")));

    auto clock = std::make_shared<VirtualScheduler>();
    const std::weak_ptr<VirtualScheduler> watch = clock;
    VirtualScheduler* const raw = clock.get();
    auto done = std::make_shared<bool>(false);
    auto write = [](std::shared_ptr<zavrin::RuleFileSystem> fs, Scheduler& scheduler, QString path,
                    std::shared_ptr<bool> finished) -> QCoro::Task<void> {
        co_await zavrin::atomicWriteFile(std::move(fs), scheduler, std::move(path), "{}");
        *finished = true;
    };
    auto task = write(zavrin::makeLocalRuleFileSystem(), *clock, target, done);
    clock.reset();

    ASSERT_TRUE(pumpUntil([&] { return watch.expired() || raw->pendingTimers() == 1; }));
    ASSERT_FALSE(watch.expired()) << "the clock went with its owner while the write waits on it";

    ASSERT_TRUE(QDir(target).removeRecursively());
    if (auto again = watch.lock()) {
        again->advance(150ms);
    }
    ASSERT_TRUE(pumpUntil([&] { return *done; }));
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "{}");
    EXPECT_TRUE(pumpUntil([&] { return watch.expired(); })) << "the write never let go";
}

} // namespace
