// Every single file-system step of an install and of a recovery is made to fail in turn; the
// next recovery must leave the old set or the new set, byte for byte, and no marker or backup.

#include <algorithm>
#include <string>
#include <vector>

#include <QDir>

#include <gtest/gtest.h>

#include "tests/unit/rules/rule_fixture.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

const RuleState kOldState{.version = 3, .hashes = kOldSet.hashes()};
const RuleState kNewState{.version = 4, .hashes = kNewSet.hashes()};
// Sets whose files are read, hashed and written on worker threads.
const RuleState kLargeOldState{.version = 3, .hashes = kLargeOldSet.hashes()};
const RuleState kLargeNewState{.version = 4, .hashes = kLargeNewSet.hashes()};

bool isTemporary(const QString& name) {
    return name.endsWith(".tmp");
}

QStringList markersAndBackups(const QStringList& hidden) {
    QStringList kept;
    for (const auto& name : hidden) {
        if (!isTemporary(name)) {
            kept.push_back(name);
        }
    }
    return kept;
}

bool contains(const std::vector<std::string>& names, const std::string& wanted) {
    return std::find(names.begin(), names.end(), wanted) != names.end();
}

bool containsPrefix(const std::vector<std::string>& names, const std::string& prefix) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

struct InstallScenario {
    const char* name;
    bool oldStateFile;   // the old set has a state file (false: a first install)
    bool leftoverBackup; // a stale backup of the state file lies around from a crash
    bool large = false;  // files past the size at which reads and digests go to a worker
};

void PrintTo(const InstallScenario& s, std::ostream* os) {
    *os << s.name;
}

class RuleInstallFaults : public RulesFixture, public testing::WithParamInterface<InstallScenario> {
protected:
    const RuleSet& oldSet() const { return GetParam().large ? kLargeOldSet : kOldSet; }
    const RuleSet& newSet() const { return GetParam().large ? kLargeNewSet : kNewSet; }
    const RuleState& newState() const { return GetParam().large ? kLargeNewState : kNewState; }
    std::optional<RuleState> oldState() const {
        if (!GetParam().oldStateFile) {
            return std::nullopt;
        }
        return GetParam().large ? kLargeOldState : kOldState;
    }
    void prepareOldSet() {
        QDir(dir).removeRecursively();
        placeSet(dir, oldSet(), oldState());
        if (GetParam().leftoverBackup) {
            writeBytes(dir + "/.previous-rules-state.json", "stale");
        }
    }
    void install() { run(updater->_install(newSet().files(), newState())); }
};

