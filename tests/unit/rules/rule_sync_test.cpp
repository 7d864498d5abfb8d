/*
 * Drives the rules update from the installation copy to the timed check, on a virtual clock, so
 * that hours pass at once and timings can be compared exactly. Seeding decides whether the bundled
 * set replaces the installed one, the due test reads the saved state, and the scheduler asks its
 * target whether a check is due before starting one. RuleSync joins these: start() seeds first and
 * then arms a scheduler, and stop() ends that scheduler for good, so a later start() makes a new
 * one. The last tests cover directories, the bundled version, the user agent and the shared
 * instance.
 */
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <QDir>

#include <gtest/gtest.h>

#include "app/core/app_version.h"
#include "app/core/endpoints.h"
#include "app/core/platform_paths.h"
#include "app/services/rule_sync.h"
#include "app/services/rule_update_scheduler.h"
#include "tests/support/environment_guard.h"
#include "tests/unit/rules/rule_fixture.h"

using namespace std::chrono_literals;
using namespace zavrin;
using namespace zavrin::test;

namespace {

// The two files differ in length and filler, so swapped files or a mix with the old set show up in
// a byte comparison.
const RuleSet kBundle{srsBytes(70, 'p'), srsBytes(33, 'q')};

// Drops any part below a millisecond, which lets clock readings be compared with the millisecond
// values recorded by the tests.
std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// ---- seeding

enum class Installed { nothing, intact, damaged, withoutDigests };
// What the supplier of the bundled files does: hand over a good set, hand over a geoip file that
// is too short, or throw.
enum class Bundle { good, tooShort, unreadable };
enum class Result { unchanged, bundleInstalled };

// Here valid is what seed() must report, namely whether a usable set is in place afterwards, and
// result is what must have happened on disk. The two are independent: an unchanged folder can go
// with either answer. The last member counts only when the bundle was installed.
struct SeedCase {
    const char* name;
    Installed installed;
    std::int64_t installedVersion;
    bool pendingRetry;
    Bundle bundle;
    std::int64_t bundleVersion;
    bool valid;
    Result result;
    bool pendingAfter;
};

void PrintTo(const SeedCase& c, std::ostream* os) {
    *os << c.name;
}

// RulesFixture is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class RuleSeeding : public RulesFixture, public testing::WithParamInterface<SeedCase> {};

TEST_P(RuleSeeding, InstallsTheCopyOnlyWhenNothingBetterIsThere) {
    const SeedCase& c = GetParam();
    std::optional<RuleState> before;
    if (c.installed != Installed::nothing) {
        before = placeInstalled(kOldSet, c.installedVersion, c.pendingRetry);
        if (c.installed == Installed::damaged) {
            // Overwrites the file after the state was saved, so the stored digest no longer
            // matches the bytes.
            writeBytes(dir + "/geoip-cn.srs", "SRS but far too different");
        } else if (c.installed == Installed::withoutDigests) {
            // Keeps the files and the version but removes the digests from the state file, which
            // leaves nothing to verify the files against.
            before->hashes.clear();
            writeBytes(dir + "/rules-state.json", QByteArray::fromStdString(before->toText()));
        }
    }
    // Taken after the damage has been done, so that "unchanged" means untouched by seed() and not
    // restored to a good set.
    const InstalledBytes bytesBefore = installed();
    auto files = [&c]() -> RuleFiles {
        switch (c.bundle) {
        case Bundle::good:
            return kBundle.files();
        case Bundle::tooShort:
            return {{"geosite-cn.srs", kBundle.geosite}, {"geoip-cn.srs", "SRS short"}};
        case Bundle::unreadable:
            break;
        }
        // Stands after the switch so that the unreadable case leaves by exception and no path ends
        // without a return value.
        throw FileSystemError(ENOENT, "read", "geoip-cn.srs");
    };

    // The version comes from a callback as well, separate from the files.
    EXPECT_EQ(run(updater->seed(files, [&c] { return c.bundleVersion; })), c.valid);

    if (c.result == Result::unchanged) {
        EXPECT_EQ(installed(), bytesBefore);
    } else {
        // An installed bundle brings its own version and digests, but the success and attempt
        // times of the earlier state carry over, since seeding is not a check against the server.
        RuleState expected{.version = c.bundleVersion, .hashes = kBundle.hashes()};
        if (before) {
            expected.lastSuccessAt = before->lastSuccessAt;
            expected.lastAttemptAt = before->lastAttemptAt;
        }
        expected.pendingRetry = c.pendingAfter;
        EXPECT_EQ(installed(), expectedBytes(kBundle, expected));
    }
    // Temporary files must be gone after success and failure alike.
    EXPECT_EQ(leftovers(), QStringList());
}

// The bundle is version 5 throughout. An intact 5 or 7 stays, an intact 3 is replaced, and a
// damaged 7 is replaced by the older 5 with the retry flag set. A 7 without digests is neither
// replaced nor reported as valid, whereas a 3 without digests gives way to the bundle. When the
// bundle is unusable the folder stays as it is, and the answer depends on whether the installed
// set is intact.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleSeeding,
    testing::Values(SeedCase{"first run", Installed::nothing, 0, false, Bundle::good, 5, true,
                             Result::bundleInstalled, false},
                    SeedCase{"installed newer and intact", Installed::intact, 7, false,
                             Bundle::good, 5, true, Result::unchanged, false},
                    SeedCase{"installed as new and intact", Installed::intact, 5, false,
                             Bundle::good, 5, true, Result::unchanged, false},
                    SeedCase{"installed newer but damaged", Installed::damaged, 7, false,
                             Bundle::good, 5, true, Result::bundleInstalled, true},
                    SeedCase{"installed older and intact", Installed::intact, 3, false,
                             Bundle::good, 5, true, Result::bundleInstalled, false},
                    SeedCase{"installed older with a retry pending", Installed::intact, 3, true,
                             Bundle::good, 5, true, Result::bundleInstalled, true},
                    SeedCase{"newer version without digests", Installed::withoutDigests, 7, false,
                             Bundle::good, 5, false, Result::unchanged, false},
                    SeedCase{"older version without digests", Installed::withoutDigests, 3, false,
                             Bundle::good, 5, true, Result::bundleInstalled, false},
                    SeedCase{"copy too short, nothing installed", Installed::nothing, 0, false,
                             Bundle::tooShort, 5, false, Result::unchanged, false},
                    SeedCase{"copy too short, installed intact", Installed::intact, 3, false,
                             Bundle::tooShort, 5, true, Result::unchanged, false},
                    SeedCase{"copy unreadable, installed intact", Installed::intact, 3, false,
                             Bundle::unreadable, 5, true, Result::unchanged, false},
                    SeedCase{"copy unreadable, installed damaged", Installed::damaged, 3, false,
                             Bundle::unreadable, 5, false, Result::unchanged, false}));

