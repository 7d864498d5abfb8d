#include "tests/system/tun/netns.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zavrin::test {

CommandResult RunCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void Ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CommandResult result = RunCommand(argv);
    std::string line;
    for (const std::string& a : argv) {
        line += a + " ";
    }
    ASSERT_EQ(result.exitCode, 0) << line << "\n" << result.output;
}

NetworkNamespace::NetworkNamespace() {
    _original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (_original < 0) {
        _refusal = std::string("cannot open this thread's network namespace: ") + strerror(errno);
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        _refusal = std::string("the kernel refuses a new network namespace: ") + strerror(errno);
        ::close(_original);
        _original = -1;
    }
}

NetworkNamespace::~NetworkNamespace() {
    if (_original >= 0) {
        setns(_original, CLONE_NEWNET);
        ::close(_original);
    }
}

TunQueue::TunQueue(const std::string& name) {
    _fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (_fd < 0) {
        return;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(_fd, TUNSETIFF, &request) != 0) {
        ::close(_fd);
        _fd = -1;
    }
}

TunQueue::~TunQueue() {
    close();
}

void TunQueue::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

bool AwaitLinkState(const std::function<bool()>& holds) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return false;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    bool result = false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Subscribed before the first look, so no change can slip between the two.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(result = holds())) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd polled{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&polled, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[8192];
            while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
    }
    ::close(fd);
    return result;
}

std::string MainRoutes() {
    return RunCommand({"ip", "-4", "route", "show", "table", "main"}).output +
           RunCommand({"ip", "-6", "route", "show", "table", "main"}).output;
}

} // namespace zavrin::test
