#include "app/core/sha256_internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

// Only the kernel is built for these extensions; the rest of the file, the CPU probe included,
// stays baseline x86-64. The kernel is only ever called after sha256ShaNiAvailable().
#define ZAVRIN_SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace zavrin::sha256_detail {

bool sha256ShaNiAvailable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
}

// One group of four rounds, following Intel's SHA extensions sequence. The message words of
// group i live in m(i % 4); while group i runs, msg2 finishes the words of group i + 1 and
// msg1 starts those of group i + 3, so the schedule never waits on the rounds.
// cur holds the words of this group, prev those of the group before, next those of the one after.
#define ZAVRIN_SHANI_ROUNDS(group, cur, prev, next, doMsg2, doMsg1)                                \
    do {                                                                                           \
        __m128i wk = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(           \
                                            kSha256RoundConstants + 4 * (group))));                \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                              \
        if (doMsg2) {                                                                              \
            next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4));                             \
            next = _mm_sha256msg2_epu32(next, cur);                                                \
        }                                                                                          \
        wk = _mm_shuffle_epi32(wk, 0x0e);                                                          \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);                                              \
        if (doMsg1) {                                                                              \
            prev = _mm_sha256msg1_epu32(prev, cur);                                                \
        }                                                                                          \
    } while (false)

ZAVRIN_SHANI_TARGET
void sha256BlocksShaNi(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    // Big-endian words to little-endian lanes.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // sha256rnds2 wants the state as {A,B,E,F} and {C,D,G,H}.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abefStart = abef;
        const __m128i cdghStart = cdgh;

        __m128i m0 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 0)), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)),
                                      byteSwap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)),
                                      byteSwap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)),
                                      byteSwap);

        //                  group cur prev next msg2   msg1
        ZAVRIN_SHANI_ROUNDS(0, m0, m3, m1, false, false);
        ZAVRIN_SHANI_ROUNDS(1, m1, m0, m2, false, true);
        ZAVRIN_SHANI_ROUNDS(2, m2, m1, m3, false, true);
        ZAVRIN_SHANI_ROUNDS(3, m3, m2, m0, true, true);
        ZAVRIN_SHANI_ROUNDS(4, m0, m3, m1, true, true);
        ZAVRIN_SHANI_ROUNDS(5, m1, m0, m2, true, true);
        ZAVRIN_SHANI_ROUNDS(6, m2, m1, m3, true, true);
        ZAVRIN_SHANI_ROUNDS(7, m3, m2, m0, true, true);
        ZAVRIN_SHANI_ROUNDS(8, m0, m3, m1, true, true);
        ZAVRIN_SHANI_ROUNDS(9, m1, m0, m2, true, true);
        ZAVRIN_SHANI_ROUNDS(10, m2, m1, m3, true, true);
        ZAVRIN_SHANI_ROUNDS(11, m3, m2, m0, true, true);
        ZAVRIN_SHANI_ROUNDS(12, m0, m3, m1, true, true);
        ZAVRIN_SHANI_ROUNDS(13, m1, m0, m2, true, false);
        ZAVRIN_SHANI_ROUNDS(14, m2, m1, m3, true, false);
        ZAVRIN_SHANI_ROUNDS(15, m3, m2, m0, false, false);

        abef = _mm_add_epi32(abef, abefStart);
        cdgh = _mm_add_epi32(cdgh, cdghStart);
    }

    // Back to H0..H7 order.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    dcba = _mm_blend_epi16(feba, dchg, 0xf0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

} // namespace zavrin::sha256_detail

#else

namespace zavrin::sha256_detail {

bool sha256ShaNiAvailable() {
    return false;
}

// Never chosen off x86; kept so the kernel table links on every architecture.
void sha256BlocksShaNi(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    sha256BlocksPortable(state, data, blocks);
}

} // namespace zavrin::sha256_detail

#endif
