#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace zavrin::test {

// The build's loopback test certificate pair and the CA that trusts it.
struct LoopbackCerts {
    std::string ca;
    std::string cert;
    std::string key;
};
const LoopbackCerts& loopbackCerts();

// The development service as a child process: started with the given flags (plus the
// certificate), its printed lines collected, and stopped when this object goes away. The
// child is also killed if the test process dies.
class DevServiceProcess {
public:
    explicit DevServiceProcess(std::vector<std::string> flags, bool withCerts = true);
    ~DevServiceProcess();
    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

    // Waits for the two "listening" lines; false when the process ended first.
    bool waitUntilListening();
    int port() const { return port_; }
    int adminPort() const { return adminPort_; }

    // The first printed line starting with `prefix`, waiting at most `limit` for it.
    std::optional<std::string>
    waitForLine(std::string_view prefix,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the process to end by itself and gives its exit status (-1 when killed).
    int waitForExit();
    std::string errorOutput();
    // Asks the service to stop (SIGTERM), kills it if it has not ended within ten seconds,
    // and gives its exit status.
    int terminate();

private:
    void readLines(int fd);
    void readErrors(int fd);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
    int port_ = 0;
    int adminPort_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string errors_;
    bool outputClosed_ = false;
    std::thread outReader_;
    std::thread errReader_;
};

} // namespace zavrin::test