TEST_P(RuleInstallFaults, AnySingleFailingStepEndsInTheOldOrTheNewSet) {
    const InstalledBytes oldBytes = expectedBytes(oldSet(), oldState());
    const InstalledBytes newBytes = expectedBytes(newSet(), newState());

    prepareOldSet();
    const std::size_t from = fs->steps.size();
    install();
    ASSERT_EQ(installed(), newBytes);
    ASSERT_EQ(leftovers(), QStringList());
    const std::vector<std::string> names = fs->stepNames(from);
    const std::size_t total = names.size();

    // The steps that matter are all among those made to fail.
    EXPECT_TRUE(contains(names, "copy .previous-geosite-cn.srs"));
    EXPECT_TRUE(contains(names, "copy .previous-geoip-cn.srs"));
    if (GetParam().oldStateFile) {
        EXPECT_TRUE(contains(names, "copy .previous-rules-state.json"));
    } else if (GetParam().leftoverBackup) {
        EXPECT_TRUE(contains(names, "remove .previous-rules-state.json"));
    }
    for (const char* target :
         {"..rules-rollback.", ".geosite-cn.srs.", ".geoip-cn.srs.", ".rules-state.json."}) {
        for (const char* op : {"open ", "write ", "sync ", "close "}) {
            EXPECT_TRUE(containsPrefix(names, std::string(op) + target)) << op << target;
        }
    }
    for (const char* name :
         {".rules-rollback", "geosite-cn.srs", "geoip-cn.srs", "rules-state.json"}) {
        EXPECT_TRUE(contains(names, std::string("rename ") + name)) << name;
    }
    EXPECT_TRUE(contains(names, "syncDirectory routing"));
    const auto markerRemoval =
        std::find(names.begin(), names.end(), "remove .rules-rollback") - names.begin();
    ASSERT_LT(std::size_t(markerRemoval), total);
    EXPECT_TRUE(contains(names, "remove .previous-geosite-cn.srs"));

    for (std::size_t k = 0; k < total; ++k) {
        SCOPED_TRACE("failing step " + std::to_string(k) + ": " + names[k]);
        prepareOldSet();
        fs->clearFaults();
        fs->failStep(k);
        bool failed = false;
        try {
            install();
        } catch (const FileSystemError&) {
            failed = true;
        }
        fs->clearFaults();
        run(updater->_recover());

        const InstalledBytes now = installed();
        if (!failed) {
            EXPECT_EQ(now, newBytes);
        } else if (std::ptrdiff_t(k) < markerRemoval) {
            EXPECT_EQ(now, oldBytes);
        } else {
            EXPECT_TRUE(now == oldBytes || now == newBytes);
        }
        EXPECT_EQ(markersAndBackups(leftovers()), QStringList());
        // Only a failed clean-up of a temporary file may leave one behind.
        const bool tempCleanupFailed =
            names[k].rfind("remove .", 0) == 0 || names[k].rfind("exists .", 0) == 0;
        if (!tempCleanupFailed) {
            EXPECT_EQ(leftovers(), QStringList());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleInstallFaults,
    testing::Values(InstallScenario{"over a full set", true, false},
                    InstallScenario{"first install with a stale backup", false, true},
                    InstallScenario{"large files over a full set", true, false, true}));

// ---- recovery

struct RecoveryScenario {
    const char* name;
    std::function<void(const QString& dir)> interrupt; // lays out what a crash left
    bool oldStateFile;
    bool large = false; // the old set is kLargeOldSet with kLargeOldState
};

void PrintTo(const RecoveryScenario& s, std::ostream* os) {
    *os << s.name;
}

class RuleRecoveryFaults : public RulesFixture,
                           public testing::WithParamInterface<RecoveryScenario> {
protected:
    void prepare() {
        QDir(dir).removeRecursively();
        GetParam().interrupt(dir);
    }
};

QByteArray flipped(QByteArray bytes) {
    bytes[5] = static_cast<char>(bytes[5] ^ 0x33);
    return bytes;
}

TEST_P(RuleRecoveryFaults, AnySingleFailingStepIsFinishedByTheNextRecovery) {
    const bool large = GetParam().large;
    const InstalledBytes oldBytes = expectedBytes(
        large ? kLargeOldSet : kOldSet,
        GetParam().oldStateFile ? std::optional(large ? kLargeOldState : kOldState) : std::nullopt);

    prepare();
    const std::size_t from = fs->steps.size();
    run(updater->_recover());
    ASSERT_EQ(installed(), oldBytes);
    ASSERT_EQ(leftovers(), QStringList());
    const std::vector<std::string> names = fs->stepNames(from);
    EXPECT_TRUE(contains(names, "remove .rules-rollback"));
    EXPECT_TRUE(contains(names, "remove .previous-geosite-cn.srs"));

    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE("failing step " + std::to_string(k) + ": " + names[k]);
        prepare();
        fs->clearFaults();
        fs->failStep(k);
        try {
            run(updater->_recover());
        } catch (const FileSystemError&) {
        }
        fs->clearFaults();
        run(updater->_recover());
        EXPECT_EQ(installed(), oldBytes);
        EXPECT_EQ(markersAndBackups(leftovers()), QStringList());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleRecoveryFaults,
    testing::Values(
        RecoveryScenario{"new geosite written, geoip differing in content only",
                         [](const QString& dir) {
                             writeBytes(dir + "/.previous-geosite-cn.srs", kOldSet.geosite);
                             writeBytes(dir + "/.previous-geoip-cn.srs", kOldSet.geoip);
                             writeBytes(dir + "/.previous-rules-state.json",
                                        QByteArray::fromStdString(kOldState.toText()));
                             writeBytes(dir + "/.rules-rollback", "\x01");
                             writeBytes(dir + "/geosite-cn.srs", kNewSet.geosite);
                             writeBytes(dir + "/geoip-cn.srs", flipped(kOldSet.geoip));
                             writeBytes(dir + "/rules-state.json",
                                        QByteArray::fromStdString(kOldState.toText()));
                         },
                         true},
        RecoveryScenario{"first install: state created, geoip not yet there",
                         [](const QString& dir) {
                             writeBytes(dir + "/.previous-geosite-cn.srs", kOldSet.geosite);
                             writeBytes(dir + "/.previous-geoip-cn.srs", kOldSet.geoip);
                             writeBytes(dir + "/.rules-rollback", "\x01");
                             writeBytes(dir + "/geosite-cn.srs", kNewSet.geosite);
                             writeBytes(dir + "/rules-state.json",
                                        QByteArray::fromStdString(kNewState.toText()));
                         },
                         false},
        RecoveryScenario{"large files: new geosite and state, geoip differing in "
                         "content only",
                         [](const QString& dir) {
                             writeBytes(dir + "/.previous-geosite-cn.srs", kLargeOldSet.geosite);
                             writeBytes(dir + "/.previous-geoip-cn.srs", kLargeOldSet.geoip);
                             writeBytes(dir + "/.previous-rules-state.json",
                                        QByteArray::fromStdString(kLargeOldState.toText()));
                             writeBytes(dir + "/.rules-rollback", "\x01");
                             writeBytes(dir + "/geosite-cn.srs", kLargeNewSet.geosite);
                             writeBytes(dir + "/geoip-cn.srs", flipped(kLargeOldSet.geoip));
                             writeBytes(dir + "/rules-state.json",
                                        QByteArray::fromStdString(kLargeNewState.toText()));
                         },
                         true, true}));

// ---- backups kept as second names of the old files

std::ptrdiff_t indexOf(const std::vector<std::string>& names, const std::string& wanted) {
    return std::find(names.begin(), names.end(), wanted) - names.begin();
}

std::ptrdiff_t indexOfPrefix(const std::vector<std::string>& names, const std::string& prefix) {
    return std::find_if(names.begin(), names.end(),
                        [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }) -
           names.begin();
}

struct LinkScenario {
    const char* name;
    const char* refused = nullptr; // this file's link is refused with EMLINK, so it is copied
    bool large = false;
    bool leftoverBackups = false; // backups left by a crash stand in the way of the links
};

void PrintTo(const LinkScenario& s, std::ostream* os) {
    *os << s.name;
}

class RuleLinkedInstallFaults : public RulesFixture,
                                public testing::WithParamInterface<LinkScenario> {
protected:
    RuleLinkedInstallFaults() { fs->hardLinks = true; }

    const RuleSet& oldSet() const { return GetParam().large ? kLargeOldSet : kOldSet; }
    const RuleSet& newSet() const { return GetParam().large ? kLargeNewSet : kNewSet; }
    const RuleState& oldState() const { return GetParam().large ? kLargeOldState : kOldState; }
    const RuleState& newState() const { return GetParam().large ? kLargeNewState : kNewState; }
    void prepareOldSet() {
        QDir(dir).removeRecursively();
        placeSet(dir, oldSet(), oldState());
        if (GetParam().leftoverBackups) {
            writeBytes(dir + "/.previous-geosite-cn.srs", "stale");
            writeBytes(dir + "/.previous-rules-state.json", "stale");
        }
        fs->clearFaults();
        if (GetParam().refused) {
            fs->failMatching("link", QString(".previous-") + GetParam().refused, 1, EMLINK);
        }
    }
    void install() { run(updater->_install(newSet().files(), newState())); }
};

TEST_P(RuleLinkedInstallFaults, AnySingleFailingStepEndsInTheOldOrTheNewSet) {
    const InstalledBytes oldBytes = expectedBytes(oldSet(), oldState());
    const InstalledBytes newBytes = expectedBytes(newSet(), newState());

    prepareOldSet();
    const std::size_t from = fs->steps.size();
    install();
    ASSERT_EQ(installed(), newBytes);
    ASSERT_EQ(leftovers(), QStringList());
    const std::vector<std::string> names = fs->stepNames(from);
    const std::size_t total = names.size();

    // Every old file gets a second name; only a refused link is followed by a copy.
    for (const char* file : {"geosite-cn.srs", "geoip-cn.srs", "rules-state.json"}) {
        const std::string backup = std::string(".previous-") + file;
        EXPECT_TRUE(contains(names, "link " + backup)) << file;
        const bool refused = GetParam().refused && GetParam().refused == std::string(file);
        EXPECT_EQ(contains(names, "copy " + backup), refused) << file;
    }
    // The backups reach the device before the marker that relies on them is written.
    std::ptrdiff_t lastBackup = 0;
    for (std::size_t i = 0; i < total; ++i) {
        if (names[i].rfind("link .previous-", 0) == 0 ||
            names[i].rfind("copy .previous-", 0) == 0) {
            lastBackup = std::ptrdiff_t(i);
        }
    }
    const auto flush =
        std::find(names.begin() + lastBackup, names.end(), "syncDirectory routing") - names.begin();
    EXPECT_LT(flush, indexOfPrefix(names, "open ..rules-rollback."));
    for (std::size_t i = from; i < fs->steps.size(); ++i) {
        if (fs->steps[i].op == "link" || fs->steps[i].op == "copy") {
            EXPECT_TRUE(fs->steps[i].offLoop) << names[i - from];
        }
    }
    const auto markerRemoval = indexOf(names, "remove .rules-rollback");
    ASSERT_LT(std::size_t(markerRemoval), total);

    for (std::size_t k = 0; k < total; ++k) {
        SCOPED_TRACE("failing step " + std::to_string(k) + ": " + names[k]);
        prepareOldSet();
        fs->failStep(k);
        bool failed = false;
        try {
            install();
        } catch (const FileSystemError&) {
            failed = true;
        }
        fs->clearFaults();
        run(updater->_recover());

        const InstalledBytes now = installed();
        if (!failed) {
            EXPECT_EQ(now, newBytes);
        } else if (std::ptrdiff_t(k) < markerRemoval) {
            EXPECT_EQ(now, oldBytes);
        } else {
            EXPECT_TRUE(now == oldBytes || now == newBytes);
        }
        EXPECT_EQ(markersAndBackups(leftovers()), QStringList());
        const bool tempCleanupFailed =
            names[k].rfind("remove .", 0) == 0 || names[k].rfind("exists .", 0) == 0;
        if (!tempCleanupFailed) {
            EXPECT_EQ(leftovers(), QStringList());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleLinkedInstallFaults,
    testing::Values(LinkScenario{"every file linked"},
                    LinkScenario{"large files linked", nullptr, true},
                    LinkScenario{"linked over backups a crash left", nullptr, false, true},
                    LinkScenario{"geoip refuses its link and is copied", "geoip-cn.srs"},
                    LinkScenario{"the state file refuses its link and is copied",
                                 "rules-state.json"}));

// The second link of an install (the first is made already) fails with each error in turn: the
// ones with which a file system declines to link give a copy and a whole install; any other
// failure ends the install before its marker, with the old set untouched.
struct LinkErrorCase {
    const char* name;
    int error;
    bool copied;
};

void PrintTo(const LinkErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleLinkErrors : public RulesFixture, public testing::WithParamInterface<LinkErrorCase> {
protected:
    RuleLinkErrors() { fs->hardLinks = true; }
};

TEST_P(RuleLinkErrors, ADeclinedLinkIsCopiedAndAFailedOneStopsTheInstall) {
    placeSet(dir, kOldSet, kOldState);
    fs->failMatching("link", ".previous-geoip-cn.srs", 1, GetParam().error);
    const std::size_t from = fs->steps.size();
    int thrown = 0;
    try {
        run(updater->_install(kNewSet.files(), kNewState));
    } catch (const FileSystemError& error) {
        thrown = error.code().value();
    }
    const std::vector<std::string> names = fs->stepNames(from);

    EXPECT_TRUE(contains(names, "link .previous-geosite-cn.srs"));
    EXPECT_EQ(contains(names, "copy .previous-geoip-cn.srs"), GetParam().copied);
    if (GetParam().copied) {
        EXPECT_EQ(thrown, 0);
        EXPECT_EQ(installed(), expectedBytes(kNewSet, kNewState));
        EXPECT_EQ(leftovers(), QStringList());
        return;
    }
    EXPECT_EQ(thrown, GetParam().error);
    EXPECT_FALSE(containsPrefix(names, "open ..rules-rollback."));
    EXPECT_EQ(installed(), expectedBytes(kOldSet, kOldState));
    // The backup already linked is swept by the next recovery, which finds no marker.
    run(updater->_recover());
    EXPECT_EQ(installed(), expectedBytes(kOldSet, kOldState));
    EXPECT_EQ(leftovers(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleLinkErrors,
    testing::Values(LinkErrorCase{"EPERM", EPERM, true},
                    LinkErrorCase{"EOPNOTSUPP", EOPNOTSUPP, true},
                    LinkErrorCase{"ENOSYS", ENOSYS, true}, LinkErrorCase{"EMLINK", EMLINK, true},
                    LinkErrorCase{"EXDEV", EXDEV, true}, LinkErrorCase{"EIO", EIO, false},
                    LinkErrorCase{"ENOSPC", ENOSPC, false}, LinkErrorCase{"EACCES", EACCES, false},
                    LinkErrorCase{"EROFS", EROFS, false}, LinkErrorCase{"EEXIST", EEXIST, false}),
    [](const testing::TestParamInfo<LinkErrorCase>& info) { return std::string(info.param.name); });

} // namespace
