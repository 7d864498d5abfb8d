/*
 * Spawns a program with its three standard streams on pipes and lets a test feed it, watch its
 * output, signal it and collect its exit status. The constructor does the whole launch; afterwards
 * the parent keeps one end of each pipe and a pidfd, which the waits poll against a time limit.
 * Output that has been read is kept in buffers between calls, and the exit status is cached once
 * the child is reaped. Two free helpers pick a loopback port and connect to one.
 */
#include "stub_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever"; a passed deadline thus
// becomes a plain check without waiting.
int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its own
// stdin open and never see its end.
void makePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

} // namespace

StubProcess::StubProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Names present in env are skipped here so that the loop below adds them once with the new
        // value, or leaves them out when the value is empty.
        if (name.rfind("STUB_CORE_", 0) == 0 || env.count(name))
            continue;
        envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (!value.empty())
            envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken only after envStrings is complete, since a later push_back could move
    // the strings and leave them dangling.
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on its target, so descriptors 0, 1 and 2 survive the exec while
    // the originals close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go in the parent too: with out[1] still open here, reading out_ would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // posix_spawn returns the error number itself, so rc goes to strerror rather than errno.
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + program + ": " + strerror(rc));
    // A pidfd turns readable when the process exits, which gives waitExit something to poll with a
    // time limit.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0)
        throw std::runtime_error("pidfd_open failed");
    // Lets errorText drain what is there and stop, even while the child still holds the stream
    // open.
    fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
}

StubProcess::~StubProcess() {
    // Once status_ is set the child is reaped and its pid may belong to another process, so no
    // signal is sent. Otherwise waitExit reaps it, which needs pidfd_ still open.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitExit(10000);
    }
    for (int fd : {pidfd_, in_, out_, err_})
        if (fd >= 0)
            close(fd);
}

void StubProcess::feed(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from the bytes already
        // written.
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    closeStdin();
}

void StubProcess::closeStdin() {
    if (in_ >= 0)
        close(in_);
    // Marks the descriptor as closed, so a second call or the destructor does not close a reused
    // number.
    in_ = -1;
}

bool StubProcess::waitForLine(const std::string& line, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl;
        // Lines before the match are dropped and the rest stays buffered: waiting for "ready" with
        // "a\nready\nb" leaves "b" for the next call. A last line without a newline never matches.
        while ((nl = outBuf_.find('\n')) != std::string::npos) {
            std::string got = outBuf_.substr(0, nl);
            outBuf_.erase(0, nl + 1);
            if (got == line)
                return true;
        }
        pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        outBuf_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> StubProcess::waitExit(int timeoutMs) {
    // A child can be reaped only once, so later calls answer from the cache. A time-out is not
    // cached and the wait may be repeated.
    if (status_)
        return status_;
    pollfd p = {pidfd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_)
        return std::nullopt;
    // Exit code 3 gives 3; death by SIGTERM gives -15.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return status_;
}

void StubProcess::signal(int signo) {
    if (!status_)
        kill(pid_, signo);
}

std::string StubProcess::errorText() {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0)
        errBuf_.append(buf, static_cast<size_t>(n));
    return errBuf_;
}

unsigned short freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0, so the kernel picks a free port, and getsockname reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int connectLoopback(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Ten-second limits on receiving and sending keep a silent peer from blocking the test. The
    // caller owns the returned descriptor.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}
