#include "common/bch.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

// How the encoder works.
//
// The literal encoder is a shift register: for every input bit, f = bit XOR
// register bit 0, shift right, XOR the packed generator when f is 1, and set
// bit deg-1 to f. Read as a little-endian integer, bit k of that register is
// the coefficient of x^k of the reversed remainder R*(x), and the whole unit
// read as a little-endian integer is the reversed message M*(x). In those
// terms the register computes
//
//     R*(x) = M*(x) * x^-8224  mod g*(x),    g*(x) = x^deg * g(1/x),
//
// (g has constant term 1, so x is invertible modulo g*). Everything after
// that is linear algebra over GF(2):
//  - the table path folds eight bytes at a time: reg = (reg ^ w) * x^-64,
//    where the low 64 bits leave through eight 256-entry tables
//    T[k][v] = v * x^(8k - 64) mod g*, and the rest is a plain shift;
//  - the carry-less paths (t = 16) multiply every 8-byte word w_j by its own
//    constant x^(64j - 8224) mod g* with PCLMULQDQ (two words per
//    instruction with VPCLMULQDQ), sum the 288-bit products with no
//    dependency between words, and reduce the sum once with a Barrett step.
// The generator itself is not kept: the tables and constants replace it.

uint32_t mm = 0;
uint32_t DubCodeBitsNum = 0;
uint32_t MaxBitsNum = 0;
uint32_t CodeBytesNum = 0;
uint32_t CodeBitsNum = 0;
uint32_t SysBytesNum = 0;
uint32_t CodeSysBytesNum = 0;
uint32_t CodeSysBitsNum = 0;
uint32_t CodecBitsNum = 0;
uint32_t CodecBytesNum = 0;
uint32_t CodecWordsNum = 0;
uint32_t AllBitsNum = 0;
uint32_t AllBytesNum = 0;

