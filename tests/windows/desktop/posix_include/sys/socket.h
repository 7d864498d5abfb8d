#pragma once

// The one socket call the test support makes on a Qt socket's descriptor, in its POSIX form,
// over Winsock for the Windows build of the tests.
#include <winsock2.h>

#include <cstddef>

inline int setsockopt(int fd, int level, int name, const linger* value, std::size_t size) {
    return ::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(value),
                        static_cast<int>(size));
}
