#include "host/platform/windows/registry_record.h"

#include "host/platform/windows/win32.h"
#include "host/platform/windows/win_handle.h"

namespace zavrin::win {

RegistryRecord::Load RegistryRecord::Read(std::span<std::uint8_t> out) const {
    if (out.size() != _size) {
        return Load::Error;
    }
    DWORD size = static_cast<DWORD>(_size);
    const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, _keyPath, kRecordValueName,
                                          RRF_RT_REG_BINARY, nullptr, out.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
        return Load::None;
    }
    // A longer value reports ERROR_MORE_DATA, a shorter one success with its own size.
    if (status != ERROR_SUCCESS || size != _size) {
        return Load::Error;
    }
    return Load::Loaded;
}

bool RegistryRecord::Write(std::span<const std::uint8_t> bytes) const {
    if (bytes.size() != _size) {
        return false;
    }
    UniqueKey key;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, _keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE, nullptr, key.out(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    return ::RegSetValueExW(key.get(), kRecordValueName, 0, REG_BINARY, bytes.data(),
                            static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS &&
           ::RegFlushKey(key.get()) == ERROR_SUCCESS;
}

bool RegistryRecord::Remove() const {
    const LSTATUS status = ::RegDeleteKeyW(HKEY_CURRENT_USER, _keyPath);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ||
           status == ERROR_PATH_NOT_FOUND;
}

} // namespace zavrin::win