namespace {

constexpr int kFieldDegree = 14;
constexpr int kFieldSize = (1 << kFieldDegree) - 1;  // 16383
constexpr int kMaxStrength = 64;
constexpr int kMaxDegree = 896;                       // 14 * kMaxStrength
constexpr int kMaxRegWords = 14;                      // 64-bit words for t = 64
constexpr int kUnitBytes = BCH_PROTECTED_BYTES;  // what the parity covers
constexpr int kUnitBits = kUnitBytes * 8;

// x^14 + x^8 + x^7 + x^6 + x^4 + x^2 + 1, one entry per power.
constexpr int kPrimitivePoly[kFieldDegree + 1] = {1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1};

// Encoder state derived from the generator, replaced as a whole by bch_init.
struct Encoder {
    int words = 0;                    // 64-bit words of the register
    std::vector<uint64_t> tables;     // [8][256][words]
    uint64_t erased_mask[kMaxRegWords] = {};
    bool use_clmul = false;
    bool use_vpclmul = false;
    std::vector<uint64_t> clmul_consts;
};
Encoder g_enc;

using Reg = std::array<uint64_t, kMaxRegWords>;

void generate_gf(std::vector<int>& alpha_to, std::vector<int>& index_of)
{
    int mask = 1;
    alpha_to[kFieldDegree] = 0;
    for (int i = 0; i < kFieldDegree; ++i) {
        alpha_to[i] = mask;
        index_of[alpha_to[i]] = i;
        if (kPrimitivePoly[i] != 0)
            alpha_to[kFieldDegree] ^= mask;
        mask <<= 1;
    }
    index_of[alpha_to[kFieldDegree]] = kFieldDegree;
    mask >>= 1;
    for (int i = kFieldDegree + 1; i < kFieldSize; ++i) {
        if (alpha_to[i - 1] >= mask)
            alpha_to[i] = alpha_to[kFieldDegree] ^ ((alpha_to[i - 1] ^ mask) << 1);
        else
            alpha_to[i] = alpha_to[i - 1] << 1;
        index_of[alpha_to[i]] = i;
    }
    index_of[0] = -1;
}

// g(x) = product of (x + alpha^r) over the cyclotomic cosets of 1 .. 2t.
// Returns false if the result would not fit gg or is not binary.
bool gen_poly(int t, const std::vector<int>& alpha_to, const std::vector<int>& index_of, int* out, int* degree)
{
    std::vector<char> marked(kFieldSize, 0);
    for (int i = 1; i <= 2 * t; ++i)
        for (int j = 0; j < kFieldDegree; ++j)
            marked[(uint64_t(i) << j) % kFieldSize] = 1;
    std::vector<int> roots;
    for (int k = 0; k < kFieldSize; ++k)
        if (marked[k])
            roots.push_back(k);
    if (roots.empty() || int(roots.size()) > kMaxDegree)
        return false;

    std::vector<int> g(roots.size() + 1, 0);
    g[0] = alpha_to[roots[0]];
    g[1] = 1;
    int deg = 1;
    auto times_root = [&](int a, int r) { return a == 0 ? 0 : alpha_to[(index_of[a] + r) % kFieldSize]; };
    for (size_t n = 1; n < roots.size(); ++n) {
        int r = roots[n];
        g[deg + 1] = g[deg];
        for (int i = deg; i >= 1; --i)
            g[i] = g[i - 1] ^ times_root(g[i], r);
        g[0] = times_root(g[0], r);
        ++deg;
    }
    for (int i = 0; i <= deg; ++i) {
        if (g[i] != 0 && g[i] != 1)
            return false;
        out[i] = g[i];
    }
    *degree = deg;
    return true;
}

// reg = reg * x^-1 mod g*, with G = (g* - 1) / x.
void mul_xinv(uint64_t* r, int words, const uint64_t* G)
{
    uint64_t low = r[0] & 1;
    for (int i = 0; i < words - 1; ++i)
        r[i] = (r[i] >> 1) | (r[i + 1] << 63);
    r[words - 1] >>= 1;
    if (low)
        for (int i = 0; i < words; ++i)
            r[i] ^= G[i];
}

template <int W>
void tables_register(const uint8_t* in, const uint64_t* T, uint64_t* out)
{
    uint64_t r[W] = {};
    for (int n = 0; n < kUnitBytes / 8; ++n) {
        uint64_t w;
        std::memcpy(&w, in + 8 * n, 8);
        const uint64_t lo = r[0] ^ w;
        for (int i = 0; i < W - 1; ++i)
            r[i] = r[i + 1];
        r[W - 1] = 0;
        for (int k = 0; k < 8; ++k) {
            const uint64_t* e = T + (size_t(k) * 256 + ((lo >> (8 * k)) & 0xFF)) * W;
            for (int i = 0; i < W; ++i)
                r[i] ^= e[i];
        }
    }
    // The last four bytes: reg = (reg ^ w) * x^-32.
    uint32_t w32;
    std::memcpy(&w32, in + kUnitBytes - 4, 4);
    const uint64_t lo = (r[0] ^ w32) & 0xFFFFFFFFu;
    for (int i = 0; i < W - 1; ++i)
        r[i] = (r[i] >> 32) | (r[i + 1] << 32);
    r[W - 1] >>= 32;
    for (int k = 0; k < 4; ++k) {
        const uint64_t* e = T + (size_t(k + 4) * 256 + ((lo >> (8 * k)) & 0xFF)) * W;
        for (int i = 0; i < W; ++i)
            r[i] ^= e[i];
    }
    std::memcpy(out, r, sizeof r);
}

using TablesFn = void (*)(const uint8_t*, const uint64_t*, uint64_t*);

template <size_t... I>
constexpr std::array<TablesFn, sizeof...(I)> make_tables_fns(std::index_sequence<I...>)
{
    return {&tables_register<int(I) + 1>...};
}
constexpr auto kTablesFns = make_tables_fns(std::make_index_sequence<kMaxRegWords>{});

void raw_register_tables(const Encoder& enc, const uint8_t* in, uint64_t* reg)
{
    kTablesFns[size_t(enc.words - 1)](in, enc.tables.data(), reg);
}

void emit(const Encoder& enc, const uint64_t* reg, const uint8_t* in, uint8_t* out)
{
    uint64_t r[kMaxRegWords];
    for (int i = 0; i < enc.words; ++i)
        r[i] = reg[i] ^ enc.erased_mask[i];
    if (out != in)
        std::memmove(out, in, kUnitBytes);
    std::memcpy(out + kUnitBytes, r, CodecBytesNum);
}

// floor(x^(deg+64) / g*) without its leading x^64: the Barrett constant.
uint64_t barrett_mu_low(const std::vector<uint8_t>& gstar, int deg)
{
    std::vector<uint8_t> rem(size_t(deg) + 65, 0);
    rem[size_t(deg) + 64] = 1;
    uint64_t q = 0;
    for (int i = deg + 64; i >= deg; --i) {
        if (!rem[size_t(i)])
            continue;
        int shift = i - deg;
        if (shift < 64)
            q |= uint64_t(1) << shift;
        for (int k = 0; k <= deg; ++k)
            rem[size_t(k + shift)] ^= gstar[size_t(k)];
    }
    return q;
}

std::vector<uint64_t> make_clmul_consts(const uint64_t* G, const std::vector<uint8_t>& gstar)
{
    using namespace bch_detail;
    constexpr int kWords = 4;
    std::vector<uint64_t> c(kClmulConstWords, 0);

    // K for the trailing 4 bytes is x^-32; each word further back gets x^-64 more.
    uint64_t k[kWords] = {1, 0, 0, 0};
    for (int i = 0; i < 32; ++i)
        mul_xinv(k, kWords, G);
    std::memcpy(&c[kClmulTailAt], k, sizeof k);
    for (int j = kClmulUnitWords - 1; j >= 0; --j) {
        for (int i = 0; i < 64; ++i)
            mul_xinv(k, kWords, G);
        const size_t group = kClmulFoldAt + size_t(j / 4) * 16;
        for (int i = 0; i < kWords; ++i)
            c[group + size_t(i) * 4 + size_t(j % 4)] = k[i];
    }
    c[kClmulMuAt] = barrett_mu_low(gstar, 224);
    for (int i = 0; i < 224; ++i)
        if (gstar[size_t(i)])
            c[kClmulPolyAt + size_t(i / 64)] |= uint64_t(1) << (i % 64);
    return c;
}

} // namespace