TEST_F(RulesFixture, SeedingThatFailsMidwayKeepsTheInstalledSetAndReportsItsValidity) {
    const RuleState before = placeInstalled(kOldSet, 3);
    // Lets the installation fail at the renaming of the geoip file. Anything already moved by then
    // must be put back, or the folder would mix two sets that match neither state.
    fs->failMatching("rename", "geoip-cn.srs", 8);
    // True although the installation failed: the old set is still complete, and that is what the
    // answer describes.
    EXPECT_TRUE(run(updater->seed([] { return kBundle.files(); }, [] { return 5; })));
    EXPECT_EQ(installed(), expectedBytes(kOldSet, before));
    EXPECT_EQ(leftovers(), QStringList());
}

// ---- the due test

struct DueCase {
    // An empty hour value leaves the matching time out of the state, which is a different case
    // from a time long ago.
    const char* name;
    bool digests;
    std::optional<int> successHoursAgo; // negative: in the future
    std::optional<int> attemptHoursAgo;
    bool pendingRetry;
    bool firstTick;
    bool due;
};

void PrintTo(const DueCase& c, std::ostream* os) {
    *os << c.name;
}

// The clock comes from the fixture, so ages are exact and the 72-hour limit can be hit precisely.
class RuleDue : public RulesFixture, public testing::WithParamInterface<DueCase> {};

