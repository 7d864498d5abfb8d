#pragma once

// The one way this folder includes the Windows headers: Winsock 2 before windows.h, and the
// Windows 10 API level the manifest declares.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
