#include "app/core/platform_files.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <QDir>
#include <QFile>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zavrin::platform {

#if defined(_WIN32)

namespace {

// The errno value that names the same trouble as a Win32 error, close to the C runtime's own
// mapping; a sharing violation reads as busy rather than as a missing permission.
int errnoFromWin32(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_TOO_MANY_LINKS:
        return EMLINK;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

int lastError() {
    return errnoFromWin32(::GetLastError());
}

// Wide-character calls, so that a folder named in any script (a Chinese user name in %APPDATA%)
// is reached; the ANSI calls would pass it through the system code page.
std::wstring wide(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

HANDLE toHandle(FileHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxTransfer = 1u << 30;

} // namespace

int statPath(const QString& path, PathStatus& status) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
        return lastError();
    }
    status.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                            data.nFileSizeLow);
    return 0;
}

int makeDirectory(const QString& path) {
    return ::CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : lastError();
}

int openFile(const QString& path, OpenMode mode, FileHandle& handle) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
    case OpenMode::Read:
        break;
    case OpenMode::WriteTruncate:
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
    case OpenMode::WriteNew:
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;
        break;
    }
    // No security attributes: the handle is not inherited by the core or any other child.
    const HANDLE opened = ::CreateFileW(wide(path).c_str(), access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        handle = kNoFile;
        return lastError();
    }
    handle = reinterpret_cast<FileHandle>(opened);
    return 0;
}

int readFile(FileHandle handle, char* buffer, std::size_t size, std::size_t& got) {
    DWORD count = 0;
    if (!::ReadFile(toHandle(handle), buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)),
                    &count, nullptr)) {
        got = 0;
        return lastError();
    }
    got = count;
    return 0;
}

int writeFile(FileHandle handle, const char* data, std::size_t size, std::size_t& written) {
    DWORD count = 0;
    if (!::WriteFile(toHandle(handle), data, static_cast<DWORD>(std::min(size, kMaxTransfer)),
                     &count, nullptr)) {
        written = 0;
        return lastError();
    }
    written = count;
    return 0;
}

int flushFile(FileHandle handle) {
    return ::FlushFileBuffers(toHandle(handle)) ? 0 : lastError();
}

int closeFile(FileHandle handle) {
    return ::CloseHandle(toHandle(handle)) ? 0 : lastError();
}

int removeFile(const QString& path) {
    return ::DeleteFileW(wide(path).c_str()) ? 0 : lastError();
}

int replaceFile(const QString& from, const QString& to) {
    // Write-through: the call returns once the move is on the device, which stands in for the
    // folder flush that Windows has no way to make.
    return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : lastError();
}

int linkFile(const QString& from, const QString& to) {
    return ::CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr) ? 0 : lastError();
}

int flushFolder(const QString&) {
    return 0;
}

#else

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

int result(int returned) {
    return returned == 0 ? 0 : errno;
}

} // namespace

int statPath(const QString& path, PathStatus& status) {
    struct stat info {};
    if (::stat(native(path).constData(), &info) != 0) {
        return errno;
    }
    status.isDirectory = S_ISDIR(info.st_mode);
    status.size = info.st_size;
    return 0;
}

int makeDirectory(const QString& path) {
    return result(::mkdir(native(path).constData(), 0755));
}

int openFile(const QString& path, OpenMode mode, FileHandle& handle) {
    int flags = O_RDONLY;
    switch (mode) {
    case OpenMode::Read:
        break;
    case OpenMode::WriteTruncate:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case OpenMode::WriteNew:
        flags = O_WRONLY | O_CREAT | O_EXCL;
        break;
    }
    const QByteArray name = native(path);
    int fd;
    do {
        fd = ::open(name.constData(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    handle = fd;
    return fd < 0 ? errno : 0;
}

int readFile(FileHandle handle, char* buffer, std::size_t size, std::size_t& got) {
    for (;;) {
        const ssize_t count = ::read(static_cast<int>(handle), buffer, size);
        if (count >= 0) {
            got = static_cast<std::size_t>(count);
            return 0;
        }
        if (errno != EINTR) {
            got = 0;
            return errno;
        }
    }
}

int writeFile(FileHandle handle, const char* data, std::size_t size, std::size_t& written) {
    for (;;) {
        const ssize_t count = ::write(static_cast<int>(handle), data, size);
        if (count >= 0) {
            written = static_cast<std::size_t>(count);
            return 0;
        }
        if (errno != EINTR) {
            written = 0;
            return errno;
        }
    }
}

int flushFile(FileHandle handle) {
    return result(::fsync(static_cast<int>(handle)));
}

int closeFile(FileHandle handle) {
    // Linux releases the descriptor even when close is interrupted; closing it again could close
    // a file another thread has opened meanwhile.
    if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

int removeFile(const QString& path) {
    return result(::unlink(native(path).constData()));
}

int replaceFile(const QString& from, const QString& to) {
    return result(::rename(native(from).constData(), native(to).constData()));
}

int linkFile(const QString& from, const QString& to) {
    return result(::link(native(from).constData(), native(to).constData()));
}

int flushFolder(const QString& path) {
    int fd;
    do {
        fd = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    // Some file systems cannot flush a folder at all; they offer nothing more to wait for, and
    // refusing every install there would be worse.
    int error = 0;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        error = errno;
    }
    const int closed = closeFile(fd);
    return error != 0 ? error : closed;
}

#endif

} // namespace zavrin::platform
