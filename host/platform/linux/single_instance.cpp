#include "host/platform/linux/single_instance.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/platform/linux/runtime_paths.h"

namespace zavrin {

SingleInstanceLock::~SingleInstanceLock() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

SingleInstanceLock::Outcome SingleInstanceLock::Acquire() {
    const auto folder = linux_paths::RuntimeFolder();
    if (!folder) {
        return Outcome::Failed;
    }
    // Close-on-exec: a core or guard started later must not inherit the lock and keep it.
    const int fd = ::open((*folder + "/ZavrinDesktop.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Outcome::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? Outcome::HeldElsewhere : Outcome::Failed;
    }
    _fd = fd;
    return Outcome::Acquired;
}

} // namespace zavrin