TEST_P(RuleDue, FollowsTheFirstRuleThatApplies) {
    const DueCase& c = GetParam();
    RuleState state{.version = 3, .pendingRetry = c.pendingRetry};
    if (c.digests) {
        state.hashes = kOldSet.hashes();
    }
    // A negative count is subtracted and so lands in the future: -25 gives now plus 25 hours, as
    // after a clock that was set back.
    const auto ago = [&](int hours) { return clock.now() - std::chrono::hours(hours); };
    if (c.successHoursAgo) {
        state.lastSuccessAt = ago(*c.successHoursAgo);
    }
    if (c.attemptHoursAgo) {
        state.lastAttemptAt = ago(*c.attemptHoursAgo);
    }
    // The state goes to disk with the files, because the due test works from the saved state.
    placeSet(dir, kOldSet, state);
    EXPECT_EQ(run(updater->isDue(c.firstTick)), c.due);
}

// With no retry pending, the age of the last success decides: 71 hours is not due, 72 is. A
// success 23 hours ahead is tolerated but 25 is not. With a retry pending, the first tick is due
// at once, and later ticks go by the attempt: 1 hour ago waits, 72 hours ago, unknown or in the
// future is due. The flag also outranks missing digests, so a failed check is not repeated on
// every tick.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleDue,
    testing::Values(
        DueCase{"no digests", false, 1, 1, false, false, true},
        DueCase{"no digests, retry pending", false, 1, 1, true, false, false},
        DueCase{"never succeeded", true, std::nullopt, 1, false, false, true},
        DueCase{"never succeeded, retry pending, first tick", true, std::nullopt, 1, true, true,
                true},
        DueCase{"never succeeded, retry pending, later tick", true, std::nullopt, 1, true, false,
                false},
        DueCase{"never succeeded, retry pending 72 h old", true, std::nullopt, 72, true, false,
                true},
        DueCase{"never succeeded, retry pending, attempt unknown", true, std::nullopt, std::nullopt,
                true, false, true},
        DueCase{"never succeeded, retry pending, attempt in the future", true, std::nullopt, -2,
                true, false, true},
        DueCase{"success 71 h ago", true, 71, 71, false, true, false},
        DueCase{"success 72 h ago", true, 72, 72, false, false, true},
        DueCase{"success 25 h in the future", true, -25, 1, false, false, true},
        DueCase{"success 23 h in the future", true, -23, 1, false, true, false},
        DueCase{"retry pending, attempt 1 h ago, first tick", true, 10, 1, true, true, true},
        DueCase{"retry pending, attempt 1 h ago, later tick", true, 10, 1, true, false, false},
        DueCase{"retry pending, attempt 72 h ago", true, 100, 72, true, false, true}));

TEST_F(RulesFixture, TheDueTestReadsOutsideTheQueue) {
    // A queued action that never lets go does not hold back the due test.
    auto blocker = updater->_serial<void>([this] { return clock.sleep(24h); });
    // Runs without moving the clock, so the due test has to finish while the queue is still held;
    // the next line confirms that it was.
    EXPECT_TRUE(runTask(updater->isDue(true)));
    EXPECT_FALSE(blocker.isReady());
    advance(24h); // lets the queued action end so nothing outlives the test
    EXPECT_TRUE(blocker.isReady());
}

// ---- the schedule

class FakeTarget final : public RuleCheckTarget {
public:
    // Holds a reference to the clock, which therefore has to outlive the target.
    explicit FakeTarget(Scheduler& clock) : _clock(clock) {}

