// The child of the crash test.
//   rule_crash_child install <dir> [<step>]  installs set A and set B in turn, for ever, writing a
//                                            line after each; with <step> it kills itself with
//                                            SIGKILL just before that file-system step
//   rule_crash_child recover <dir>           runs the recovery once and exits
// With RULE_CRASH_NO_LINKS=1 in its environment it works as on a file system without hard
// links, so its backups are copies.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QCoreApplication>

#include "app/core/rule_updater.h"
#include "app/core/scheduler.h"
#include "tests/integration/rules/crash_sets.h"
#include "tests/support/run_task.h"

using namespace zavrin;
using namespace zavrin::test;

namespace {

QCoro::Task<void> installNext(std::shared_ptr<RuleUpdater> updater) {
    co_await updater->_recover();
    const RuleState state = co_await updater->readState();
    if (state.version == 1) {
        co_await updater->_install(crashSetB().files(), crashStateB());
    } else {
        co_await updater->_install(crashSetA().files(), crashStateA());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s install|recover <dir> [<step>]\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const bool install = std::strcmp(argv[1], "install") == 0;
    const long killAt = argc > 3 ? std::strtol(argv[3], nullptr, 10) : -1;

    auto fs = std::make_shared<FaultyFileSystem>();
    fs->realFlushes = true;
    fs->hardLinks = qEnvironmentVariable("RULE_CRASH_NO_LINKS") != QStringLiteral("1");
    fs->beforeStep = [&fs, killAt](const FaultyFileSystem::Step&) {
        if (killAt >= 0 && long(fs->steps.size()) >= killAt) {
            std::raise(SIGKILL);
        }
        // Only the count is needed; the log would grow for ever.
        if (fs->steps.size() > 100000) {
            fs->steps.clear();
        }
    };
    QtScheduler clock;
    auto updater = RuleUpdater::create(
        {.directory = QString::fromLocal8Bit(argv[2]),
         .manifestUri = QUrl("https://unused.invalid/")},
        clock, [] { return std::unique_ptr<RuleDownloader>(); }, fs);

    if (!install) {
        runTask(updater->_serial<void>([updater] { return updater->_recover(); }),
                RunOptions{.guard = std::chrono::seconds(30)});
        return 0;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        runTask(updater->_serial<void>([updater] { return installNext(updater); }),
                RunOptions{.guard = std::chrono::seconds(30)});
        std::puts("installed");
        std::fflush(stdout);
    }
}
