#pragma once

#include <functional>
#include <optional>

#include "host/platform/windows/win32.h"

namespace zavrin::win {

// Where Windows keeps the user's app theme: the DWORD "AppsUseLightTheme" under
// HKEY_CURRENT_USER, 0 for dark.
inline constexpr const wchar_t* kPersonalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const wchar_t* kAppsUseLightThemeValue = L"AppsUseLightTheme";
// DWMWA_USE_IMMERSIVE_DARK_MODE; older mingw headers do not name it.
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;

// Whether the title bar should be dark: true when the value is 0, false for any other number,
// none when it cannot be read as a DWORD (missing, another type), so nothing is changed then.
std::optional<bool> DarkTitleBarWanted();

// Sets one DWM attribute of a window; DwmSetWindowAttribute in the program, a recorder in tests.
using WindowAttributeSetter = std::function<HRESULT(HWND, DWORD, const void*, DWORD)>;
WindowAttributeSetter DwmAttributeSetter();

// Makes the window's title bar follow the system's app theme. Gives the value it set, none when
// the preference could not be read or the window manager refused it.
std::optional<bool> ApplyTitleBarTheme(HWND window, const WindowAttributeSetter& setter);

// The messages after which the theme is applied again: the window manager's colorisation
// change, and the settings broadcast Windows sends when the light/dark choice flips
// ("ImmersiveColorSet"), which is the one that arrives for that switch alone.
bool IsThemeChangeMessage(UINT message, LPARAM lparam);

} // namespace zavrin::win
