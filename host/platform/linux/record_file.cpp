#include "host/platform/linux/record_file.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrin {

namespace {

bool MakeFolders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

RecordFile::RecordFile(std::optional<std::string> folder, std::string name, std::size_t size)
    : _folder(std::move(folder)), _name(std::move(name)), _size(size) {}

std::optional<std::string> RecordFile::path() const {
    if (!_folder) {
        return std::nullopt;
    }
    return *_folder + "/" + _name;
}

RecordFile::Load RecordFile::Read(std::vector<std::uint8_t>& out) const {
    const auto file = path();
    if (!file) {
        return Load::None;
    }
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? Load::None : Load::Error;
    }
    struct stat info {};
    Load result = Load::Error;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == _size) {
        out.assign(_size, 0);
        std::size_t done = 0;
        while (done < _size) {
            const ssize_t n = ::read(fd, out.data() + done, _size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // A file that grew or shrank while we read it is not the record we sized.
        std::uint8_t extra = 0;
        if (done == _size && ::read(fd, &extra, 1) == 0) {
            result = Load::Loaded;
        }
    }
    ::close(fd);
    return result;
}

bool RecordFile::Write(std::span<const std::uint8_t> bytes) const {
    if (!_folder || bytes.size() != _size || !MakeFolders(*_folder)) {
        return false;
    }
    std::string temporary = *_folder + "/." + _name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path()->c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    return SyncFolder(*_folder);
}

bool RecordFile::Remove() const {
    const auto file = path();
    if (!file) {
        return true;
    }
    if (::unlink(file->c_str()) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    return SyncFolder(*_folder);
}

RecordLock::RecordLock(std::optional<std::string> path) : _path(std::move(path)) {}

RecordLock::~RecordLock() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

bool RecordLock::Acquire(std::uint32_t waitMs) {
    if (_fd >= 0) {
        return true;
    }
    if (!_path) {
        return false;
    }
    const std::string folder = _path->substr(0, _path->rfind('/'));
    if (!MakeFolders(folder)) {
        return false;
    }
    const int fd = ::open(_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // Contention is rare (only a guard outliving a crashed host) and short, so a coarse poll
    // for a bounded time is enough.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            _fd = fd;
            return true;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace zavrin
