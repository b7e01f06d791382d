// Carry-less multiplication kernel of the BCH encoder (t = 16). Built without
// any -m flags: the functions carry their own target attribute and are only
// called after the CPU check.
#include "common/bch.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#define BCH_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

namespace bch_detail {

bool cpu_has_clmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

namespace {

BCH_CLMUL_TARGET inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
BCH_CLMUL_TARGET inline uint64_t lo64(__m128i v) { return uint64_t(_mm_cvtsi128_si64(v)); }
BCH_CLMUL_TARGET inline uint64_t hi64(__m128i v) { return uint64_t(_mm_extract_epi64(v, 1)); }
BCH_CLMUL_TARGET inline __m128i clmul_lo(uint64_t a, uint64_t b)
{
    return _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a)), _mm_cvtsi64_si128(int64_t(b)), 0x00);
}

// Folds the four 128-bit columns (at bit offsets 0, 64, 128, 192) and the
// trailing 4 bytes into the 224-bit register.
BCH_CLMUL_TARGET inline void finish(__m128i a0, __m128i a1, __m128i a2, __m128i a3, const uint8_t* unit,
                                    const uint64_t* c, uint64_t reg[4])
{
    uint32_t w32;
    std::memcpy(&w32, unit + kClmulUnitWords * 8, 4);
    const uint64_t* kt = c + kClmulTailAt;
    const __m128i d = _mm_cvtsi64_si128(int64_t(w32));
    const __m128i t01 = load(kt), t23 = load(kt + 2);
    a0 = _mm_xor_si128(a0, _mm_clmulepi64_si128(d, t01, 0x00));
    a1 = _mm_xor_si128(a1, _mm_clmulepi64_si128(d, t01, 0x10));
    a2 = _mm_xor_si128(a2, _mm_clmulepi64_si128(d, t23, 0x00));
    a3 = _mm_xor_si128(a3, _mm_clmulepi64_si128(d, t23, 0x10));

    // The sum S, below x^288, as five words.
    const uint64_t s0 = lo64(a0);
    const uint64_t s1 = hi64(a0) ^ lo64(a1);
    const uint64_t s2 = hi64(a1) ^ lo64(a2);
    const uint64_t s3 = hi64(a2) ^ lo64(a3);
    const uint64_t s4 = hi64(a3);

    // Barrett: S = A x^224 + B; q = floor(A x^224 / g*); S mod g* = B ^ low224(q g*).
    const uint64_t mu = c[kClmulMuAt];
    const uint64_t* glo = c + kClmulPolyAt;
    const uint64_t A = (s3 >> 32) | (s4 << 32);
    const uint64_t q = A ^ hi64(clmul_lo(A, mu));
    const __m128i q0 = clmul_lo(q, glo[0]), q1 = clmul_lo(q, glo[1]);
    const __m128i q2 = clmul_lo(q, glo[2]), q3 = clmul_lo(q, glo[3]);
    reg[0] = s0 ^ lo64(q0);
    reg[1] = s1 ^ hi64(q0) ^ lo64(q1);
    reg[2] = s2 ^ hi64(q1) ^ lo64(q2);
    reg[3] = (s3 ^ hi64(q2) ^ lo64(q3)) & 0xFFFFFFFFu;
}

BCH_CLMUL_TARGET inline __m128i mul_pair(__m128i d, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(d, k, 0x00), _mm_clmulepi64_si128(d, k, 0x11));
}

#define BCH_VPCLMUL_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

BCH_VPCLMUL_TARGET inline __m256i mul_quad(__m256i d, const uint64_t* k)
{
    const __m256i kv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k));
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(d, kv, 0x00), _mm256_clmulepi64_epi128(d, kv, 0x11));
}

BCH_VPCLMUL_TARGET inline __m128i fold_lanes(__m256i v)
{
    return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

} // namespace

bool cpu_has_vpclmul()
{
    __builtin_cpu_init();
    return cpu_has_clmul() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

// Each 8-byte word times its own 224-bit constant, summed into four columns;
// words are taken four at a time (two 128-bit halves per group).
BCH_CLMUL_TARGET void clmul_register224(const uint8_t* unit, const uint64_t* c, uint64_t reg[4])
{
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    __m128i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int g = 0; g < 32; ++g) {
        const __m128i d = load(unit + 32 * g);
        const __m128i e = load(unit + 32 * g + 16);
        const uint64_t* k = c + size_t(g) * 16;
        a0 = _mm_xor_si128(a0, mul_pair(d, load(k)));
        a1 = _mm_xor_si128(a1, mul_pair(d, load(k + 4)));
        a2 = _mm_xor_si128(a2, mul_pair(d, load(k + 8)));
        a3 = _mm_xor_si128(a3, mul_pair(d, load(k + 12)));
        b0 = _mm_xor_si128(b0, mul_pair(e, load(k + 2)));
        b1 = _mm_xor_si128(b1, mul_pair(e, load(k + 6)));
        b2 = _mm_xor_si128(b2, mul_pair(e, load(k + 10)));
        b3 = _mm_xor_si128(b3, mul_pair(e, load(k + 14)));
    }
    finish(_mm_xor_si128(a0, b0), _mm_xor_si128(a1, b1), _mm_xor_si128(a2, b2), _mm_xor_si128(a3, b3), unit, c,
           reg);
}

// The same sums with 256-bit carry-less multiplies: one group of four words
// per load, two groups per step.
BCH_VPCLMUL_TARGET void vpclmul_register224(const uint8_t* unit, const uint64_t* c, uint64_t reg[4])
{
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    __m256i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int g = 0; g < 32; g += 2) {
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unit + 32 * g));
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unit + 32 * g + 32));
        const uint64_t* k = c + size_t(g) * 16;
        a0 = _mm256_xor_si256(a0, mul_quad(d, k));
        a1 = _mm256_xor_si256(a1, mul_quad(d, k + 4));
        a2 = _mm256_xor_si256(a2, mul_quad(d, k + 8));
        a3 = _mm256_xor_si256(a3, mul_quad(d, k + 12));
        b0 = _mm256_xor_si256(b0, mul_quad(e, k + 16));
        b1 = _mm256_xor_si256(b1, mul_quad(e, k + 20));
        b2 = _mm256_xor_si256(b2, mul_quad(e, k + 24));
        b3 = _mm256_xor_si256(b3, mul_quad(e, k + 28));
    }
    finish(fold_lanes(_mm256_xor_si256(a0, b0)), fold_lanes(_mm256_xor_si256(a1, b1)),
           fold_lanes(_mm256_xor_si256(a2, b2)), fold_lanes(_mm256_xor_si256(a3, b3)), unit, c, reg);
}

} // namespace bch_detail

#else

namespace bch_detail {
bool cpu_has_clmul() { return false; }
bool cpu_has_vpclmul() { return false; }
void clmul_register224(const uint8_t*, const uint64_t*, uint64_t reg[4]) { std::memset(reg, 0, 4 * sizeof(uint64_t)); }
void vpclmul_register224(const uint8_t*, const uint64_t*, uint64_t reg[4]) { std::memset(reg, 0, 4 * sizeof(uint64_t)); }
} // namespace bch_detail

#endif
