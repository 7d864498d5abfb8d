#pragma once

// Forced into the app sources that still use POSIX file calls when they are compiled for
// Windows. mingw-w64's C runtime has most of them; these are the gaps.
#include <cerrno>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <unistd.h>

// Every open in those sources names O_CLOEXEC, so it also carries binary mode: the C runtime's
// default text mode would rewrite line ends in the files it reads and writes.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
// Windows cannot open a folder as a file; such an open fails and says so.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif

inline int fsync(int fd) {
    return _commit(fd);
}

// Folders have no POSIX mode bits here; the two-argument form simply creates the folder.
inline int mkdir(const char* path, int) {
    return _mkdir(path);
}

// No hard links through the C runtime: the refusal a file system without them gives, which the
// callers already answer with a copy.
inline int link(const char*, const char*) {
    errno = EPERM;
    return -1;
}
