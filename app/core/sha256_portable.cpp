/*
 * Compresses 64-byte blocks into a SHA-256 state using plain integer arithmetic. Each block is
 * loaded as sixteen big-endian words, run through 64 rounds on local copies of the state, then
 * added back into it. The state is both input and output, so consecutive calls continue one hash,
 * and padding must already be in the data. All additions rely on unsigned 32-bit wraparound.
 */
#include "app/core/sha256_internal.h"

namespace zavrin::sha256_detail {
namespace {

inline std::uint32_t rotr(std::uint32_t x, int n) {
    // n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; the callers
    // here use 2 to 25.
    return (x >> n) | (x << (32 - n));
}

// Byte by byte so the input may sit at any address and the result is the same on any host order.
inline std::uint32_t loadBigEndian(const std::uint8_t* p) {
    // Each byte is widened before the shift; otherwise it would promote to a signed int and a high
    // first byte would shift into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::uint32_t bigSigma0(std::uint32_t x) {
    return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
inline std::uint32_t bigSigma1(std::uint32_t x) {
    return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
inline std::uint32_t smallSigma0(std::uint32_t x) {
    return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
inline std::uint32_t smallSigma1(std::uint32_t x) {
    return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}
inline std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Each bit of x selects the matching bit of y when set, or of z when clear.
    return (x & y) ^ (~x & z);
}
inline std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) ^ (x & z) ^ (y & z);
}

} // namespace

void sha256BlocksPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    const std::uint32_t* k = kSha256RoundConstants;
    for (; blocks > 0; --blocks, data += 64) {
        // The schedule kept as a 16-word ring: W[t] replaces W[t-16] in place.
        std::uint32_t w[16];
        for (int t = 0; t < 16; ++t) {
            w[t] = loadBigEndian(data + 4 * t);
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            if (t >= 16) {
                // At t = 16 slot 0 still holds W[0], and the sum adds W[14], W[9] and W[1] through
                // their functions, turning it into W[16]. The slots read were not yet overwritten
                // beyond the 16-word window.
                w[t & 15] +=
                    smallSigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + smallSigma0(w[(t - 15) & 15]);
            }
            const std::uint32_t t1 = h + bigSigma1(e) + choose(e, f, g) + k[t] + w[t & 15];
            const std::uint32_t t2 = bigSigma0(a) + majority(a, b, c);
            // The order matters: each variable takes its neighbour's old value before that
            // neighbour changes, and e needs d before d is replaced.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the block's starting state to the round output chains this block to the next one.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace zavrin::sha256_detail
