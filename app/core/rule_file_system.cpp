#include "app/core/rule_file_system.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace zavrin {

FileSystemError::FileSystemError(int error, const std::string& operation, const QString& path)
    : std::system_error(error, std::generic_category(), operation + " " + path.toStdString()) {}

void RuleFileSystem::link(const QString&, const QString& to) {
    throw FileSystemError(EPERM, "link", to);
}

bool isLinkRefusal(const FileSystemError& error) {
    if (error.code().category() != std::generic_category()) {
        return false;
    }
    switch (error.code().value()) {
    case EPERM:      // the file system has no hard links (FAT, many network shares)
    case EOPNOTSUPP: // the same, from FUSE and some network file systems
    case ENOSYS:
    case EMLINK: // the file already has as many names as the file system allows
    case EXDEV:  // another mount
        return true;
    default:
        return false;
    }
}

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

[[noreturn]] void fail(const char* operation, const QString& path, int error = errno) {
    throw FileSystemError(error, operation, path);
}

// A descriptor that is closed on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { closeQuietly(); }

    int get() const { return _fd; }
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    void closeQuietly() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    // Reports the close error: on some file systems a failed write shows only here.
    void close(const QString& path) {
        const int fd = _fd;
        _fd = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
            fail("close", path);
        }
    }

private:
    int _fd;
};

Descriptor openOrFail(const QString& path, int flags, const char* operation) {
    int fd;
    do {
        fd = ::open(native(path).constData(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail(operation, path);
    }
    return Descriptor(fd);
}

void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", path);
        }
        data += written;
        left -= written;
    }
}

QByteArray readUpTo(int fd, std::int64_t limit, const QString& path) {
    QByteArray bytes;
    char chunk[65536];
    while (limit < 0 || bytes.size() < limit) {
        const std::int64_t want =
            limit < 0 ? sizeof chunk : std::min<std::int64_t>(sizeof chunk, limit - bytes.size());
        const ssize_t got = ::read(fd, chunk, static_cast<size_t>(want));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read", path);
        }
        if (got == 0) {
            break;
        }
        bytes.append(chunk, got);
    }
    return bytes;
}

void syncOrFail(int fd, const QString& path) {
    if (::fsync(fd) != 0) {
        fail("fsync", path);
    }
}

class LocalFile final : public RuleFileSystem::File {
public:
    LocalFile(Descriptor& fd, QString path) : _fd(fd.release()), _path(std::move(path)) {}
    void write(const QByteArray& bytes) override { writeAll(_fd.get(), bytes, _path); }
    void sync() override { syncOrFail(_fd.get(), _path); }
    void close() override { _fd.close(_path); }

private:
    Descriptor _fd;
    QString _path;
};

class LocalRuleFileSystem final : public RuleFileSystem {
public:
    void createDirectories(const QString& path) override {
        const QString clean = QDir::cleanPath(path);
        struct stat info {};
        if (::stat(native(clean).constData(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                fail("mkdir", clean, ENOTDIR);
            }
            return;
        }
        const qsizetype slash = clean.lastIndexOf(u'/');
        if (slash > 0) {
            createDirectories(clean.left(slash));
        }
        if (::mkdir(native(clean).constData(), 0755) != 0 && errno != EEXIST) {
            fail("mkdir", clean);
        }
    }

    bool exists(const QString& path) override {
        struct stat info {};
        if (::stat(native(path).constData(), &info) == 0) {
            return true;
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            return false;
        }
        fail("stat", path);
    }

    std::int64_t size(const QString& path) override {
        struct stat info {};
        if (::stat(native(path).constData(), &info) != 0) {
            fail("stat", path);
        }
        return info.st_size;
    }

    QByteArray read(const QString& path) override {
        auto fd = openOrFail(path, O_RDONLY, "open");
        return readUpTo(fd.get(), -1, path);
    }

    QByteArray readPrefix(const QString& path, std::int64_t count) override {
        auto fd = openOrFail(path, O_RDONLY, "open");
        return readUpTo(fd.get(), count, path);
    }

    void copy(const QString& from, const QString& to) override {
        const QByteArray bytes = read(from);
        // Truncating a second name of `from` would empty `from` itself until the copy is
        // written back.
        if (::unlink(native(to).constData()) != 0 && errno != ENOENT) {
            fail("unlink", to);
        }
        auto fd = openOrFail(to, O_WRONLY | O_CREAT | O_EXCL, "open");
        writeAll(fd.get(), bytes, to);
        syncOrFail(fd.get(), to);
        fd.close(to);
    }

    void link(const QString& from, const QString& to) override {
        if (::link(native(from).constData(), native(to).constData()) != 0) {
            fail("link", to);
        }
    }

    void remove(const QString& path) override {
        if (::unlink(native(path).constData()) != 0) {
            fail("unlink", path);
        }
    }

    std::unique_ptr<File> openForWrite(const QString& path) override {
        auto fd = openOrFail(path, O_WRONLY | O_CREAT | O_TRUNC, "open");
        return std::make_unique<LocalFile>(fd, path);
    }

    void rename(const QString& from, const QString& to) override {
        if (::rename(native(from).constData(), native(to).constData()) != 0) {
            fail("rename", to);
        }
    }

    void syncDirectory(const QString& path) override {
        auto fd = openOrFail(path, O_RDONLY | O_DIRECTORY, "open");
        // Some file systems cannot flush a folder at all; they offer nothing more to wait for,
        // and refusing every install there would be worse.
        if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
            fail("fsync", path);
        }
        fd.close(path);
    }
};

} // namespace

std::shared_ptr<RuleFileSystem> makeLocalRuleFileSystem() {
    return std::make_shared<LocalRuleFileSystem>();
}

} // namespace zavrin
