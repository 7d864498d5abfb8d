#pragma once

#include <cstddef>
#include <cstdint>

#include <QString>

// The file calls whose form differs between operating systems, beside platform_paths: POSIX
// descriptors here, Win32 handles and wide-character paths on Windows. Every call gives 0 on
// success or an errno value (ENOENT, EACCES, ENOSPC ...), Win32 errors included, so the code above
// reports and tells apart the same errors on every platform.
namespace zavrin::platform {

// An open file: a descriptor, or on Windows the value of a HANDLE.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class OpenMode {
    Read,
    // Created, or emptied when it exists.
    WriteTruncate,
    // Created; an existing file is an error (EEXIST).
    WriteNew,
};

struct PathStatus {
    bool isDirectory = false;
    std::int64_t size = 0;
};

// ENOENT or ENOTDIR when nothing is there.
int statPath(const QString& path, PathStatus& status);
// One folder; its parent must exist. EEXIST when something is there already.
int makeDirectory(const QString& path);

// The handle is never inherited by child processes. On Windows it shares reading, writing and
// deletion, as a POSIX descriptor does: a file being read can still be deleted or renamed away.
// Replacing it stays refused while it is open there (replaceFile).
int openFile(const QString& path, OpenMode mode, FileHandle& handle);
// Up to `size` bytes; `got` is 0 at the end of the file.
int readFile(FileHandle handle, char* buffer, std::size_t size, std::size_t& got);
// Part of `size` bytes may be written; `written` says how many.
int writeFile(FileHandle handle, const char* data, std::size_t size, std::size_t& written);
// Waits until the written bytes are on the storage device.
int flushFile(FileHandle handle);
// Closes the handle whatever the result; an error here may be the first sign of a failed write.
int closeFile(FileHandle handle);

int removeFile(const QString& path);
// Renames `from` to `to`, atomically replacing an existing file there. On Windows the move is
// written through to the device before it returns, and a target that is open anywhere (another
// program, or a reader of this one) refuses with EACCES or EBUSY until it is closed: worth a
// retry.
int replaceFile(const QString& from, const QString& to);
// Gives the file `from` the second name `to`, which must not exist (EEXIST). EPERM, EOPNOTSUPP,
// EMLINK or EXDEV where the file system will not link there.
int linkFile(const QString& from, const QString& to);
// Makes the folder's entries (renames, deletions) durable. Windows cannot open a folder for
// flushing and needs no such step: its replacements are written through already.
int flushFolder(const QString& path);

} // namespace zavrin::platform