int bch_init(uint16_t t)
{
    if (t == 0 || t > kMaxStrength)
        return -1;

    std::vector<int> alpha_to(kFieldSize + 1, 0);
    std::vector<int> index_of(kFieldSize + 1, 0);
    generate_gf(alpha_to, index_of);
    int g[kMaxDegree + 1] = {};
    int deg = 0;
    if (!gen_poly(t, alpha_to, index_of, g, &deg))
        return -1;

    const uint32_t codec_bytes = (14u * t) / 8 + (t % 4 != 0 ? 1 : 0);
    const uint32_t codec_words = (codec_bytes + 3) / 4;
    if (uint32_t(deg) > codec_words * 32)
        return -1;

    Encoder enc;
    enc.words = int((codec_words + 1) / 2);

    // G = (g* - 1) / x: the generator packed as the shift register sees it
    // (bit k holds the coefficient of x^(deg-1-k), for x^(deg-1) down to x^1)
    // plus the bit deg-1 that the register sets to the feedback bit.
    uint64_t G[kMaxRegWords] = {};
    for (int k = 0; k <= deg - 2; ++k)
        G[k / 64] |= uint64_t(g[deg - 1 - k]) << (k % 64);
    G[(deg - 1) / 64] |= uint64_t(1) << ((deg - 1) % 64);

    // T[7][v] = v * x^-8; T[k-1][v] = T[k][v] * x^-8.
    const int W = enc.words;
    enc.tables.assign(size_t(8) * 256 * size_t(W), 0);
    auto entry = [&](int k, int v) { return &enc.tables[(size_t(k) * 256 + size_t(v)) * size_t(W)]; };
    for (int v = 0; v < 256; ++v) {
        uint64_t* e = entry(7, v);
        e[0] = uint64_t(v);
        for (int b = 0; b < 8; ++b)
            mul_xinv(e, W, G);
    }
    for (int k = 7; k >= 1; --k)
        for (int v = 0; v < 256; ++v) {
            uint64_t* dst = entry(k - 1, v);
            std::memcpy(dst, entry(k, v), sizeof(uint64_t) * size_t(W));
            for (int b = 0; b < 8; ++b)
                mul_xinv(dst, W, G);
        }

    if (t == 16 || t == 24 || t == 60) {
        std::vector<uint8_t> ff(kUnitBytes, 0xFF);
        Reg r{};
        kTablesFns[size_t(W - 1)](ff.data(), enc.tables.data(), r.data());
        for (int i = 0; i < W; ++i)
            enc.erased_mask[i] = ~r[size_t(i)];
    }

    if (t == 16 && deg == 224 && bch_detail::cpu_has_clmul()) {
        std::vector<uint8_t> gstar(size_t(deg) + 1);
        for (int i = 0; i <= deg; ++i)
            gstar[size_t(i)] = uint8_t(g[deg - i]);
        enc.clmul_consts = make_clmul_consts(G, gstar);
        enc.use_clmul = true;
        enc.use_vpclmul = bch_detail::cpu_has_vpclmul();
    }

    mm = kFieldDegree;
    DubCodeBitsNum = kFieldSize;
    MaxBitsNum = t;
    CodeBytesNum = BCH_DATA_BYTES;
    CodeBitsNum = 8192;
    SysBytesNum = 4;
    CodeSysBytesNum = kUnitBytes;
    CodeSysBitsNum = kUnitBits;
    CodecBitsNum = 14u * t;
    CodecBytesNum = codec_bytes;
    CodecWordsNum = codec_words;
    AllBitsNum = kUnitBits + 14u * t;
    AllBytesNum = kUnitBytes + codec_bytes;
    g_enc = std::move(enc);
    return 0;
}

