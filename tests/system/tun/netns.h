#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zavrin::test {

// Runs a program with its arguments (found on PATH, no shell) and gives its exit code and what
// it printed. Children start in the calling thread's network namespace.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};
CommandResult RunCommand(const std::vector<std::string>& argv);

// Runs `ip` with the arguments and fails the current test when it does not succeed.
void Ip(const std::vector<std::string>& arguments);

// The calling thread in a fresh network namespace of its own, until this object goes away; the
// namespace and every device in it vanish with it. Threads and children started meanwhile
// inherit it.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Empty when the namespace exists; otherwise why the kernel refused it.
    const std::string& refusal() const { return _refusal; }

private:
    int _original = -1;
    std::string _refusal;
};

// Holds a TUN device's queue open the way the core does, which is what gives it a carrier.
class TunQueue {
public:
    explicit TunQueue(const std::string& name);
    ~TunQueue();
    TunQueue(const TunQueue&) = delete;
    TunQueue& operator=(const TunQueue&) = delete;

    bool isOpen() const { return _fd >= 0; }
    void close();

private:
    int _fd = -1;
};

// Waits until `holds` is true, checking again at every link change the kernel announces (a
// carrier comes and goes asynchronously after its cause). False when that takes over 10 seconds.
bool AwaitLinkState(const std::function<bool()>& holds);

// The main table of both families as `ip` prints it: what "the same routing table" means here.
std::string MainRoutes();

} // namespace zavrin::test
