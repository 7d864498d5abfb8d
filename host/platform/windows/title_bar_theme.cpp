#include "host/platform/windows/title_bar_theme.h"

#include <cwchar>

namespace zavrin::win {

namespace {

using DwmSetWindowAttributeFunction = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

// dwmapi is looked up on first use instead of linked: guards and the self-test never load it,
// and a system without it simply keeps its default title bar.
DwmSetWindowAttributeFunction LoadDwmSetWindowAttribute() {
    static const DwmSetWindowAttributeFunction function = [] {
        HMODULE dwm = ::LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!dwm) {
            return DwmSetWindowAttributeFunction{};
        }
        return reinterpret_cast<DwmSetWindowAttributeFunction>(
            reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute")));
    }();
    return function;
}

} // namespace

std::optional<bool> DarkTitleBarWanted() {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightThemeValue,
                       RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value == 0;
}

WindowAttributeSetter DwmAttributeSetter() {
    return [](HWND window, DWORD attribute, const void* data, DWORD size) -> HRESULT {
        const DwmSetWindowAttributeFunction set = LoadDwmSetWindowAttribute();
        return set ? set(window, attribute, data, size) : E_NOTIMPL;
    };
}

std::optional<bool> ApplyTitleBarTheme(HWND window, const WindowAttributeSetter& setter) {
    const std::optional<bool> dark = DarkTitleBarWanted();
    if (!dark || !window) {
        return std::nullopt;
    }
    const BOOL value = *dark ? TRUE : FALSE;
    if (FAILED(setter(window, kDwmUseImmersiveDarkMode, &value, sizeof value))) {
        return std::nullopt;
    }
    return dark;
}

bool IsThemeChangeMessage(UINT message, LPARAM lparam) {
    if (message == WM_DWMCOLORIZATIONCOLORCHANGED) {
        return true;
    }
    if (message == WM_SETTINGCHANGE && lparam != 0) {
        return std::wcscmp(reinterpret_cast<const wchar_t*>(lparam), L"ImmersiveColorSet") == 0;
    }
    return false;
}

} // namespace zavrin::win