namespace {

enum class ENUM_BCH_PATH { TABLES, CLMUL, VPCLMUL };

// Encodes with the given path, or the next narrower one the codec offers.
void encode_with(ENUM_BCH_PATH path, const uint8_t* in, uint8_t* out)
{
    if (g_enc.words == 0) {
        if (out != in)
            std::memmove(out, in, kUnitBytes);
        return;
    }
    uint64_t reg[kMaxRegWords];
    if (path == ENUM_BCH_PATH::VPCLMUL && g_enc.use_vpclmul)
        bch_detail::vpclmul_register224(in, g_enc.clmul_consts.data(), reg);
    else if (path != ENUM_BCH_PATH::TABLES && g_enc.use_clmul)
        bch_detail::clmul_register224(in, g_enc.clmul_consts.data(), reg);
    else
        raw_register_tables(g_enc, in, reg);
    emit(g_enc, reg, in, out);
}

} // namespace

void bch_encode(const uint8_t* in, uint8_t* out)
{
    encode_with(ENUM_BCH_PATH::VPCLMUL, in, out);
}

namespace bch_detail {

bool clmul_available() { return g_enc.use_clmul; }
bool vpclmul_available() { return g_enc.use_vpclmul; }
void encode_tables(const uint8_t* in, uint8_t* out) { encode_with(ENUM_BCH_PATH::TABLES, in, out); }
void encode_clmul(const uint8_t* in, uint8_t* out) { encode_with(ENUM_BCH_PATH::CLMUL, in, out); }
void encode_vpclmul(const uint8_t* in, uint8_t* out) { encode_with(ENUM_BCH_PATH::VPCLMUL, in, out); }

} // namespace bch_detail
