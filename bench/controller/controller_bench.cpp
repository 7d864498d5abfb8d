#include <fstream>
#include <string>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include "tests/support/controller_fakes.h"

namespace zavrin {
namespace {

using namespace test;

// Resident memory in KiB, from the kernel's view of this process.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void cycle(ControllerRig& rig) {
    rig.start(rig.controller->toggle());
    rig.start(rig.controller->toggle());
}

// From the tap to "connected" with fakes that answer at once: everything measured is the
// controller's and the tunnel's own work (the lease, the checks, the notifications).
void TapToConnected(benchmark::State& state) {
    ControllerRig rig;
    rig.startSignedIn();
    for (auto _ : state) {
        rig.start(rig.controller->toggle());
        if (rig.controller->linkState() != LinkState::connected) {
            state.SkipWithError("did not connect");
            break;
        }
        state.PauseTiming();
        rig.start(rig.controller->toggle());
        state.ResumeTiming();
    }
}
BENCHMARK(TapToConnected)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// 10,000 connect and disconnect cycles; the counter is the growth of resident memory.
void ConnectCycles(benchmark::State& state) {
    for (auto _ : state) {
        ControllerRig rig;
        rig.startSignedIn();
        for (int i = 0; i < 200; ++i) { // warm the allocator and the fakes' records
            cycle(rig);
        }
        rig.api->leases.clear();
        rig.api->acquireSessions.clear();
        rig.api->script.clearCalls();
        rig.host->script.clearCalls();
        rig.cores->script.clearCalls();
        rig.cores->cores.clear();
        const long before = residentKiB();
        for (int i = 0; i < 10'000; ++i) {
            cycle(rig);
            // The fakes' own records grow by design; they are not the controller's.
            if (i % 500 == 0) {
                rig.api->leases.clear();
                rig.api->acquireSessions.clear();
                rig.api->script.clearCalls();
                rig.host->script.clearCalls();
                rig.cores->script.clearCalls();
                rig.cores->cores.clear();
            }
        }
        const long after = residentKiB();
        state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
    }
}
BENCHMARK(ConnectCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zavrin

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