    QCoro::Task<bool> isDue(bool firstTick) override {
        // Recorded before the possible throw, so calls that fail are counted too.
        dueCalls.push_back({firstTick, ms(_clock.elapsed())});
        if (throwOnDue) {
            // Inside a coroutine the exception is stored in the task and reaches the caller when
            // it awaits the result.
            throw std::runtime_error("state unreadable");
        }
        co_return due;
    }
    QCoro::Task<RuleCheckOutcome> checkNow() override {
        checks.push_back(ms(_clock.elapsed()));
        // Makes the check take virtual time, so a test can let another tick fall into a check that
        // is still running.
        co_await _clock.sleep(checkDuration);
        co_return RuleCheckOutcome::updated;
    }

    struct DueCall {
        bool firstTick;
        std::chrono::milliseconds at;
        bool operator==(const DueCall&) const = default;
    };
    std::vector<DueCall> dueCalls;
    std::vector<std::chrono::milliseconds> checks;
    bool due = true;
    bool throwOnDue = false;
    std::chrono::milliseconds checkDuration{10ms};

private:
    Scheduler& _clock;
};

class RuleSchedule : public testing::Test {
protected:
    // Fixes the random draw and records the bound it was asked for. The times are the base delay
    // of the first tick, the range of the random extra, and the interval of the repeated ticks.
    std::shared_ptr<RuleUpdateScheduler> make(qint64 draw) {
        return std::make_shared<RuleUpdateScheduler>(target, clock, 45s, 60s, 6h,
                                                     [this, draw](qint64 bound) {
                                                         bounds.push_back(bound);
                                                         return draw;
                                                     });
    }
    // A tick still checking holds its scheduler; let it end before the clock goes away.
    void TearDown() override { clock.advance(8h); }

    // Declared before the target, which keeps a reference to it; members are destroyed in reverse
    // order, so the fixture lets go of the target first.
    VirtualScheduler clock;
    std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>(clock);
    std::vector<qint64> bounds;
};

// The repeated ticks count from the start, not from the first tick, so the random extra does not
// shift them.
TEST_F(RuleSchedule, FirstTickAfter45sPlusTheDrawThenEverySixHoursFromStart) {
    // The two ends of the range: with a bound of 60000 a draw can be at most 59999, which puts the
    // first tick at 104.999 seconds.
    for (const qint64 draw : {qint64(0), qint64(59999)}) {
        SCOPED_TRACE(draw);
        clock.advance(1h); // start somewhere other than zero
        target->dueCalls.clear();
        const auto started = ms(clock.elapsed());
        auto scheduler = make(draw);
        scheduler->start();
        const auto first = 45s + std::chrono::milliseconds(draw);
        // Stops one millisecond short to show that the tick does not come early.
        clock.advance(first - 1ms);
        EXPECT_TRUE(target->dueCalls.empty());
        clock.advance(1ms);
        // Brings the time since the start to exactly 18 hours, so the tick due at that very moment
        // is included.
        clock.advance(18h - first);
        EXPECT_EQ(target->dueCalls, (std::vector<FakeTarget::DueCall>{{true, started + first},
                                                                      {false, started + 6h},
                                                                      {false, started + 12h},
                                                                      {false, started + 18h}}));
        // Otherwise this scheduler would go on ticking into the second pass and add calls to the
        // shared target.
        scheduler->stop();
    }
    // One draw per start, with the 60-second range given in milliseconds.
    EXPECT_EQ(bounds, (std::vector<qint64>{60000, 60000}));
}

TEST_F(RuleSchedule, DefaultDrawLandsWithinTheMinute) {
    auto scheduler = std::make_shared<RuleUpdateScheduler>(target, clock);
    scheduler->start();
    clock.advance(45s - 1ms);
    EXPECT_TRUE(target->dueCalls.empty());
    // Now 104.999 seconds after the start, the latest moment the first tick can fall on, so the
    // test holds for whatever the real random source gives.
    clock.advance(60s);
    ASSERT_EQ(target->dueCalls.size(), 1u);
}

