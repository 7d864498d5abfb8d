#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zavrin::win {

// Where the two recovery records live, under HKEY_CURRENT_USER, each as the REG_BINARY value
// "Snapshot".
inline constexpr const wchar_t* kProxyRecoveryKey = L"Software\\Zavrin\\ProxyRecovery";
inline constexpr const wchar_t* kTunRecoveryKey = L"Software\\Zavrin\\TunRecovery";
inline constexpr const wchar_t* kRecordValueName = L"Snapshot";

// A fixed-size recovery record in the registry. The key exists only while a record does.
class RegistryRecord {
public:
    enum class Load { None, Loaded, Error };

    // `keyPath` under HKEY_CURRENT_USER; `size` is the only size a record may have.
    RegistryRecord(const wchar_t* keyPath, std::size_t size) : _keyPath(keyPath), _size(size) {}

    // None when the key or the value is missing; Loaded only for a REG_BINARY value of exactly
    // the record's size, read into `out` (which must be that long); Error for anything else.
    Load Read(std::span<std::uint8_t> out) const;
    // Creates the key, writes the whole value and flushes it: true only when it is on disk.
    bool Write(std::span<const std::uint8_t> bytes) const;
    // Deletes the key; true also when it was not there.
    bool Remove() const;

private:
    const wchar_t* _keyPath;
    std::size_t _size;
};

} // namespace zavrin::win
