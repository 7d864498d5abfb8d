/*
 * Tests the rule updater from the outside, through whole checks against the fake server, and from
 * the inside, through its install, recovery, state-writing and queue steps. A typical test places
 * an installed set, publishes another, runs a check or a single step on a virtual clock, and
 * compares the bytes on disk, the recorded state and the hidden files left over. Faults are
 * injected through the wrapped file system, and its step log shows the order, the timing and the
 * thread of the disk calls. The last tests exercise the local file system itself, on which the
 * wrapper rests.
 */
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/core/sha256.h"
#include "tests/unit/rules/rule_fixture.h"

using namespace std::chrono_literals;
using namespace zavrin;
using namespace zavrin::test;

namespace {

// Taking the array by value leaves the caller's set unchanged. XOR with a non-zero value always
// alters the byte (0x00 becomes 0x5a) while the length stays the same, so a size check cannot
// notice the damage. The array must not be empty.
QByteArray flipLastByte(QByteArray bytes) {
    bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 0x5a);
    return bytes;
}

// ---- version decisions

enum class Damage { none, deleteGeoip, corruptGeosite };

// One row of the table below: what is installed and how it is damaged, what the server offers, and
// what must be on disk and in the state afterwards. A row that expects failure needs an installed
// version, since the test then compares with the earlier state.
struct DecisionCase {
    const char* name;
    std::optional<std::int64_t> installedVersion; // none: an empty directory
    Damage damage;
    std::int64_t manifestVersion;
    const RuleSet* served;
    RuleCheckOutcome outcome;
    const RuleSet* result; // the set on disk afterwards; none: the damaged files stay as they are
    std::int64_t resultVersion;
    std::size_t requests;
    const char* failure;
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of its
// raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture also serves plain TEST_F tests, so the parameter is added in a class of its own.
class RuleVersionDecision : public RulesFixture,
                            public testing::WithParamInterface<DecisionCase> {};

TEST_P(RuleVersionDecision, DownloadsOnlyWhatTheVersionsCallFor) {
    const DecisionCase& c = GetParam();
    std::optional<RuleState> before;
    if (c.installedVersion) {
        before = placeInstalled(kOldSet, *c.installedVersion);
    }
    if (c.damage == Damage::deleteGeoip) {
        QFile::remove(dir + "/geoip-cn.srs");
    } else if (c.damage == Damage::corruptGeosite) {
        writeBytes(dir + "/geosite-cn.srs", flipLastByte(kOldSet.geosite));
    }
    // Taken after the damage, so a failed check is held to leaving even the broken files
    // untouched.
    const InstalledBytes damaged = installed();
    server.publish(c.manifestVersion, *c.served);
    // The responses here have no delay, so the clock stands still during the check and both
    // recorded times can be compared with this one exactly.
    const Instant start = clock.now();

    EXPECT_EQ(check(), c.outcome);

    // One request means that only the manifest was read; three mean the manifest and both rule
    // files.
    EXPECT_EQ(server.requests.size(), c.requests);
    EXPECT_EQ(updater->lastFailure(), c.failure);
    const RuleState after = state();
    EXPECT_EQ(after.version, c.resultVersion);
    EXPECT_EQ(after.lastAttemptAt, start);
    if (c.outcome == RuleCheckOutcome::failed) {
        EXPECT_TRUE(after.pendingRetry);
        // A failed check may change the attempt time and the retry flag, but not what the state
        // says about the installed files.
        EXPECT_EQ(after.hashes, before->hashes);
        EXPECT_EQ(after.lastSuccessAt, before->lastSuccessAt);
    } else {
        EXPECT_FALSE(after.pendingRetry);
        EXPECT_EQ(after.hashes, c.result->hashes());
        EXPECT_EQ(after.lastSuccessAt, start);
    }
    // The files are compared apart from the state, so a state that claims success cannot hide
    // wrong bytes.
    const InstalledBytes now = installed();
    if (c.result) {
        EXPECT_EQ(now.geosite, c.result->geosite);
        EXPECT_EQ(now.geoip, c.result->geoip);
    } else {
        EXPECT_EQ(now.geosite, damaged.geosite);
        EXPECT_EQ(now.geoip, damaged.geoip);
    }
    EXPECT_EQ(leftovers(), QStringList());
}

// The version alone does not decide. With version 3 on both sides, a missing file or other digests
// in the manifest still lead to a full download of both files. With 5 installed and 3 offered,
// intact files count as up to date, and a damaged file makes the check fail rather than fall back
// to the older set.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleVersionDecision,
    testing::Values(DecisionCase{"empty directory", std::nullopt, Damage::none, 3, &kNewSet,
                                 RuleCheckOutcome::updated, &kNewSet, 3, 3, ""},
                    DecisionCase{"same version, files intact", 3, Damage::none, 3, &kOldSet,
                                 RuleCheckOutcome::upToDate, &kOldSet, 3, 1, ""},
                    DecisionCase{"same version, one file deleted", 3, Damage::deleteGeoip, 3,
                                 &kOldSet, RuleCheckOutcome::updated, &kOldSet, 3, 3, ""},
                    DecisionCase{"same version, other digests", 3, Damage::none, 3, &kNewSet,
                                 RuleCheckOutcome::updated, &kNewSet, 3, 3, ""},
                    DecisionCase{"newer manifest", 3, Damage::none, 4, &kNewSet,
                                 RuleCheckOutcome::updated, &kNewSet, 4, 3, ""},
                    DecisionCase{"older manifest, files intact", 5, Damage::none, 3, &kNewSet,
                                 RuleCheckOutcome::upToDate, &kOldSet, 5, 1, ""},
                    DecisionCase{"older manifest, one file damaged", 5, Damage::corruptGeosite, 3,
                                 &kNewSet, RuleCheckOutcome::failed, nullptr, 5, 1,
                                 "stale manifest"}));

