#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <QByteArray>
#include <QString>

namespace zavrin {

// An error reported by the file system (missing file, no space, permission, I/O). The rule
// updater tells these apart from every other failure: a rename is retried only on these, and
// the backup clean-up ignores only these.
class FileSystemError : public std::system_error {
public:
    FileSystemError(int error, const std::string& operation, const QString& path);
};

// Every step the rule updater takes on disk, each one call, so that tests can make any single
// step fail and a crash can land between any two. All calls throw FileSystemError on failure.
// Calls come from the event loop and from worker threads, at times at once.
class RuleFileSystem {
public:
    class File {
    public:
        virtual ~File() = default;
        virtual void write(const QByteArray& bytes) = 0;
        // Flushes the written bytes to the storage device.
        virtual void sync() = 0;
        virtual void close() = 0;
    };

    virtual ~RuleFileSystem() = default;

    virtual void createDirectories(const QString& path) = 0;
    // False only when nothing is there; any other trouble looking is an error.
    virtual bool exists(const QString& path) = 0;
    virtual std::int64_t size(const QString& path) = 0;
    virtual QByteArray read(const QString& path) = 0;
    // Up to `count` bytes from the start, through a handle that is closed again in every case.
    virtual QByteArray readPrefix(const QString& path, std::int64_t count) = 0;
    // Copies `from` to `to` as a new file and flushes the copy to the device. An existing `to`
    // is replaced, never written through: it may be a second name of `from`.
    virtual void copy(const QString& from, const QString& to) = 0;
    // Gives the file `from` the second name `to` (a hard link); `to` must not exist. A file
    // system that cannot link there says so with an error that isLinkRefusal() accepts; this
    // default is such a file system.
    virtual void link(const QString& from, const QString& to);
    virtual void remove(const QString& path) = 0;
    // Creates or truncates the file for writing. The returned handle closes itself when
    // destroyed without close(), ignoring errors.
    virtual std::unique_ptr<File> openForWrite(const QString& path) = 0;
    // Replaces `to` atomically.
    virtual void rename(const QString& from, const QString& to) = 0;
    // Makes the folder's entries (renames, deletions) durable.
    virtual void syncDirectory(const QString& path) = 0;
};

// True for the errors with which a file system declines to make a hard link (no links on this
// file system, too many links, another device) rather than failing: the caller copies instead.
bool isLinkRefusal(const FileSystemError& error);

// The real file system (the calls of platform_files).
std::shared_ptr<RuleFileSystem> makeLocalRuleFileSystem();

} // namespace zavrin
