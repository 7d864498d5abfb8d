// "enableTun" with the adapter already up until the guard is ready, and "disableTun" until the
// routes are gone, through the desktop channel's handler on the real rtnetlink backend: median,
// 90th percentile and worst of 100 rounds each. Runs as root in a network namespace of its own
// (a veth pair with a default route for the physical network, a TUN device held open for the
// core's adapter) with a private state and runtime folder; the guard is the real executable.
// Run by hand on a Release build; never a test.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/latency_report.h"
#include "engine/core/method_codec.h"
#include "host/platform/linux/linux_host.h"

#ifndef ZAVRIN_EXECUTABLE
#error "ZAVRIN_EXECUTABLE must name the host executable"
#endif

extern char** environ;

namespace {

using zavrin::bench::Clock;
using zavrin::bench::Report;
using zavrin::bench::Since;

// Runs a program (found on PATH, no shell) and gives its output; empty with `ok` false when it
// does not succeed.
std::string Run(std::vector<std::string> argv, bool* ok = nullptr) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = -1;
    if (spawned == 0) {
        ::waitpid(pid, &status, 0);
    }
    if (ok) {
        *ok = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return text;
}

bool Ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "ip");
    bool ok = false;
    const std::string output = Run(arguments, &ok);
    if (!ok) {
        std::fprintf(stderr, "%s", output.c_str());
    }
    return ok;
}

std::string MainRoutes() {
    return Run({"ip", "-4", "route", "show", "table", "main"}) +
           Run({"ip", "-6", "route", "show", "table", "main"});
}

// Holds the TUN device's queue open, as the core does, so it has a carrier.
int OpenTunQueue(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
        return -1;
    }
    return fd;
}

zavrin::engine::MethodReply Call(zavrin::LinuxDesktopHost& host, const char* method,
                                 zavrin::engine::Value argument = {}) {
    return host.service().Handle(method, argument);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "no network namespace of our own (run as root): %s\n",
                     std::strerror(errno));
        return 1;
    }
    char folder[] = "/tmp/zavrin-tun-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        return 1;
    }
    const std::string root = folder;
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);

    const bool network =
        Ip({"link", "set", "lo", "up"}) &&
        Ip({"link", "add", "phys0", "type", "veth", "peer", "name", "peer0"}) &&
        Ip({"link", "set", "peer0", "up"}) && Ip({"link", "set", "phys0", "up"}) &&
        Ip({"addr", "add", "10.200.0.2/24", "dev", "phys0"}) &&
        Ip({"route", "add", "default", "via", "10.200.0.1", "dev", "phys0", "metric", "100"}) &&
        Ip({"tuntap", "add", "dev", "ztun0", "mode", "tun"}) &&
        Ip({"addr", "add", "172.19.0.1/30", "dev", "ztun0"}) && Ip({"link", "set", "ztun0", "up"});
    const int queue = network ? OpenTunQueue("ztun0") : -1;
    if (queue < 0) {
        std::fprintf(stderr, "could not build the namespace's network\n");
        return 1;
    }
    // The carrier follows the open queue asynchronously; the first enable waits for it anyway.
    const pid_t core = ::fork();
    if (core == 0) {
        ::pause();
        ::_exit(0);
    }

    zavrin::LinuxDesktopHost::Options options;
    options.guardExecutable = ZAVRIN_EXECUTABLE;
    zavrin::LinuxDesktopHost host(options);
    const zavrin::engine::Value enableArgument(
        zavrin::engine::Map{{"corePid", static_cast<std::int32_t>(core)},
                            {"tunName", "ztun0"},
                            {"tunGateway", "172.19.0.2"},
                            {"host", "198.51.100.7"}});

    // One warm-up round: the executable's pages are cold at first.
    std::string before;
    if (!Call(host, "enableTun", enableArgument).isSuccess() ||
        !Call(host, "disableTun").isSuccess()) {
        std::fprintf(stderr, "warm-up round failed\n");
        return 1;
    }
    before = MainRoutes();

    std::vector<double> enable;
    std::vector<double> disable;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        const auto enabled = Call(host, "enableTun", enableArgument);
        enable.push_back(Since(start));
        if (!enabled.isSuccess()) {
            std::fprintf(stderr, "round %d: enableTun failed\n", round);
            return 1;
        }
        start = Clock::now();
        const auto disabled = Call(host, "disableTun");
        disable.push_back(Since(start));
        if (!disabled.isSuccess() || MainRoutes() != before) {
            std::fprintf(stderr, "round %d: disableTun left the table changed\n", round);
            return 1;
        }
    }
    Report("enableTun -> guard ready", enable);
    Report("disableTun -> routes gone", disable);
    ::kill(core, SIGKILL);
    ::waitpid(core, nullptr, 0);
    ::close(queue);
    Run({"rm", "-rf", root});
    return 0;
}