TEST_F(RulesFixture, UpdateRecordsTheManifestStateExactly) {
    // Starts with a pending retry, to show that a successful check clears it.
    placeInstalled(kOldSet, 3, /*pendingRetry=*/true);
    server.publish(4, kNewSet);
    const Instant start = clock.now();
    ASSERT_EQ(check(), RuleCheckOutcome::updated);
    const RuleState expected{.version = 4,
                             .hashes = kNewSet.hashes(),
                             .lastSuccessAt = start,
                             .lastAttemptAt = start,
                             .pendingRetry = false};
    // Compares the state file byte for byte, so its text form is covered as well as its values.
    EXPECT_EQ(installed(), expectedBytes(kNewSet, expected));
}

TEST_F(RulesFixture, RequestsUseTheLimitsTheTimeoutAndOneClientPerCheck) {
    server.publish(2, kNewSet);
    ASSERT_EQ(check(), RuleCheckOutcome::updated);
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(server.requests[0].url, kManifestUri);
    // The manifest's size is not known in advance, so it gets a fixed limit. The limit of each
    // rule file is the size that the manifest gives for it.
    EXPECT_EQ(server.requests[0].limit, 65536);
    EXPECT_EQ(server.requests[1].url, QUrl("https://rules.test/rules/geosite-cn.srs"));
    EXPECT_EQ(server.requests[1].limit, kNewSet.geosite.size());
    EXPECT_EQ(server.requests[2].url, QUrl("https://rules.test/rules/geoip-cn.srs"));
    EXPECT_EQ(server.requests[2].limit, kNewSet.geoip.size());
    for (const auto& request : server.requests) {
        EXPECT_EQ(request.timeout, 60s);
    }
    EXPECT_EQ(server.clientsMade, 1);
    // The client is closed by the time the check returns, not when the updater goes away.
    EXPECT_EQ(server.clientsClosed, 1);

    // A check that fails at its first request has to close its client too.
    server.set("/rules/manifest.json", {.status = 500});
    ASSERT_EQ(check(), RuleCheckOutcome::failed);
    EXPECT_EQ(server.clientsMade, 2);
    EXPECT_EQ(server.clientsClosed, 2);
}

TEST_F(RulesFixture, EntryNamesResolveAgainstTheManifestFolder) {
    // The port and the folder must carry over to the rule files, while the query must not. The
    // fake server matches paths only, so the set is published under /v2/sets.
    updater = makeUpdater(QUrl("https://rules.test:8443/v2/sets/manifest.json?x=1"));
    server.publish(2, kNewSet, "/v2/sets");
    ASSERT_EQ(check(), RuleCheckOutcome::updated);
    EXPECT_EQ(server.requests[1].url, QUrl("https://rules.test:8443/v2/sets/geosite-cn.srs"));
}

// ---- failures

