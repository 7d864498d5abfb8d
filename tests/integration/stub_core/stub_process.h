#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// One run of the stand-in core with all three streams piped, as the client starts it. Every wait
// is bounded by a real-time guard so a wrong stub fails the test instead of hanging it.
class StubProcess {
public:
    // Starts `program` with `args`; `env` entries are added to (or, when empty, removed from) the
    // test's own environment, from which every STUB_CORE_* switch is dropped first.
    StubProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});
    ~StubProcess();
    StubProcess(const StubProcess&) = delete;
    StubProcess& operator=(const StubProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes the text to standard input and closes it (the core reads until the end).
    void feed(const std::string& text);
    void closeStdin();

    // Reads standard output until a line equal to `line` arrives; false at its end or time-out.
    bool waitForLine(const std::string& line, int timeoutMs = 10000);

    // The exit status, or none when it has not exited within the time (or died of a signal:
    // then -signal).
    std::optional<int> waitExit(int timeoutMs = 10000);

    void signal(int signo);

    // Everything written to standard error so far; complete once the process has exited.
    std::string errorText();

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuf_;
    std::string errBuf_;
    std::optional<int> status_;
};

// A port on 127.0.0.1 that was free a moment ago.
unsigned short freeLoopbackPort();

// Connects to 127.0.0.1:port; -1 when refused.
int connectLoopback(unsigned short port);
