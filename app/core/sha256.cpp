/*
 * Computes SHA-256 digests as raw bytes or hexadecimal text. Data runs from sha256Hex through
 * sha256 into sha256With, which lays out the message in 64-byte blocks and passes them to a
 * compression kernel through a function pointer. The eight-word state lives on sha256With's stack
 * and carries over from the whole blocks to the padded end, so those two kernel calls must stay in
 * that order. The only state shared between calls is the kernel choice.
 */
#include "app/core/sha256.h"

#include "app/core/sha256_internal.h"

#include <cstring>

namespace zavrin {
namespace sha256_detail {

alignas(16) const std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

Sha256BlockFn sha256ActiveKernel() {
    // Chosen once; a function-local static is safe when the first calls race on worker threads.
    static const Sha256BlockFn kernel =
        sha256ShaNiAvailable() ? &sha256BlocksShaNi : &sha256BlocksPortable;
    return kernel;
}

Sha256Digest sha256With(Sha256BlockFn kernel, const void* data, std::size_t size) {
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* bytes = static_cast<const std::uint8_t*>(data);

    // Whole blocks straight from the caller's buffer; only the tail is copied.
    const std::size_t wholeBlocks = size / 64;
    // Skipping the call for short input means the kernel is not handed a null pointer when an
    // empty message comes with null data.
    if (wholeBlocks > 0) {
        kernel(state, bytes, wholeBlocks);
    }
    const std::size_t tail = size % 64;

    // The tail, the 0x80 marker, zero fill and the 64-bit big-endian bit length: one block when
    // the tail leaves room for the nine bytes, two otherwise.
    std::uint8_t last[128] = {};
    // memcpy must not receive a null source even for zero bytes, so an empty tail is skipped.
    if (tail > 0) {
        std::memcpy(last, bytes + wholeBlocks * 64, tail);
    }
    last[tail] = 0x80;
    // A tail of 55 gives 55 + 1 + 8 = 64 bytes and fits one block; 56 would need 65, so the length
    // moves to a second block.
    const std::size_t lastBlocks = tail < 56 ? 1 : 2;
    // Widened before multiplying, since a 32-bit size_t would wrap at 512 MiB.
    const std::uint64_t bitLength = static_cast<std::uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) {
        // Writes backwards from the end of the final block: three message bytes are 24 bits, so
        // 0x18 lands in last[63] and the seven bytes before it stay zero.
        last[lastBlocks * 64 - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
    }
    kernel(state, last, lastBlocks);

    Sha256Digest digest;
    for (int i = 0; i < 8; ++i) {
        // Shifts fix the byte order whatever the host: a word 0x01020304 comes out as 01 02 03 04.
        digest[4 * i + 0] = static_cast<std::uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return digest;
}

} // namespace sha256_detail

Sha256Digest sha256(const void* data, std::size_t size) {
    return sha256_detail::sha256With(sha256_detail::sha256ActiveKernel(), data, size);
}

std::string sha256Hex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const Sha256Digest digest = sha256(data, size);
    std::string hex(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The high nibble goes first, so byte 0xaf fills two characters with "af"; 32 bytes fill
        // exactly the 64 reserved.
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return hex;
}

} // namespace zavrin