// Two ticks, at 45 seconds and 6 hours, ask and get no; the tick at 12 hours gets yes and starts
// the sole check.
TEST_F(RuleSchedule, ChecksOnlyWhenDue) {
    auto scheduler = make(0);
    target->due = false;
    scheduler->start();
    clock.advance(6h);
    EXPECT_EQ(target->dueCalls.size(), 2u);
    EXPECT_TRUE(target->checks.empty());
    target->due = true;
    clock.advance(6h);
    EXPECT_EQ(target->checks, (std::vector<std::chrono::milliseconds>{12h}));
}

TEST_F(RuleSchedule, ATickDuringARunningCheckIsSkipped) {
    auto scheduler = make(0);
    target->checkDuration = 7h; // the 45 s check still runs when the 6 h tick comes
    scheduler->start();
    clock.advance(45s);
    // A tick by hand is skipped as well while the check runs, and the clock stands still here, so
    // the answer comes at once.
    EXPECT_EQ(runTask(scheduler->tick()), RuleCheckOutcome::skipped);
    clock.advance(12h - 45s);
    // The first check ends at 7 hours and 45 seconds. The tick at 6 hours does not even ask
    // whether a check is due, and the one at 12 hours works normally again.
    EXPECT_EQ(target->dueCalls, (std::vector<FakeTarget::DueCall>{{true, 45s}, {false, 12h}}));
    EXPECT_EQ(target->checks, (std::vector<std::chrono::milliseconds>{45s, 12h}));
}

// Ticks are called directly, without start(). The clock advances by itself so that the 10 ms check
// can end.
TEST_F(RuleSchedule, TickGivesTheCheckOutcomeOrSkippedOrFailed) {
    auto scheduler = make(0);
    EXPECT_EQ(runTask(scheduler->tick(), {.autoAdvance = &clock}), RuleCheckOutcome::updated);
    target->due = false;
    EXPECT_EQ(runTask(scheduler->tick(), {.autoAdvance = &clock}), RuleCheckOutcome::skipped);
    target->throwOnDue = true;
    // An exception from the target becomes an outcome and does not escape from tick().
    EXPECT_EQ(runTask(scheduler->tick(), {.autoAdvance = &clock}), RuleCheckOutcome::failed);
    target->throwOnDue = false;
    target->due = true;
    // Shows that the failed tick did not leave the scheduler marked as busy, which would turn
    // later ticks into skipped ones.
    EXPECT_EQ(runTask(scheduler->tick(), {.autoAdvance = &clock}), RuleCheckOutcome::updated);
    // The first-tick mark goes to the first tick made, even one made by hand, and is not given
    // again.
    EXPECT_EQ(target->dueCalls.front().firstTick, true);
    EXPECT_EQ(target->dueCalls.back().firstTick, false);
}

// A stopped scheduler cannot be revived: start() arms no timer and a tick by hand is skipped.
// Scheduling again takes a new object, as RuleSync does.
TEST_F(RuleSchedule, StopIsFinal) {
    auto scheduler = make(0);
    scheduler->start();
    scheduler->stop();
    scheduler->start();
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(24h);
    EXPECT_TRUE(target->dueCalls.empty());
    EXPECT_EQ(runTask(scheduler->tick()), RuleCheckOutcome::skipped);
}

