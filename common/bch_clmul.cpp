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

} // namespace

BCH_CLMUL_TARGET void clmul_register224(const uint8_t* unit, const uint64_t* c, uint64_t reg[4])
{
    // Two 8-byte words per step; each word times its own 224-bit constant,
    // summed into four 128-bit columns at offsets 0, 64, 128 and 192 bits.
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    __m128i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int p = 0; p < 64; p += 2) {
        const __m128i d = load(unit + 16 * p);
        const __m128i e = load(unit + 16 * p + 16);
        const uint64_t* k = c + size_t(p) * 8;
        __m128i k0 = load(k), k1 = load(k + 2), k2 = load(k + 4), k3 = load(k + 6);
        a0 = _mm_xor_si128(a0, _mm_xor_si128(_mm_clmulepi64_si128(d, k0, 0x00), _mm_clmulepi64_si128(d, k0, 0x11)));
        a1 = _mm_xor_si128(a1, _mm_xor_si128(_mm_clmulepi64_si128(d, k1, 0x00), _mm_clmulepi64_si128(d, k1, 0x11)));
        a2 = _mm_xor_si128(a2, _mm_xor_si128(_mm_clmulepi64_si128(d, k2, 0x00), _mm_clmulepi64_si128(d, k2, 0x11)));
        a3 = _mm_xor_si128(a3, _mm_xor_si128(_mm_clmulepi64_si128(d, k3, 0x00), _mm_clmulepi64_si128(d, k3, 0x11)));
        k0 = load(k + 8), k1 = load(k + 10), k2 = load(k + 12), k3 = load(k + 14);
        b0 = _mm_xor_si128(b0, _mm_xor_si128(_mm_clmulepi64_si128(e, k0, 0x00), _mm_clmulepi64_si128(e, k0, 0x11)));
        b1 = _mm_xor_si128(b1, _mm_xor_si128(_mm_clmulepi64_si128(e, k1, 0x00), _mm_clmulepi64_si128(e, k1, 0x11)));
        b2 = _mm_xor_si128(b2, _mm_xor_si128(_mm_clmulepi64_si128(e, k2, 0x00), _mm_clmulepi64_si128(e, k2, 0x11)));
        b3 = _mm_xor_si128(b3, _mm_xor_si128(_mm_clmulepi64_si128(e, k3, 0x00), _mm_clmulepi64_si128(e, k3, 0x11)));
    }
    a0 = _mm_xor_si128(a0, b0);
    a1 = _mm_xor_si128(a1, b1);
    a2 = _mm_xor_si128(a2, b2);
    a3 = _mm_xor_si128(a3, b3);

    // The trailing 4 bytes.
    uint32_t w32;
    std::memcpy(&w32, unit + 1024, 4);
    const uint64_t* kt = c + 512;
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
    const uint64_t mu = c[516];
    const uint64_t* glo = c + 517;
    const uint64_t A = (s3 >> 32) | (s4 << 32);
    const uint64_t q = A ^ hi64(clmul_lo(A, mu));
    const __m128i q0 = clmul_lo(q, glo[0]), q1 = clmul_lo(q, glo[1]);
    const __m128i q2 = clmul_lo(q, glo[2]), q3 = clmul_lo(q, glo[3]);
    reg[0] = s0 ^ lo64(q0);
    reg[1] = s1 ^ hi64(q0) ^ lo64(q1);
    reg[2] = s2 ^ hi64(q1) ^ lo64(q2);
    reg[3] = (s3 ^ hi64(q2) ^ lo64(q3)) & 0xFFFFFFFFu;
}

} // namespace bch_detail

#else

namespace bch_detail {
bool cpu_has_clmul() { return false; }
void clmul_register224(const uint8_t*, const uint64_t*, uint64_t reg[4]) { std::memset(reg, 0, 4 * sizeof(uint64_t)); }
} // namespace bch_detail

#endif
