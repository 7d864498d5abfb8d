#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "app/core/rule_updater.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"
#include "tests/unit/rules/rule_test_support.h"

namespace zavrin::test {

inline const RuleSet kOldSet{srsBytes(40, 'a'), srsBytes(50, 'b')};
inline const RuleSet kNewSet{srsBytes(60, 'c'), srsBytes(45, 'd')};

// Past the size from which files are read and hashed on a worker thread.
inline const RuleSet kLargeOldSet{srsBytes(70000, 'A'), srsBytes(100000, 'B')};
inline const RuleSet kLargeNewSet{srsBytes(90000, 'C'), srsBytes(66000, 'D')};

inline const QUrl kManifestUri{"https://rules.test/rules/manifest.json"};

// Lets every job handed to a worker thread finish and runs whatever it resumes, again and again,
// until nothing more happens without virtual time moving. Work on a worker takes no virtual
// time: were the clock moved meanwhile, a timer could fire in the middle of a file write.
inline void settleWorkers(std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    QThreadPool* pool = QThreadPool::globalInstance();
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        const auto left = guard.count() - elapsed.elapsed();
        if (left <= 0 || !pool->waitForDone(int(left))) {
            throw TaskTimedOut();
        }
        // A finished job has posted its completion before the pool counts it as done.
        for (int pass = 0; pass < 10000; ++pass) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (!QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents)) {
                break;
            }
        }
        if (pool->activeThreadCount() == 0) {
            return;
        }
    }
}

// runTask with the virtual clock moved only while the coroutine waits for it alone.
template <typename T> T runSettled(QCoro::Task<T> task, VirtualScheduler& clock) {
    auto state = std::make_shared<detail::Outcome<T>>();
    auto runner = detail::capture(std::move(task), state);
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        settleWorkers();
        if (state->done) {
            break;
        }
        if (elapsed.elapsed() > 10000) {
            throw TaskTimedOut();
        }
        if (!clock.advanceToNextTimer()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

// Holds the worker pool's only thread, so that work handed to a worker waits until release().
class HeldWorkers {
public:
    HeldWorkers() : _savedMax(QThreadPool::globalInstance()->maxThreadCount()) {
        QThreadPool* pool = QThreadPool::globalInstance();
        pool->waitForDone();
        pool->setMaxThreadCount(1);
        pool->start([gate = _gate] { gate->acquire(); });
    }
    ~HeldWorkers() {
        release();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(_savedMax);
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    void release() {
        if (!_released) {
            _released = true;
            _gate->release();
        }
    }

private:
    std::shared_ptr<QSemaphore> _gate = std::make_shared<QSemaphore>();
    int _savedMax;
    bool _released = false;
};

// A rules directory in a temporary folder, virtual time, an in-memory rule server and a
// recording file system.
class RulesFixture : public testing::Test {
protected:
    RulesFixture() { EXPECT_TRUE(temp.isValid()); }

    std::shared_ptr<RuleUpdater> makeUpdater(QUrl manifestUri = kManifestUri) {
        return RuleUpdater::create({.directory = dir,
                                    .manifestUri = manifestUri,
                                    .userAgent = "Zavrin/1.0 (linux; rules)"},
                                   clock, server.factory(), fs);
    }

    template <typename T> T run(QCoro::Task<T> task) { return runSettled(std::move(task), clock); }

    // Moves the clock timer by timer, letting worker jobs finish in between.
    void advance(std::chrono::milliseconds by) {
        const auto target = clock.elapsed() + by;
        settleWorkers();
        while (clock.pendingTimers() > 0 && clock.elapsed() + clock.nextDueIn() <= target) {
            clock.advance(std::max(clock.nextDueIn(), std::chrono::milliseconds(1)));
            settleWorkers();
        }
        clock.advance(
            std::chrono::duration_cast<std::chrono::milliseconds>(target - clock.elapsed()));
        settleWorkers();
    }

    RuleCheckOutcome check() { return run(updater->checkNow()); }
    RuleState state() { return run(updater->readState()); }
    InstalledBytes installed() const { return installedBytes(dir); }
    QStringList leftovers() const { return hiddenFiles(dir); }

    // `set` in place with a state recording it as `version`, last confirmed a day ago.
    RuleState placeInstalled(const RuleSet& set, std::int64_t version, bool pendingRetry = false) {
        const RuleState recorded{.version = version,
                                 .hashes = set.hashes(),
                                 .lastSuccessAt = clock.now() - std::chrono::hours(24),
                                 .lastAttemptAt = clock.now() - std::chrono::hours(24),
                                 .pendingRetry = pendingRetry};
        placeSet(dir, set, recorded);
        return recorded;
    }

    QTemporaryDir temp;
    QString dir = temp.path() + "/Zavrin/routing";
    VirtualScheduler clock;
    FakeRuleServer server{clock};
    std::shared_ptr<FaultyFileSystem> fs = std::make_shared<FaultyFileSystem>();
    std::shared_ptr<RuleUpdater> updater = makeUpdater();
};

} // namespace zavrin::test
