#pragma once

#include "app/core/sha256.h"

#include <cstddef>
#include <cstdint>

// The two compression kernels behind sha256(), exposed so that tests and benchmarks can drive
// each one directly whatever the processor would pick.
namespace zavrin::sha256_detail {

// Hash state: the eight 32-bit working words H0..H7 of FIPS 180-4.
using Sha256State = std::uint32_t[8];

// K0..K63, the first 32 bits of the fractional parts of the cube roots of the first 64 primes.
// Aligned so the SHA-NI kernel can load four at a time.
alignas(16) extern const std::uint32_t kSha256RoundConstants[64];

// Runs the compression function over `blocks` consecutive 64-byte blocks. `data` needs no
// particular alignment.
using Sha256BlockFn = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

void sha256BlocksPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// Needs the SHA, SSE4.1 and SSSE3 instruction set extensions: call only when
// sha256ShaNiAvailable() says so.
void sha256BlocksShaNi(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// Asks CPUID whether the processor has SHA-NI together with SSE4.1 and SSSE3.
bool sha256ShaNiAvailable();

// The kernel sha256() uses on this machine, chosen once.
Sha256BlockFn sha256ActiveKernel();

// The whole message (padding and length included) through the given kernel.
Sha256Digest sha256With(Sha256BlockFn kernel, const void* data, std::size_t size);

} // namespace zavrin::sha256_detail
