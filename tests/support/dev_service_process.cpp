#include "tests/support/dev_service_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zavrin::test {

namespace {

namespace fs = std::filesystem;

int parsePort(const std::string& line) {
    const auto colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

} // namespace

const LoopbackCerts& loopbackCerts() {
    static const LoopbackCerts built = [] {
        const fs::path dir = ZAVRIN_TEST_CERT_DIR;
        return LoopbackCerts{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                             (dir / "server-key.pem").string()};
    }();
    return built;
}

DevServiceProcess::DevServiceProcess(std::vector<std::string> flags, bool withCerts) {
    std::vector<std::string> args{ZAVRIN_DEV_SERVICE_BINARY};
    if (withCerts) {
        const auto& certs = loopbackCerts();
        args.insert(args.end(), {"--cert", certs.cert, "--key", certs.key});
    }
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    outReader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    errReader_ = std::thread([this, fd = err[0]] { readErrors(fd); });
}

DevServiceProcess::~DevServiceProcess() {
    terminate();
    if (outReader_.joinable()) {
        outReader_.join();
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

void DevServiceProcess::readLines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

void DevServiceProcess::readErrors(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        errors_.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
}

std::optional<std::string> DevServiceProcess::waitForLine(std::string_view prefix,
                                                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_) {
            if (line.starts_with(prefix)) {
                found = line;
                return true;
            }
        }
        return outputClosed_;
    });
    return found;
}

bool DevServiceProcess::waitUntilListening() {
    const auto api = waitForLine("listening on https://127.0.0.1:");
    const auto admin = waitForLine("admin on http://127.0.0.1:");
    if (!api || !admin) {
        return false;
    }
    port_ = parsePort(*api);
    adminPort_ = parsePort(*admin);
    return port_ > 0 && adminPort_ > 0;
}

int DevServiceProcess::waitForExit() {
    if (!exited_) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exitStatus_;
}

std::string DevServiceProcess::errorOutput() {
    if (errReader_.joinable()) {
        waitForExit();
        errReader_.join();
    }
    std::lock_guard lock(mutex_);
    return errors_;
}

int DevServiceProcess::terminate() {
    if (exited_ || pid_ <= 0) {
        return exitStatus_;
    }
    kill(pid_, SIGTERM);
    if (pidfd_ >= 0) {
        pollfd entry{pidfd_, POLLIN, 0};
        if (poll(&entry, 1, 10000) == 0) {
            kill(pid_, SIGKILL);
        }
    }
    return waitForExit();
}

} // namespace zavrin::test