struct FailureCase {
    const char* name;
    // Runs after a complete version 4 has been published, so a case overrides just the response it
    // wants to spoil.
    std::function<void(FakeRuleServer&)> serve;
    const char* failure; // a prefix of the failure's text
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleCheckFailure : public RulesFixture, public testing::WithParamInterface<FailureCase> {};

TEST_P(RuleCheckFailure, KeepsTheInstalledSetAndRecordsAPendingRetry) {
    const RuleState before = placeInstalled(kOldSet, 3);
    server.publish(4, kNewSet);
    GetParam().serve(server);
    const Instant start = clock.now();

    EXPECT_EQ(check(), RuleCheckOutcome::failed);

    // A search from the end that may only match at position 0 is a test for a prefix. Parser
    // messages go on with details that the cases leave out.
    EXPECT_EQ(updater->lastFailure().rfind(GetParam().failure, 0), 0u) << updater->lastFailure();
    // The attempt time is that of the check's start: in the case of the slow manifest the request
    // takes 60 s, yet the state must hold the earlier time.
    EXPECT_EQ(installed(), expectedBytes(kOldSet, before.copyWith({.pendingRetry = true,
                                                                   .lastAttemptAt = start})));
    EXPECT_EQ(leftovers(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleCheckFailure,
    testing::Values(
        FailureCase{"manifest redirect",
                    [](FakeRuleServer& s) { s.set("/rules/manifest.json", {.status = 302}); },
                    "status 302"},
        FailureCase{"manifest unavailable",
                    [](FakeRuleServer& s) { s.set("/rules/manifest.json", {.status = 503}); },
                    "status 503"},
        FailureCase{"manifest above 64 KiB",
                    [](FakeRuleServer& s) {
                        // One byte above the limit of 65536, so the client refuses it before
                        // anything is parsed.
                        s.set("/rules/manifest.json", {.body = QByteArray(65537, ' ')});
                    },
                    "too large"},
        FailureCase{"manifest not JSON",
                    [](FakeRuleServer& s) { s.set("/rules/manifest.json", {.body = "<html>"}); },
                    "[json.exception.parse_error"},
        FailureCase{"manifest not UTF-8",
                    [](FakeRuleServer& s) {
                        // The byte 0xc3 opens a two-byte sequence, but 0x28 cannot continue one.
                        // Apart from that the text is well-formed JSON.
                        s.set("/rules/manifest.json", {.body = "{\"schema\":\"\xc3\x28\"}"});
                    },
                    "[json.exception.parse_error"},
        FailureCase{"manifest of another schema",
                    [](FakeRuleServer& s) {
                        // The text begins with {"schema":1, where the brace is index 0, the quoted
                        // key takes 1 to 8 and the colon 9. Index 10 is therefore the digit, and
                        // the rest of the manifest stays valid.
                        s.set("/rules/manifest.json",
                              {.body = QByteArray::fromStdString(
                                   manifestFor(4, kNewSet).replace(10, 1, "2"))});
                    },
                    "manifest"},
        FailureCase{"manifest too slow",
                    [](FakeRuleServer& s) {
                        // One second over the 60 s that each request is allowed. The manifest
                        // itself is good, so only the delay can cause the failure.
                        s.set("/rules/manifest.json",
                              {.body = QByteArray::fromStdString(manifestFor(4, kNewSet)),
                               .delay = 61s});
                    },
                    "timed out"},
        FailureCase{
            "rule file one byte too long",
            [](FakeRuleServer& s) { s.set("/rules/geoip-cn.srs", {.body = kNewSet.geoip + "x"}); },
            "too large"},
        FailureCase{"rule file one byte short",
                    [](FakeRuleServer& s) {
                        // A short body is within the client's limit, so it has to be caught when
                        // the download is compared with the manifest.
                        s.set("/rules/geoip-cn.srs", {.body = kNewSet.geoip.chopped(1)});
                    },
                    "verify"},
        FailureCase{"rule file with another digest",
                    [](FakeRuleServer& s) {
                        // Size and magic are right here, which leaves the digest as the only
                        // difference.
                        s.set("/rules/geosite-cn.srs", {.body = flipLastByte(kNewSet.geosite)});
                    },
                    "verify"},
        FailureCase{"rule file without the magic",
                    [](FakeRuleServer& s) {
                        // Size and digest match the manifest; only the magic is wrong.
                        RuleSet set = kNewSet;
                        set.geoip[0] = 'X';
                        // Publishing again rebuilds the manifest from the altered set, which is
                        // why its size and digest agree with the bad file.
                        s.publish(4, set);
                    },
                    "verify"},
        FailureCase{"rule file missing",
                    [](FakeRuleServer& s) { s.set("/rules/geoip-cn.srs", {.status = 404}); },
                    "status 404"},
        FailureCase{"rule file transport error",
                    [](FakeRuleServer& s) {
                        // The status keeps its default of 200, but the fake client reports a
                        // transport error before it looks at the status.
                        s.set("/rules/geosite-cn.srs", {.error = "connection refused"});
                    },
                    "connection refused"}));

TEST_F(RulesFixture, ManifestOfExactly64KiBIsRead) {
    std::string text = manifestFor(2, kNewSet);
    // JSON allows white space after the value, so padding brings the text to exactly 65536 bytes
    // without changing its meaning. One byte more is the "too large" case above.
    text.append(65536 - text.size(), ' ');
    server.publish(2, kNewSet);
    // Has to follow publish(), which sets a manifest of its own at the same path.
    server.set("/rules/manifest.json", {.body = QByteArray::fromStdString(text)});
    EXPECT_EQ(check(), RuleCheckOutcome::updated);
}

TEST_F(RulesFixture, FirstFailureWithNothingInstalledRecordsOnlyTheAttempt) {
    server.set("/rules/manifest.json", {.status = 500});
    const Instant start = clock.now();
    EXPECT_EQ(check(), RuleCheckOutcome::failed);
    // The version, the digests and the time of the last success keep their defaults, so a failed
    // first check does not look like an installed set.
    EXPECT_EQ(state(), (RuleState{.lastAttemptAt = start, .pendingRetry = true}));
    EXPECT_EQ(installed().geosite, std::nullopt);
}

struct AddressCase {
    const char* address;
    bool fetched;
};

class RuleManifestAddress : public RulesFixture, public testing::WithParamInterface<AddressCase> {};

TEST_P(RuleManifestAddress, PlainHttpOnlyToLoopback) {
    updater = makeUpdater(QUrl(GetParam().address));
    // The fake server ignores the host, so an address that got through by mistake would find a
    // complete set and the test would notice.
    server.publish(2, kNewSet);
    const RuleCheckOutcome outcome = check();
    if (GetParam().fetched) {
        EXPECT_EQ(outcome, RuleCheckOutcome::updated);
        EXPECT_EQ(server.requests.size(), 3u);
    } else {
        EXPECT_EQ(outcome, RuleCheckOutcome::failed);
        EXPECT_EQ(updater->lastFailure(), "https only");
        // The refusal has to come before any request leaves, not after the manifest has been
        // fetched.
        EXPECT_TRUE(server.requests.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleManifestAddress,
    testing::Values(AddressCase{"https://rules.test/rules/manifest.json", true},
                    AddressCase{"http://localhost:8080/rules/manifest.json", true},
                    AddressCase{"http://127.0.0.1/rules/manifest.json", true},
                    AddressCase{"http://rules.test/rules/manifest.json", false},
                    AddressCase{"http://127.0.0.2/rules/manifest.json", false},
                    AddressCase{"http://localhost.rules.test/rules/manifest.json", false},
                    AddressCase{"ftp://localhost/rules/manifest.json", false}));

// ---- shared checks

TEST_F(RulesFixture, TwoQuickChecksShareOneManifestRequest) {
    server.publish(2, kNewSet);
    // The delay keeps the first check suspended while the second is started. Without it the first
    // would finish inside its own call and there would be nothing to share.
    server.set("/rules/manifest.json",
               {.body = QByteArray::fromStdString(manifestFor(2, kNewSet)), .delay = 1s});
    // The updater is a parameter because a coroutine copies its parameters into its frame, whereas
    // captures stay in the lambda object.
    auto both = [](std::shared_ptr<RuleUpdater> u)
        -> QCoro::Task<std::pair<RuleCheckOutcome, RuleCheckOutcome>> {
        // Both checks are started before either is awaited, so that they overlap.
        auto first = u->checkNow();
        auto second = u->checkNow();
        const auto a = co_await std::move(first);
        const auto b = co_await std::move(second);
        co_return std::pair{a, b};
    };
    const auto [a, b] = run(both(updater));
    EXPECT_EQ(a, RuleCheckOutcome::updated);
    EXPECT_EQ(b, RuleCheckOutcome::updated);
    // A shared check makes three requests for both callers; two separate ones would make more.
    EXPECT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(server.clientsMade, 1);

    // Once it has finished, the next call starts a check of its own.
    EXPECT_EQ(check(), RuleCheckOutcome::upToDate);
    // The files are now current, so the second round adds only its manifest request: 3 + 1 = 4.
    EXPECT_EQ(server.requests.size(), 4u);
}

TEST_F(RulesFixture, ACheckThatFinishesAtOnceIsNotRememberedAsRunning) {
    // The check is over before checkNow() returns. If it were still noted as running, the next
    // call would be handed this old failure instead of fetching the new set.
    server.set("/rules/manifest.json", {.status = 500}); // no suspension anywhere
    EXPECT_EQ(check(), RuleCheckOutcome::failed);
    server.publish(2, kNewSet);
    EXPECT_EQ(check(), RuleCheckOutcome::updated);
    // One request from the failed check and three from the successful one.
    EXPECT_EQ(server.requests.size(), 4u);
}

// ---- install, recovery and atomic writes

TEST_F(RulesFixture, FailureWhileWritingTheSecondRuleFileRollsBack) {
    const RuleState before = placeInstalled(kOldSet, 3);
    std::size_t writes = 0;
    fs->beforeStep = [&](const FaultyFileSystem::Step& step) {
        // The count goes up only for writes to the temporary file of geoip-cn.srs, because the
        // earlier conditions short-circuit. Only the first such write fails, so the rollback can
        // write the same file if it needs to.
        if (step.op == "write" && step.path.startsWith(".geoip-cn.srs.") && ++writes == 1) {
            throw FileSystemError(ENOSPC, "write", step.path);
        }
    };
    // Calls the install step directly, so the error reaches the test instead of being turned into
    // a failed outcome.
    EXPECT_THROW(run(updater->_install(kNewSet.files(), before.copyWith({.version = 4}))),
                 FileSystemError);
    // geosite-cn.srs comes first in the set, so the rollback has to cover more than the file that
    // failed, and the state file must still say version 3.
    EXPECT_EQ(installed(), expectedBytes(kOldSet, before));
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RulesFixture, CheckRestoresAnInterruptedInstallFirst) {
    // Marker, a backup of geosite-cn.srs only: the install had created geoip-cn.srs.
    placeInstalled(kNewSet, 4);
    writeBytes(dir + "/.rules-rollback", "\x01");
    writeBytes(dir + "/.previous-geosite-cn.srs", kOldSet.geosite);
    writeBytes(dir + "/.previous-rules-state.json",
               QByteArray::fromStdString(RuleState{.version = 3}.toText()));
    // With no manifest to be had, the check itself installs nothing, and what is on disk
    // afterwards comes from the recovery.
    server.set("/rules/manifest.json", {.status = 503});
    const Instant start = clock.now();

    EXPECT_EQ(check(), RuleCheckOutcome::failed);

    EXPECT_EQ(installed().geosite, kOldSet.geosite);
    // A file without a backup did not exist before the install, so recovery deletes it rather than
    // keeping the new one.
    EXPECT_EQ(installed().geoip, std::nullopt);
    // The state comes from the backup, version 3, and the failed attempt is then recorded on top
    // of it.
    EXPECT_EQ(state(), (RuleState{.version = 3, .lastAttemptAt = start, .pendingRetry = true}));
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RulesFixture, RecoveryLeavesFilesThatAlreadyMatchTheirBackups) {
    const RuleState old = placeInstalled(kOldSet, 3);
    writeBytes(dir + "/.rules-rollback", "\x01");
    writeBytes(dir + "/.previous-geosite-cn.srs", kOldSet.geosite);
    writeBytes(dir + "/.previous-geoip-cn.srs", kOldSet.geoip);
    writeBytes(dir + "/.previous-rules-state.json", QByteArray::fromStdString(old.toText()));
    // Same length as the backup, other bytes: only the digest tells them apart.
    writeBytes(dir + "/geoip-cn.srs", flipLastByte(kOldSet.geoip));

    // Limits the log to what the recovery does from here on.
    const std::size_t from = fs->steps.size();
    run(updater->_recover());

    EXPECT_EQ(installed(), expectedBytes(kOldSet, old));
    EXPECT_EQ(leftovers(), QStringList());
    std::vector<std::string> renamed;
    for (const auto& name : fs->stepNames(from)) {
        if (name.rfind("rename ", 0) == 0) {
            renamed.push_back(name);
        }
    }
    // Just the one file that differs is put back. The rule file and the state that already match
    // are not renamed over.
    EXPECT_EQ(renamed, std::vector<std::string>{"rename geoip-cn.srs"});
}

TEST_F(RulesFixture, StaleBackupsWithoutAMarkerAreSwept) {
    placeInstalled(kOldSet, 3);
    writeBytes(dir + "/.previous-geoip-cn.srs", "partial");
    // With no marker there is no interrupted install, so the backup must be deleted and not
    // restored: its bytes are incomplete, and the live file is good.
    run(updater->_recover());
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_EQ(installed().geoip, kOldSet.geoip);
}

TEST_F(RulesFixture, RenameRetriesAfter150_300And450Milliseconds) {
    std::vector<std::chrono::nanoseconds> attempts;
    fs->beforeStep = [&](const FaultyFileSystem::Step& step) {
        if (step.op == "rename") {
            // The hook runs before the injected fault is thrown, so failed attempts are timed as
            // well.
            attempts.push_back(clock.elapsed());
        }
    };
    // Three failures and one success make four attempts. The wait grows by 150 ms each time.
    fs->failMatching("rename", "rules-state.json", 3, EBUSY);
    const auto begin = clock.elapsed();
    run(updater->_writeState(RuleState{.version = 9}));
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_EQ(attempts[0] - begin, 0ms);
    EXPECT_EQ(attempts[1] - attempts[0], 150ms);
    EXPECT_EQ(attempts[2] - attempts[1], 300ms);
    EXPECT_EQ(attempts[3] - attempts[2], 450ms);
    EXPECT_EQ(state().version, 9);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RulesFixture, RenameGivesUpAfterEightAttemptsAndCleansUp) {
    placeInstalled(kOldSet, 3);
    const InstalledBytes before = installed();
    // Exactly as many failures as there are attempts; with seven, the last attempt would succeed.
    fs->failMatching("rename", "rules-state.json", 8, EBUSY);
    const auto begin = clock.elapsed();
    EXPECT_THROW(run(updater->_writeState(RuleState{.version = 9})), FileSystemError);
    // Eight attempts have seven waits between them: 150 * (1 + 2 + ... + 7) = 150 * 28 = 4200 ms.
    // Nothing is waited after the last one.
    EXPECT_EQ(clock.elapsed() - begin, 4200ms);
    EXPECT_EQ(installed(), before);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(RulesFixture, RenameErrorsOtherThanFileSystemErrorsAreNotRetried) {
    int attempts = 0;
    fs->beforeStep = [&](const FaultyFileSystem::Step& step) {
        if (step.op == "rename") {
            ++attempts;
            // Thrown from the hook because the injected faults are always FileSystemError. Only
            // that type may lead to another attempt.
            throw std::logic_error("not a file-system error");
        }
    };
    EXPECT_THROW(run(updater->_writeState(RuleState{})), std::logic_error);
    EXPECT_EQ(attempts, 1);
}

TEST_F(RulesFixture, AtomicWritesUseRandomHiddenTemporaryNamesAndFlushTheFolder) {
    run(updater->_writeState(RuleState{.version = 1}));
    run(updater->_writeState(RuleState{.version = 2}));
    std::vector<QString> temps;
    for (const auto& step : fs->steps) {
        if (step.op == "open") {
            temps.push_back(step.path);
        }
    }
    ASSERT_EQ(temps.size(), 2u);
    // The leading dot is what makes leftovers() able to find such a file, and the random part
    // keeps two writes from sharing a name.
    const QRegularExpression pattern("^\\.rules-state\\.json\\.[0-9a-f]{1,8}\\.tmp$");
    EXPECT_TRUE(pattern.match(temps[0]).hasMatch()) << temps[0].toStdString();
    EXPECT_TRUE(pattern.match(temps[1]).hasMatch()) << temps[1].toStdString();
    EXPECT_NE(temps[0], temps[1]);
    // write, flush, close, rename, then the folder is flushed so the rename survives power loss.
    std::vector<std::string> ops;
    for (const auto& step : fs->steps) {
        ops.push_back(step.op);
    }
    const std::vector<std::string> oneWrite{"mkdir", "open",   "write",         "sync",
                                            "close", "rename", "syncDirectory", "exists"};
    // Compares the first of the two writes only. The flushes appear in the log although the
    // wrapper does not carry them out by default.
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 8), oneWrite);
}

TEST_F(RulesFixture, FailedWriteStepsLeaveNoTemporaryFile) {
    for (const char* op : {"write", "sync", "close", "rename"}) {
        SCOPED_TRACE(op);
        placeInstalled(kOldSet, 3);
        const InstalledBytes before = installed();
        // A rule that was not used up in the previous round would otherwise disturb this one.
        fs->clearFaults();
        // A rename is tried again after a failure, so all eight attempts have to fail; for the
        // other steps one failure ends the write. The empty name matches the temporary file, whose
        // name is not known beforehand.
        fs->failMatching(op, "", op == std::string("rename") ? 8 : 1);
        EXPECT_THROW(run(updater->_writeState(RuleState{.version = 9})), FileSystemError);
        EXPECT_EQ(installed(), before);
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(RulesFixture, StepsThatWaitForTheDiskRunOffTheEventLoop) {
    const RuleState old = placeInstalled(kLargeOldSet, 3);
    const RuleState next{.version = 4, .hashes = kLargeNewSet.hashes()};
    // Counts the steps from a given index by operation and by thread, the event loop first and
    // other threads second.
    const auto offLoopOps = [&](std::size_t from) {
        std::map<std::string, std::pair<int, int>> seen; // op -> (on the loop, off it)
        for (std::size_t i = from; i < fs->steps.size(); ++i) {
            // The binding refers to the pair inside the map, so the increment below changes the
            // stored count.
            auto& [on, off] = seen[fs->steps[i].op];
            ++(fs->steps[i].offLoop ? off : on);
        }
        return seen;
    };
    using Seen = std::map<std::string, std::pair<int, int>>;

    std::size_t from = fs->steps.size();
    run(updater->_install(kLargeNewSet.files(), next));
    EXPECT_EQ(installed(), expectedBytes(kLargeNewSet, next));
    const Seen install = offLoopOps(from);
    // Everything that writes, flushes, renames or deletes; only looking stays on the loop.
    for (const char* op :
         {"copy", "open", "write", "sync", "close", "rename", "syncDirectory", "remove"}) {
        // Checked first so that an operation that never ran cannot pass as one that stayed off the
        // loop, and so that at() finds its entry.
        ASSERT_TRUE(install.count(op)) << op;
        EXPECT_EQ(install.at(op).first, 0) << op;
    }
    for (const char* op : {"exists", "mkdir"}) {
        EXPECT_EQ(install.at(op).second, 0) << op;
    }

    // Large files are read and hashed off the loop; the small state file is read on it.
    from = fs->steps.size();
    EXPECT_TRUE(run(updater->_valid(next.hashes)));
    EXPECT_EQ(state(), next);
    // The single read on the loop is the state file's; the two off it are the two rule files that
    // _valid() hashes.
    EXPECT_EQ(offLoopOps(from).at("read"), std::make_pair(1, 2));

    // A recovery reads the large backups off the loop too.
    writeBytes(dir + "/.rules-rollback", "\x01");
    writeBytes(dir + "/.previous-geosite-cn.srs", kLargeOldSet.geosite);
    writeBytes(dir + "/.previous-geoip-cn.srs", kLargeOldSet.geoip);
    writeBytes(dir + "/.previous-rules-state.json", QByteArray::fromStdString(old.toText()));
    from = fs->steps.size();
    run(updater->_recover());
    EXPECT_EQ(installed(), expectedBytes(kLargeOldSet, old));
    EXPECT_EQ(offLoopOps(from).at("read").second, 2); // the two rule files' backups
}

TEST_F(RulesFixture, AnInstallOnAWorkerOutlivesItsOwnerLettingGo) {
    placeInstalled(kLargeOldSet, 3);
    const RuleState next{.version = 4, .hashes = kLargeNewSet.hashes()};
    // Watches the updater without keeping it alive, to see when the last owner lets go.
    const std::weak_ptr<RuleUpdater> watched = updater;
    HeldWorkers workers;
    // The install begins at once and runs up to its first wait for a worker, which is held back
    // here.
    auto installing = updater->_install(kLargeNewSet.files(), next);
    ASSERT_FALSE(installing.isReady()); // the first backup waits for the worker
    updater.reset();
    // The suspended install holds a reference of its own. Without one, resuming it would touch a
    // destroyed updater.
    EXPECT_FALSE(watched.expired());
    workers.release();
    run(std::move(installing));
    // The reference goes away with the install, so the updater does not keep itself alive for
    // good.
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(installed(), expectedBytes(kLargeNewSet, next));
    EXPECT_EQ(leftovers(), QStringList());
}

// ---- validity, digests, state

TEST_F(RulesFixture, LooksLikeSrsChecksPresenceSizeAndMagic) {
    struct Case {
        const char* name;
        std::optional<QByteArray> bytes;
        std::int64_t sparseSize; // > 0: a file of this size beginning with the magic
        bool expected;
    };
    // The accepted range is 16 bytes to 16 MiB, both ends included, and the rows stand on either
    // side of each end. The magic is compared with regard to case.
    const std::vector<Case> cases{
        {"missing", std::nullopt, 0, false},
        {"15 bytes", srsBytes(15, 'x'), 0, false},
        {"16 bytes", srsBytes(16, 'x'), 0, true},
        {"wrong magic", "SRX" + srsBytes(20, 'x').mid(3), 0, false},
        {"lower-case magic", "srs" + srsBytes(20, 'x').mid(3), 0, false},
        {"16 MiB", std::nullopt, 16 * 1024 * 1024, true},
        {"16 MiB + 1", std::nullopt, 16 * 1024 * 1024 + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir + "/probe.srs";
        // Otherwise the file of the previous row would still be there for a row that expects none.
        QFile::remove(path);
        if (c.bytes) {
            writeBytes(path, *c.bytes);
        } else if (c.sparseSize > 0) {
            writeBytes(path, "SRS");
            QFile file(path);
            // Growing the file by resize() avoids building 16 MiB in memory. The added part does
            // not matter, as only size and magic are looked at.
            ASSERT_TRUE(file.resize(c.sparseSize));
        }
        EXPECT_EQ(updater->_looksLikeSrs(path), c.expected);
    }
    // A folder whose name ends like a rule file exists but must not pass for one.
    QDir().mkpath(dir + "/folder.srs");
    EXPECT_FALSE(updater->_looksLikeSrs(dir + "/folder.srs"));
}

TEST(RuleUpdaterStatic, IsSrsNeedsSixteenBytesAndTheMagicButNoUpperBound) {
    EXPECT_FALSE(RuleUpdater::_isSrs(QByteArray()));
    EXPECT_FALSE(RuleUpdater::_isSrs(srsBytes(15, 'a')));
    EXPECT_TRUE(RuleUpdater::_isSrs(srsBytes(16, 'a')));
    // Long enough, but its first three bytes are "SSS", so length alone does not suffice.
    EXPECT_FALSE(RuleUpdater::_isSrs(QByteArray(16, 'S')));
    // The upper limit belongs to the check of a file on disk, not to this one on bytes already in
    // memory.
    EXPECT_TRUE(RuleUpdater::_isSrs(srsBytes(16 * 1024 * 1024 + 10, 'a')));
}

TEST(RuleUpdaterStatic, LargeBuffersAreHashedOffTheEventLoop) {
    // The two sizes sit on either side of the threshold: 65535 bytes are hashed on the loop, 65536
    // on a worker.
    const QByteArray small = srsBytes(65535, 's');
    const QByteArray large = srsBytes(65536, 'l');
    HeldWorkers workers;
    auto smallDigest = RuleUpdater::_digest(small);
    // Ready although the workers are held, which proves that the small buffer did not need one.
    EXPECT_TRUE(smallDigest.isReady());
    auto largeDigest = RuleUpdater::_digest(large);
    EXPECT_FALSE(largeDigest.isReady()); // waits for a worker
    // Has to come before the tasks are run, because the large digest cannot finish while its
    // worker is held.
    workers.release();
    EXPECT_EQ(runTask(std::move(smallDigest)), sha256Hex(small.constData(), 65535));
    EXPECT_EQ(runTask(std::move(largeDigest)), sha256Hex(large.constData(), 65536));
}

TEST_F(RulesFixture, ValidNeedsRecordedDigestsAndMatchingFiles) {
    placeInstalled(kOldSet, 3);
    // With no recorded digests there is nothing to vouch for the files, so even an intact set is
    // not valid.
    EXPECT_FALSE(run(updater->_valid({})));
    EXPECT_TRUE(run(updater->_valid(kOldSet.hashes())));
    EXPECT_FALSE(run(updater->_valid(kNewSet.hashes())));
    // A digest for one name only checks that one; the other still has to look like a rule file.
    EXPECT_TRUE(run(updater->_valid({{"geoip-cn.srs", kOldSet.hashes().at("geoip-cn.srs")}})));
    // The text is 22 bytes long, so it passes the minimum of 16 and is rejected for its missing
    // magic.
    writeBytes(dir + "/geosite-cn.srs", "not a rule file at all");
    EXPECT_FALSE(run(updater->_valid({{"geoip-cn.srs", kOldSet.hashes().at("geoip-cn.srs")}})));
}

TEST_F(RulesFixture, UnusableStateFilesReadAsTheDefault) {
    // Covers text that is not JSON, JSON whose top level is not an object, a byte that cannot
    // occur in UTF-8, and an empty file. Each must read as the default state instead of throwing.
    for (const QByteArray& text :
         {QByteArray("not json"), QByteArray("[1,2]"), QByteArray("\"text\""),
          QByteArray("{\"version\":\xff}"), QByteArray()}) {
        writeBytes(dir + "/rules-state.json", text);
        EXPECT_EQ(state(), RuleState{}) << text.toStdString();
    }
    QFile::remove(dir + "/rules-state.json");
    EXPECT_EQ(state(), RuleState{});
    // Fields that the file leaves out take their defaults, while those present are kept.
    writeBytes(dir + "/rules-state.json", R"({"version":4,"pendingRetry":true})");
    EXPECT_EQ(state(), (RuleState{.version = 4, .pendingRetry = true}));
}

// ---- the serial queue

TEST_F(RulesFixture, SerialActionsRunInOrderAndAFailureDoesNotBlockTheQueue) {
    std::vector<std::string> log;
    auto slow = [&]() -> QCoro::Task<int> {
        log.push_back("slow starts");
        // Leaves the loop free for five virtual seconds, in which a queue that did not wait would
        // let the other actions overtake this one.
        co_await clock.sleep(5s);
        log.push_back("slow ends");
        co_return 1;
    };
    auto failing = [&]() -> QCoro::Task<int> {
        log.push_back("failing");
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. The exception is then stored in the
        // task instead of escaping from the call itself.
        co_return 0;
    };
    auto last = [&]() -> QCoro::Task<int> {
        log.push_back("last");
        co_return 3;
    };
    auto all = [&]() -> QCoro::Task<std::vector<std::string>> {
        // All three are queued before the first is awaited, so their order comes from the queue
        // and not from the awaits.
        auto a = updater->_serial<int>(slow);
        auto b = updater->_serial<int>(failing);
        auto c = updater->_serial<int>(last);
        std::vector<std::string> results;
        results.push_back(std::to_string(co_await std::move(a)));
        try {
            // The failure reaches only the caller that awaits this action; the one queued behind
            // it still returns its 3.
            co_await std::move(b);
        } catch (const std::runtime_error& error) {
            results.push_back(error.what());
        }
        results.push_back(std::to_string(co_await std::move(c)));
        co_return results;
    };
    EXPECT_EQ(run(all()), (std::vector<std::string>{"1", "boom", "3"}));
    EXPECT_EQ(log, (std::vector<std::string>{"slow starts", "slow ends", "failing", "last"}));
}

} // namespace

namespace {

TEST_F(RulesFixture, ACheckWithoutAnHttpClientFails) {
    // Built by hand because this test needs a factory that returns no client. The check must
    // report that as an ordinary failure and still record the pending retry.
    updater = RuleUpdater::create(
        {.directory = dir, .manifestUri = kManifestUri}, clock,
        [] { return std::unique_ptr<RuleDownloader>(); }, fs);
    EXPECT_EQ(check(), RuleCheckOutcome::failed);
    EXPECT_EQ(updater->lastFailure(), "no HTTP client");
    EXPECT_TRUE(state().pendingRetry);
}

TEST(LocalRuleFileSystem, ReportsFileSystemErrorsWithTheirCode) {
    QTemporaryDir temp;
    const QString root = temp.path();
    auto fs = makeLocalRuleFileSystem();
    writeBytes(root + "/file", "12345");

    EXPECT_TRUE(fs->exists(root + "/file"));
    EXPECT_FALSE(fs->exists(root + "/missing"));
    // Asking for a path below a plain file answers false and does not throw.
    EXPECT_FALSE(fs->exists(root + "/file/below")); // a file is in the way
    EXPECT_EQ(fs->size(root + "/file"), 5);
    EXPECT_EQ(fs->readPrefix(root + "/file", 3), "123");
    // Asking for more than the file holds gives what there is, without padding or an error.
    EXPECT_EQ(fs->readPrefix(root + "/file", 30), "12345");

    // Returns the error number of the exception, or 0 when nothing was thrown, so a call that
    // wrongly succeeds fails the comparison too.
    const auto code = [](auto&& call) {
        try {
            call();
        } catch (const FileSystemError& error) {
            return error.code().value();
        }
        return 0;
    };
    EXPECT_EQ(code([&] { fs->remove(root + "/missing"); }), ENOENT);
    EXPECT_EQ(code([&] { fs->read(root + "/missing"); }), ENOENT);
    // A plain file in the middle of the path cannot be turned into a folder, and the code has to
    // say so.
    EXPECT_EQ(code([&] { fs->createDirectories(root + "/file/sub"); }), ENOTDIR);
    EXPECT_EQ(code([&] { fs->rename(root + "/missing", root + "/other"); }), ENOENT);

    fs->createDirectories(root + "/a/b/c");
    fs->copy(root + "/file", root + "/a/b/c/copy");
    EXPECT_EQ(readBytes(root + "/a/b/c/copy"), "12345");
    auto handle = fs->openForWrite(root + "/a/new");
    handle->write("abc");
    handle->sync();
    handle->close();
    // The destination already exists with the bytes "12345", so this also shows that a rename
    // replaces it.
    fs->rename(root + "/a/new", root + "/a/b/c/copy");
    // Has no visible result; the test only requires that it does not throw.
    fs->syncDirectory(root + "/a/b/c");
    EXPECT_EQ(readBytes(root + "/a/b/c/copy"), "abc");
    EXPECT_FALSE(fs->exists(root + "/a/new"));
}

TEST(LocalRuleFileSystem, LinksGiveASecondNameAndCopiesMakeANewFile) {
    QTemporaryDir temp;
    const QString root = temp.path();
    auto fs = makeLocalRuleFileSystem();
    writeBytes(root + "/live", "old bytes");

    // Bytes written in place through one name show through the other exactly when both name the
    // same file, which needs no inode numbers (Windows' C runtime reports none).
    fs->link(root + "/live", root + "/backup");
    // writeBytes() truncates in place and does not make a new file, and the comparison depends on
    // that.
    writeBytes(root + "/live", "one file");
    EXPECT_EQ(readBytes(root + "/backup"), "one file");
    try {
        fs->link(root + "/live", root + "/backup");
        // Reached only if the call above did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE() << "a link over an existing name";
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
        // A name already taken is a different matter from a file system that cannot link, and a
        // caller that copies after a refusal must be able to tell them apart.
        EXPECT_FALSE(isLinkRefusal(error));
    }

    // A copy over a second name of its source replaces that name: truncating it would empty the
    // source until the bytes were written back.
    fs->copy(root + "/live", root + "/backup");
    EXPECT_EQ(readBytes(root + "/live"), "one file");
    EXPECT_EQ(readBytes(root + "/backup"), "one file");
    // Writing to each name in turn and reading the other shows that the copy cut the link in both
    // directions.
    writeBytes(root + "/live", "new bytes");
    EXPECT_EQ(readBytes(root + "/backup"), "one file");
    writeBytes(root + "/backup", "backup bytes");
    EXPECT_EQ(readBytes(root + "/live"), "new bytes");

    // A file system that cannot link keeps the default, which declines.
    class NoLinks : public RuleFileSystem {
        void createDirectories(const QString&) override {}
        bool exists(const QString&) override { return false; }
        std::int64_t size(const QString&) override { return 0; }
        QByteArray read(const QString&) override { return {}; }
        QByteArray readPrefix(const QString&, std::int64_t) override { return {}; }
        void copy(const QString&, const QString&) override {}
        void remove(const QString&) override {}
        std::unique_ptr<File> openForWrite(const QString&) override { return nullptr; }
        void rename(const QString&, const QString&) override {}
        void syncDirectory(const QString&) override {}
    } noLinks;
    try {
        noLinks.link(root + "/live", root + "/other");
        ADD_FAILURE() << "the default linked";
    } catch (const FileSystemError& error) {
        // The default has to count as a refusal, so that callers treat such a file system like one
        // that turns links down.
        EXPECT_TRUE(isLinkRefusal(error));
    }
}

} // namespace
