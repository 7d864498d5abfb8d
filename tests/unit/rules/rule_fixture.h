#pragma once

#include <memory>
#include <optional>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/rule_updater.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"
#include "tests/unit/rules/rule_test_support.h"

namespace zavrin::test {

inline const RuleSet kOldSet{srsBytes(40, 'a'), srsBytes(50, 'b')};
inline const RuleSet kNewSet{srsBytes(60, 'c'), srsBytes(45, 'd')};

inline const QUrl kManifestUri{"https://rules.test/rules/manifest.json"};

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

    template <typename T> T run(QCoro::Task<T> task) {
        return runTask(std::move(task), RunOptions{.autoAdvance = &clock});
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
