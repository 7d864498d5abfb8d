// Starts the core the way the app does and then just keeps running, so a test can kill this
// process abruptly and check that the core does not outlive it.
#include <cstdio>

#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/core/leaf_process.h"
#include "app/core/scheduler.h"
#include "tests/integration/leaf_process/core_fixture.h"

namespace {

QCoro::Task<void> announce(std::int64_t pid) {
    std::printf("pid %lld\n", static_cast<long long>(pid));
    std::fflush(stdout);
    co_return;
}

QCoro::Task<void> run(std::shared_ptr<zavrin::LeafProcess> process) {
    try {
        co_await process->start(zavrin::test::testRoute(), std::nullopt, std::nullopt,
                                zavrin::RoutingMode::global, std::nullopt);
        std::printf("ready\n");
    } catch (const std::exception& error) {
        std::printf("failed %s\n", error.what());
        QCoreApplication::exit(1);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: core_launcher <core program>\n");
        return 2;
    }
    zavrin::QtScheduler scheduler;
    auto process =
        zavrin::LeafProcess::create(QString::fromLocal8Bit(argv[1]), &announce, scheduler);
    QTimer::singleShot(0, [process] { run(process); });
    return app.exec();
}
