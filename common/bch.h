#pragma once
// BCH parity for raw NAND units, in the layout the chips' NAND controller
// expects.
//
// A unit is 1024 data bytes plus 4 system bytes (1028 protected bytes). The
// code is binary BCH over GF(2^14) (primitive polynomial
// x^14 + x^8 + x^7 + x^6 + x^4 + x^2 + 1) correcting t bit errors; its
// generator g(x) has degree 14t (224 for t = 16), so a unit gets 28 parity
// bytes at t = 16 and an encoded unit is 1056 bytes:
//
//   offset  size  meaning
//   0       1024  data
//   1024    4     system bytes
//   1028    28    parity (t = 16), byte q = bits 8q..8q+7 of the register
//
// The parity register is the remainder of the unit (bytes in order, each byte
// least significant bit first, first bit the highest power) times x^deg
// divided by g(x). For t = 16, 24 and 60 it is then XORed with the complement
// of the register of an all-0xFF unit, so an erased unit carries 0xFF parity.
//
// One codec configuration per process: bch_init must run before the first
// bch_encode and not while another thread encodes; bch_encode only reads the
// codec state and may run on several threads at once.
#include <cstdint>

// The unit layout above. The parity length depends on t; BCH_UNIT_BYTES is
// the unit with its parity at t = 16, the strength every writer uses.
constexpr uint32_t BCH_DATA_BYTES = 1024;
constexpr uint32_t BCH_SYSTEM_BYTES = 4;
constexpr uint32_t BCH_PROTECTED_BYTES = BCH_DATA_BYTES + BCH_SYSTEM_BYTES;  // 1028
constexpr uint32_t BCH_PARITY_BYTES_T16 = 28;
constexpr uint32_t BCH_UNIT_BYTES = BCH_PROTECTED_BYTES + BCH_PARITY_BYTES_T16;  // 1056

// Sizes of the configured codec (set by bch_init; read-only for callers).
extern uint32_t mm;               // field degree, 14
extern uint32_t DubCodeBitsNum;   // 2^mm - 1
extern uint32_t MaxBitsNum;       // t
extern uint32_t CodeBytesNum;     // 1024 data bytes
extern uint32_t CodeBitsNum;
extern uint32_t SysBytesNum;      // 4 system bytes
extern uint32_t CodeSysBytesNum;  // 1028 protected bytes
extern uint32_t CodeSysBitsNum;
extern uint32_t CodecBitsNum;     // 14t parity bits
extern uint32_t CodecBytesNum;    // parity bytes (28 for t = 16)
extern uint32_t CodecWordsNum;    // parity register in 32-bit words
extern uint32_t AllBitsNum;
extern uint32_t AllBytesNum;      // encoded unit (1056 for t = 16)

// Configures the codec for strength t (16 in use). Calling it again
// reconfigures. Returns 0, or -1 when t is 0 or above 64 (the codec is then
// left as it was).
int bch_init(uint16_t t);

// Encodes the 1028-byte unit at in: out[0..1027] receives the unit (copied
// only when out differs from in) and out[1028..] the CodecBytesNum parity
// bytes. In-place use (out == in, with room for AllBytesNum bytes) is the
// normal case. Before any bch_init only the copy is made.
void bch_encode(const uint8_t* in, uint8_t* out);

// Internals exposed for the tests and the benchmarks: the encoder paths
// behind bch_encode. The carry-less paths exist for t = 16 on CPUs with
// PCLMULQDQ (and AVX2 + VPCLMULQDQ for the 256-bit one); bch_encode takes the
// widest one available, else the tables.
namespace bch_detail {
bool clmul_available();    // the CPU has PCLMULQDQ and the codec is at t = 16
bool vpclmul_available();  // the same with AVX2 and VPCLMULQDQ
void encode_tables(const uint8_t* in, uint8_t* out);
void encode_clmul(const uint8_t* in, uint8_t* out);    // only when clmul_available()
void encode_vpclmul(const uint8_t* in, uint8_t* out);  // only when vpclmul_available()

// Carry-less kernels (common/bch_clmul.cpp): the 224-bit register, as four
// little-endian 64-bit words, of one 1028-byte unit. consts holds, in 64-bit
// words from these offsets:
//   kClmulFoldAt   for the 8-byte words j = 0..127 of the unit in groups of
//                  four, the constants K[j] = x^(64j - 8224) mod g*(x) as
//                  {K[4q][i], K[4q+1][i], K[4q+2][i], K[4q+3][i]} for
//                  i = 0..3 (word i of each constant)
//   kClmulTailAt   the four words of x^-32 mod g* for the trailing 4 bytes
//   kClmulMuAt     the low 64 bits of floor(x^288 / g*)
//   kClmulPolyAt   g*(x) - x^224 in four words
// g* is the reversed generator; see bch.cpp.
constexpr int kClmulUnitWords = BCH_PROTECTED_BYTES / 8;  // 128 whole words, then 4 bytes
constexpr int kClmulFoldAt = 0;
constexpr int kClmulTailAt = kClmulFoldAt + kClmulUnitWords * 4;  // 512
constexpr int kClmulMuAt = kClmulTailAt + 4;                      // 516
constexpr int kClmulPolyAt = kClmulMuAt + 1;                      // 517
constexpr int kClmulConstWords = kClmulPolyAt + 4;
static_assert(kClmulConstWords == 32 * 16 + 4 + 1 + 4);
bool cpu_has_clmul();
bool cpu_has_vpclmul();
void clmul_register224(const uint8_t* unit, const uint64_t* consts, uint64_t reg[4]);
void vpclmul_register224(const uint8_t* unit, const uint64_t* consts, uint64_t reg[4]);
}  // namespace bch_detail
