#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

namespace zavrin::test {

// The most memory the process has held resident so far, in KiB, for tests that bound what a
// hostile peer can make the client keep.
inline long peakResidentKiB() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
        ADD_FAILURE() << "no memory counters: error " << ::GetLastError();
        return 0;
    }
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        ADD_FAILURE() << "no memory counters";
        return 0;
    }
    return usage.ru_maxrss;
#endif
}

} // namespace zavrin::test
