#pragma once

#include <cstddef>
#include <cstdint>

namespace zavrin::tun_detail {

// The records are little-endian whatever the byte order of the machine.
template <typename T> void PutLe(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

template <typename T> T GetLe(const std::uint8_t* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
    }
    return value;
}

} // namespace zavrin::tun_detail
