#include "app/core/rule_file_system.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <QDir>

#include "app/core/platform_files.h"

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
    case EOPNOTSUPP: // the same, from FUSE, some network file systems and FAT on Windows
    case ENOSYS:
    case EMLINK: // the file already has as many names as the file system allows
    case EXDEV:  // another mount
        return true;
    default:
        return false;
    }
}

namespace {

using platform::FileHandle;
using platform::kNoFile;
using platform::OpenMode;

[[noreturn]] void fail(const char* operation, const QString& path, int error) {
    throw FileSystemError(error, operation, path);
}

void check(int error, const char* operation, const QString& path) {
    if (error != 0) {
        fail(operation, path, error);
    }
}

// A file handle that is closed on every path out.
class Handle {
public:
    explicit Handle(FileHandle handle) : _handle(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { closeQuietly(); }

    FileHandle get() const { return _handle; }
    FileHandle release() { return std::exchange(_handle, kNoFile); }
    void closeQuietly() {
        if (_handle != kNoFile) {
            platform::closeFile(release());
        }
    }
    // Reports the close error: on some file systems a failed write shows only here.
    void close(const QString& path) {
        if (_handle != kNoFile) {
            check(platform::closeFile(release()), "close", path);
        }
    }

private:
    FileHandle _handle;
};

Handle openOrFail(const QString& path, OpenMode mode) {
    FileHandle handle = kNoFile;
    check(platform::openFile(path, mode, handle), "open", path);
    return Handle(handle);
}

void writeAll(FileHandle handle, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    auto left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
        std::size_t written = 0;
        check(platform::writeFile(handle, data, left, written), "write", path);
        data += written;
        left -= written;
    }
}

QByteArray readUpTo(FileHandle handle, std::int64_t limit, const QString& path) {
    QByteArray bytes;
    char chunk[65536];
    while (limit < 0 || bytes.size() < limit) {
        const std::int64_t want =
            limit < 0 ? sizeof chunk : std::min<std::int64_t>(sizeof chunk, limit - bytes.size());
        std::size_t got = 0;
        check(platform::readFile(handle, chunk, static_cast<std::size_t>(want), got), "read", path);
        if (got == 0) {
            break;
        }
        bytes.append(chunk, static_cast<qsizetype>(got));
    }
    return bytes;
}

class LocalFile final : public RuleFileSystem::File {
public:
    LocalFile(Handle& handle, QString path) : _handle(handle.release()), _path(std::move(path)) {}
    void write(const QByteArray& bytes) override { writeAll(_handle.get(), bytes, _path); }
    void sync() override { check(platform::flushFile(_handle.get()), "fsync", _path); }
    void close() override { _handle.close(_path); }

private:
    Handle _handle;
    QString _path;
};

class LocalRuleFileSystem final : public RuleFileSystem {
public:
    void createDirectories(const QString& path) override {
        const QString clean = QDir::cleanPath(path);
        platform::PathStatus status;
        if (platform::statPath(clean, status) == 0) {
            if (!status.isDirectory) {
                fail("mkdir", clean, ENOTDIR);
            }
            return;
        }
        const qsizetype slash = clean.lastIndexOf(u'/');
        if (slash > 0) {
            createDirectories(clean.left(slash));
        }
        const int error = platform::makeDirectory(clean);
        if (error != 0 && error != EEXIST) {
            fail("mkdir", clean, error);
        }
    }

    bool exists(const QString& path) override {
        platform::PathStatus status;
        const int error = platform::statPath(path, status);
        if (error == ENOENT || error == ENOTDIR) {
            return false;
        }
        check(error, "stat", path);
        return true;
    }

    std::int64_t size(const QString& path) override {
        platform::PathStatus status;
        check(platform::statPath(path, status), "stat", path);
        return status.size;
    }

    QByteArray read(const QString& path) override {
        auto handle = openOrFail(path, OpenMode::Read);
        return readUpTo(handle.get(), -1, path);
    }

    QByteArray readPrefix(const QString& path, std::int64_t count) override {
        auto handle = openOrFail(path, OpenMode::Read);
        return readUpTo(handle.get(), count, path);
    }

    void copy(const QString& from, const QString& to) override {
        const QByteArray bytes = read(from);
        // Truncating a second name of `from` would empty `from` itself until the copy is
        // written back.
        const int removed = platform::removeFile(to);
        if (removed != 0 && removed != ENOENT) {
            fail("unlink", to, removed);
        }
        auto handle = openOrFail(to, OpenMode::WriteNew);
        writeAll(handle.get(), bytes, to);
        check(platform::flushFile(handle.get()), "fsync", to);
        handle.close(to);
    }

    void link(const QString& from, const QString& to) override {
        check(platform::linkFile(from, to), "link", to);
    }

    void remove(const QString& path) override { check(platform::removeFile(path), "unlink", path); }

    std::unique_ptr<File> openForWrite(const QString& path) override {
        auto handle = openOrFail(path, OpenMode::WriteTruncate);
        return std::make_unique<LocalFile>(handle, path);
    }

    void rename(const QString& from, const QString& to) override {
        check(platform::replaceFile(from, to), "rename", to);
    }

    void syncDirectory(const QString& path) override {
        check(platform::flushFolder(path), "fsync", path);
    }
};

} // namespace

std::shared_ptr<RuleFileSystem> makeLocalRuleFileSystem() {
    return std::make_shared<LocalRuleFileSystem>();
}

} // namespace zavrin
