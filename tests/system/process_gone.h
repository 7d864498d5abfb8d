#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zavrin::test {

// Whether `pid` (not necessarily our child, so not ours to reap) has exited within `timeoutMs`.
inline bool Gone(pid_t pid, int timeoutMs) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return true;
    }
    pollfd p{pidfd, POLLIN, 0};
    const bool gone = ::poll(&p, 1, timeoutMs) == 1;
    ::close(pidfd);
    return gone;
}

} // namespace zavrin::test