TEST_F(RuleSchedule, StartingTwiceArmsOnce) {
    auto scheduler = make(0);
    target->due = false;
    scheduler->start();
    scheduler->start();
    // One timer for the delayed first tick and one for the six-hour interval; a second arming
    // would make four.
    EXPECT_EQ(clock.pendingTimers(), 2u);
    clock.advance(45s);
    scheduler->start(); // the one-shot has fired; still nothing new
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

// ---- the sync front

class RuleSyncTest : public RulesFixture {
protected:
    // The lambdas read the fixture's members when called, so a test can change the directory or
    // version after the RuleSync was built. The draw is fixed at 0, which puts the first check at
    // exactly 45 seconds.
    RuleSyncParts parts() {
        return {.resolveDirectory = [this] { return directory; },
                .bundledVersion = [this] { return bundleVersion; },
                .bundledFiles = [this] { return kBundle.files(); },
                .manifestUri = kManifestUri,
                .userAgent = "Zavrin/9.9.9 (linux; rules)",
                .scheduler = &clock,
                .httpClientFactory =
                    [this](const std::string& agent) {
                        agents.push_back(agent);
                        return server.factory()();
                    },
                .fileSystem = fs,
                .random = [](qint64) { return qint64(0); }};
    }

    // Empty stands for a platform that offers no place for the rules.
    std::optional<QString> directory = dir;
    std::int64_t bundleVersion = 5;
    std::vector<std::string> agents;
};

TEST_F(RuleSyncTest, FirstRunSeedsTheCopyThenChecksAfter45Seconds) {
    RuleSync sync(parts());
    run(sync.start());

    EXPECT_EQ(installed(),
              expectedBytes(kBundle, RuleState{.version = 5, .hashes = kBundle.hashes()}));
    ASSERT_NE(sync.scheduler(), nullptr);
    EXPECT_EQ(run(sync.prepare()), dir);

    // Publishes the version and files that were just seeded, so the check finds nothing newer.
    server.publish(5, kBundle);
    const auto begin = clock.elapsed();
    advance(45s);
    ASSERT_EQ(server.requests.size(), 1u); // the copy is current: no download
    EXPECT_EQ(ms(server.requests[0].at - begin), 45s);
    EXPECT_EQ(agents, std::vector<std::string>{"Zavrin/9.9.9 (linux; rules)"});
    // A check that finds the rules current counts as a success and sets the time, though no rule
    // file was fetched.
    EXPECT_EQ(state().lastSuccessAt, clock.now());
    sync.stop();
}

// A missing directory is not remembered: start() leaves the object unstarted, with no scheduler or
// timer, and the directory is asked for again next time.
TEST_F(RuleSyncTest, WithoutADirectoryNothingRunsAndALaterStartTriesAgain) {
    directory.reset();
    RuleSync sync(parts());
    EXPECT_EQ(run(sync.prepare()), std::nullopt);
    run(sync.start());
    EXPECT_FALSE(sync.started());
    EXPECT_EQ(sync.scheduler(), nullptr);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    directory = dir;
    run(sync.start());
    EXPECT_TRUE(sync.started());
    EXPECT_NE(sync.scheduler(), nullptr);
    EXPECT_EQ(run(sync.prepare()), dir);
    sync.stop();
}

TEST_F(RuleSyncTest, PrepareGivesNoneWhenNothingValidCanBeInstalled) {
    // The parts are changed inside a lambda called on the spot, so the failing supplier is in
    // place before RuleSync is constructed.
    RuleSync sync([this] {
        auto p = parts();
        p.bundledFiles = []() -> RuleFiles { throw FileSystemError(ENOENT, "read", "copy"); };
        return p;
    }());
    EXPECT_EQ(run(sync.prepare()), std::nullopt);
    placeInstalled(kOldSet, 3);
    // The earlier failure is not kept. The bundle still cannot be read, but the set now installed
    // is valid, so the directory is given.
    EXPECT_EQ(run(sync.prepare()), dir);
}

TEST_F(RuleSyncTest, StopWhileSeedingMakesNoScheduler) {
    RuleSync sync(parts());
    // Gets the updater that start() will use, so that the test can occupy its queue.
    const auto updater = run(sync._get());
    ASSERT_NE(updater, nullptr);
    // Hold the queue so that the seeding of start() waits.
    auto blocker = updater->_serial<void>([this] { return clock.sleep(10s); });
    // The task runs up to its first wait and stays there, which leaves room to call stop() in the
    // middle of start().
    auto starting = sync.start();
    EXPECT_FALSE(starting.isReady());
    sync.stop();
    // Lets the clock pass the 10 seconds, after which start() resumes and has to notice the stop
    // before it makes a scheduler.
    run(std::move(starting));
    EXPECT_EQ(sync.scheduler(), nullptr);
    EXPECT_FALSE(sync.started());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // The seeding itself ran to its end.
    EXPECT_EQ(installed().geosite, kBundle.geosite);
}

TEST_F(RuleSyncTest, StartWhileStartedDoesNothingAndStopThenStartSchedulesAnew) {
    RuleSync sync(parts());
    run(sync.start());
    const auto first = sync.scheduler();
    run(sync.start());
    EXPECT_EQ(sync.scheduler(), first);
    // Still two timers, so the second start() armed nothing.
    EXPECT_EQ(clock.pendingTimers(), 2u);
    sync.stop();
    // The old scheduler is stopped as well as dropped, since a stopped one cannot be started
    // again; this is why the next start() must give a different object.
    EXPECT_TRUE(first->stopped());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    run(sync.start());
    EXPECT_NE(sync.scheduler(), nullptr);
    EXPECT_NE(sync.scheduler(), first);
    sync.stop();
}

TEST_F(RuleSyncTest, TheUpdaterGetsTheFixedSettings) {
    RuleSync sync(parts());
    const auto updater = run(sync._get());
    ASSERT_NE(updater, nullptr);
    // The updater is made once and then reused, which keeps all its work in a single queue.
    EXPECT_EQ(run(sync._get()), updater);
    EXPECT_EQ(updater->directory(), dir);
    EXPECT_EQ(updater->settings().manifestUri, kManifestUri);
    EXPECT_EQ(updater->settings().userAgent, "Zavrin/9.9.9 (linux; rules)");
    // The same 72 hours that the due table tests from both sides.
    EXPECT_EQ(updater->maxAge(), 72h);
    EXPECT_EQ(updater->settings().requestTimeout, 60s);
    EXPECT_EQ(updater->settings().replaceAttempts, 8);
}

// ---- locations and the installation copy

void setOrUnset(const char* name, const char* value) {
    if (value) {
        qputenv(name, value);
    } else {
        qunsetenv(name);
    }
}

TEST(RuleSyncLocations, RulesDirectoryFollowsXdgConfigHomeThenHome) {
    if (std::string_view(platform::kPlatformWord) != "linux") {
        GTEST_SKIP() << "XDG folders are Linux's; tests/windows/platform_paths places the rules "
                        "folder under APPDATA";
    }
    // Names the two variables this test changes, so their values can be put back for other tests.
    EnvironmentGuard guard({"XDG_CONFIG_HOME", "HOME"});
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<QString> expected;
    };
    // An empty or relative XDG_CONFIG_HOME counts as unset and leads to .config under HOME, as the
    // XDG specification asks. A trailing slash does not double up: "/cfg/" and "/cfg" give the
    // same path. With neither variable usable there is no directory.
    const std::vector<Case> cases{
        {"/cfg", "/home/u", "/cfg/Zavrin/routing"},
        {"/cfg/", nullptr, "/cfg/Zavrin/routing"},
        {"", "/home/u", "/home/u/.config/Zavrin/routing"},
        {nullptr, "/home/u", "/home/u/.config/Zavrin/routing"},
        {"relative/cfg", "/home/u", "/home/u/.config/Zavrin/routing"},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        setOrUnset("XDG_CONFIG_HOME", c.xdg);
        setOrUnset("HOME", c.home);
        EXPECT_EQ(RuleSync::_platformDir(), c.expected);
    }
}

