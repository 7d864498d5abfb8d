#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace zavrin::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`.
inline double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One line per measured wait: median, 90th percentile and worst of its rounds.
inline void Report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-32s median %7.2f ms   p90 %7.2f ms   worst %7.2f ms   (%zu rounds)\n", name,
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());
}

} // namespace zavrin::bench
