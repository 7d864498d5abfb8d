// Installs killed with SIGKILL at random moments: a fresh process's recovery must leave exactly
// one of the two sets, byte for byte, with no marker or backup, whether the backups are second
// names of the old files or copies.

#include <csignal>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/rule_updater.h"
#include "tests/integration/rules/crash_sets.h"
#include "tests/support/environment_guard.h"
#include "tests/support/run_task.h"
#include "tests/support/virtual_scheduler.h"

extern char** environ;

using namespace zavrin;
using namespace zavrin::test;

namespace {

// One run of the child with its standard output on a pipe.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        args.insert(args.begin(), ZAVRIN_RULE_CRASH_CHILD);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        _out = fds[0];
        if (rc != 0) {
            ::close(_out);
            throw std::runtime_error("posix_spawn failed");
        }
    }
    ~Child() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            wait();
        }
        ::close(_out);
    }

    // Blocks until the child has written `count` lines; false when its output ends first.
    bool readLines(int count) {
        while (_lines < count) {
            char buffer[256];
            const ssize_t got = ::read(_out, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            for (ssize_t i = 0; i < got; ++i) {
                _lines += buffer[i] == '\n' ? 1 : 0;
            }
        }
        return true;
    }
    void kill() { ::kill(_pid, SIGKILL); }
    int wait() {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        return status;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    int _lines = 0;
};

bool killedBySigkill(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

QStringList markersAndBackups(const QString& dir) {
    QStringList found;
    for (const auto& name : hiddenFiles(dir)) {
        if (!name.endsWith(".tmp")) {
            found.push_back(name);
        }
    }
    return found;
}

// Kills installs at random moments, each followed by a recovery in a fresh process.
void killAndRecover() {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path() + "/routing";
    {
        VirtualScheduler clock;
        auto updater = RuleUpdater::create({.directory = dir}, clock, {});
        runTask(updater->_install(crashSetA().files(), crashStateA()));
    }
    const InstalledBytes setA = expectedBytes(crashSetA(), crashStateA());
    const InstalledBytes setB = expectedBytes(crashSetB(), crashStateB());

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    constexpr int kKills = 220;
    int foundA = 0;
    int foundB = 0;
    for (int i = 0; i < kKills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        if (i % 2 == 0) {
            // Dies by its own hand just before a random file-system step of the first few
            // installs, so that every step boundary gets its turn.
            const int step = std::uniform_int_distribution<int>(1, 150)(random);
            Child child({"install", dir.toStdString(), std::to_string(step)});
            ASSERT_TRUE(killedBySigkill(child.wait())) << "step " << step;
        } else {
            // Killed from outside while it runs, wherever it happens to be (mid-write included).
            const int lines = std::uniform_int_distribution<int>(1, 3)(random);
            Child child({"install", dir.toStdString()});
            ASSERT_TRUE(child.readLines(lines));
            child.kill();
            ASSERT_TRUE(killedBySigkill(child.wait()));
        }
        Child recovery({"recover", dir.toStdString()});
        const int status = recovery.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        const InstalledBytes now = installedBytes(dir);
        ASSERT_TRUE(now == setA || now == setB);
        foundA += now == setA ? 1 : 0;
        foundB += now == setB ? 1 : 0;
        ASSERT_EQ(markersAndBackups(dir), QStringList());
    }
    EXPECT_GT(foundA, 0);
    EXPECT_GT(foundB, 0);
}

TEST(RuleCrash, EveryKilledInstallRecoversToOneWholeSet) {
    killAndRecover();
}

// The same where the file system has no hard links and every backup is a copy.
TEST(RuleCrash, EveryKilledInstallCopyingItsBackupsRecoversToOneWholeSet) {
    EnvironmentSwitch noLinks("RULE_CRASH_NO_LINKS", "1");
    killAndRecover();
}

} // namespace
