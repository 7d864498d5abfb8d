#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zavrin {

// FIPS 180-4 SHA-256. The SHA-NI kernel is used when the processor has it; the portable one
// otherwise. Both are always built so both can be tested on any machine.
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(const void* data, std::size_t size);

// 64 lowercase hexadecimal characters.
std::string sha256Hex(const void* data, std::size_t size);
inline std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(bytes.data(), bytes.size());
}

} // namespace zavrin
