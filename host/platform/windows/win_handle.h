#pragma once

#include <utility>

#include "host/platform/windows/win32.h"

namespace zavrin::win {

// Owns a kernel handle. Null and INVALID_HANDLE_VALUE both mean none, so the results of
// CreateFileW and of the Open* calls fit alike.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : _handle(Normal(handle)) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : _handle(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }
    HANDLE Release() { return std::exchange(_handle, nullptr); }
    void Reset(HANDLE handle = nullptr) {
        if (_handle) {
            ::CloseHandle(_handle);
        }
        _handle = Normal(handle);
    }

private:
    static HANDLE Normal(HANDLE handle) {
        return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

    HANDLE _handle = nullptr;
};

// Owns a mapped view of a section.
class MappedView {
public:
    MappedView() = default;
    explicit MappedView(void* view) : _view(view) {}
    ~MappedView() { Reset(); }
    MappedView(MappedView&& other) noexcept : _view(std::exchange(other._view, nullptr)) {}
    MappedView& operator=(MappedView&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other._view, nullptr));
        }
        return *this;
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    void* get() const { return _view; }
    explicit operator bool() const { return _view != nullptr; }
    void Reset(void* view = nullptr) {
        if (_view) {
            ::UnmapViewOfFile(_view);
        }
        _view = view;
    }

private:
    void* _view = nullptr;
};

// Owns an open registry key.
class UniqueKey {
public:
    UniqueKey() = default;
    ~UniqueKey() {
        if (_key) {
            ::RegCloseKey(_key);
        }
    }
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;

    HKEY get() const { return _key; }
    HKEY* out() { return &_key; }

private:
    HKEY _key = nullptr;
};

} // namespace zavrin::win
