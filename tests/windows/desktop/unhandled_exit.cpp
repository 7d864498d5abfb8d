// Under Wine a crash starts the debugger, which ends the program with exit code 0: CTest would
// count a test binary that died halfway as passed. The top-level filter runs before the debugger
// is asked for, and ends the program with a failing code instead.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI exitOnUnhandled(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p: the test binary fails\n",
                 record ? static_cast<unsigned long>(record->ExceptionCode) : 0ul,
                 record ? record->ExceptionAddress : nullptr);
    // What the tests printed so far is still in the C runtime's buffers.
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool installed = [] {
    ::SetUnhandledExceptionFilter(exitOnUnhandled);
    // No "program has stopped" box that would wait for a click.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return true;
}();

} // namespace