// Unreadable, malformed or wrongly typed versions give 0 instead of an error. Since 5.0 is not an
// integer it gives 0 too, while -3 is returned as written.
TEST(RuleSyncLocations, BundledVersionIsReadLeniently) {
    struct Case {
        std::optional<QByteArray> text;
        std::int64_t version;
    };
    const std::vector<Case> cases{
        {std::nullopt, 0},
        {R"({"schema":1,"version":5,"files":{}})", 5},
        {R"({"version":-3})", -3},
        {R"({"version":"5"})", 0},
        {R"({"version":5.0})", 0},
        {R"({"version":18446744073709551615})", 0},
        {R"([5])", 0},
        {R"({"version":)", 0},
        {"", 0},
        {"\xff\xfe{", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text->toStdString() : "(none)");
        EXPECT_EQ(RuleSync::_versionFromManifestText(c.text), c.version);
    }
    // The version of a missing folder falls back to 0, but reading its files throws, so a caller
    // of the second has to handle the failure.
    EXPECT_EQ(RuleSync::bundledVersionIn("/nonexistent/folder"), 0);
    EXPECT_THROW(RuleSync::bundledFilesIn("/nonexistent/folder"), FileSystemError);
}

TEST(RuleSyncLocations, TheBuiltInstallationCopyIsWellFormed) {
    // The path comes from the build, so this test examines the files that were really put in place
    // and not a sample.
    const QString copy = QStringLiteral(ZAVRIN_TEST_RULES_COPY);
    const RuleFiles files = RuleSync::bundledFilesIn(copy);
    const auto manifestText = readBytes(copy + "/rules-manifest.json");
    ASSERT_TRUE(manifestText);
    const RuleManifest manifest = RuleManifest::parse(manifestText->toStdString());
    EXPECT_EQ(RuleSync::bundledVersionIn(copy), manifest.version);
    for (const auto name : kRuleFileNames) {
        // The lookups are not checked against end(). For the manifest that holds because parse
        // refuses one that lacks either name.
        const QByteArray& bytes = files.find(name)->second;
        const RuleFileEntry& entry = manifest.files.find(name)->second;
        EXPECT_TRUE(RuleUpdater::_isSrs(bytes));
        // Size and digest are compared with the manifest beside the files, so replacing a rule
        // file without updating its entry fails here.
        EXPECT_EQ(bytes.size(), entry.size);
        EXPECT_EQ(runTask(RuleUpdater::_digest(bytes)), entry.sha256);
    }
}

