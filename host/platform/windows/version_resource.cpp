#include "host/platform/windows/version_resource.h"

#include <cwchar>
#include <vector>

#include "host/platform/windows/wide_text.h"
#include "host/platform/windows/win32.h"

namespace zavrin::win {

std::optional<std::string> VersionString(const std::wstring& executable, const wchar_t* name) {
    const DWORD size = ::GetFileVersionInfoSizeW(executable.c_str(), nullptr);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> block(size);
    if (!::GetFileVersionInfoW(executable.c_str(), 0, size, block.data())) {
        return std::nullopt;
    }
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT translationBytes = 0;
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                          reinterpret_cast<void**>(&translations), &translationBytes) ||
        translationBytes < sizeof(Translation)) {
        return std::nullopt;
    }
    wchar_t path[128];
    std::swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
                  translations[0].codePage, name);
    wchar_t* value = nullptr;
    UINT units = 0;
    if (!::VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &units) || !value) {
        return std::nullopt;
    }
    // The length counts the terminator when there is one.
    std::wstring_view text(value, units);
    if (!text.empty() && text.back() == L'\0') {
        text.remove_suffix(1);
    }
    return WideToUtf8(text);
}

std::optional<ExecutableVersion> RunningExecutableVersion() {
    std::vector<wchar_t> path(32768);
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return std::nullopt;
    }
    const std::optional<std::string> product =
        VersionString(std::wstring(path.data(), length), L"ProductVersion");
    if (!product || product->empty()) {
        return std::nullopt;
    }
    const std::size_t plus = product->find('+');
    if (plus == std::string::npos) {
        return ExecutableVersion{*product, std::string()};
    }
    return ExecutableVersion{product->substr(0, plus), product->substr(plus + 1)};
}

} // namespace zavrin::win