TEST(RuleSyncLocations, UserAgentNamesTheRulesAndThePlatform) {
    // The version is a global variable, so it is put back at the end to keep later tests from
    // seeing 1.2.3.
    const std::string saved = appVersion;
    appVersion = "1.2.3";
    // Called after the assignment: the text is put together from the version at the time of the
    // call.
    EXPECT_EQ(kRuleUserAgent(),
              "Zavrin/1.2.3 (" + std::string(platform::kPlatformWord) + "; rules)");
    appVersion = saved;
}

TEST(RuleSyncLocations, ForPlatformKeepsTheFirstInstanceAndItsScheduler) {
    auto scheduler = std::make_shared<zavrin::QtScheduler>();
    // Watches the scheduler without owning it, which makes it possible to see whether the instance
    // keeps it alive.
    const std::weak_ptr<zavrin::Scheduler> firstScheduler = scheduler;
    RuleSync& first = RuleSync::forPlatform("Zavrin/1.0 (linux; rules)", scheduler);
    // Gives up the test's own share, so from here on another owner has to hold the scheduler.
    scheduler.reset();
    // The agent and scheduler passed here are ignored because the instance already exists; the
    // first call in the process decides both.
    RuleSync& second =
        RuleSync::forPlatform(RuleSync::kDefaultUserAgent, std::make_shared<zavrin::QtScheduler>());
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.parts().userAgent, "Zavrin/1.0 (linux; rules)");
    ASSERT_FALSE(firstScheduler.expired()) << "the instance must keep its scheduler alive";
    // The parts hold a plain pointer, so it is valid only because the shared ownership is kept
    // elsewhere in the instance.
    EXPECT_EQ(second.parts().scheduler, firstScheduler.lock().get());
    QUrl expected = apiOrigin();
    expected.setPath("/rules/manifest.json");
    EXPECT_EQ(first.parts().manifestUri, expected);
    EXPECT_TRUE(RuleSync::installationCopyDir().endsWith("/data/app_assets/assets/routing"));
}

} // namespace
