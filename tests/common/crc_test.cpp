#include "common/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "common/bytes.h"
#include "common/scrambler_key.h"
#include "support/testutil.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t len(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Bit-at-a-time references, written from the definitions and independent of
// the tables under test.
uint32_t ref_firmware_crc32(const uint8_t* p, size_t n, uint32_t reg = 0)
{
    for (size_t i = 0; i < n; ++i) {
        // Bits leave at the top, so the byte enters at the top. For the single byte 1 the register
        // is 0x01000000, seven shifts make it 0x80000000, and the eighth leaves just the
        // polynomial 0x04C10DB7. The cast comes before the shift because a byte of 0x80 or more
        // would overflow a signed int.
        reg ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C10DB7u : reg << 1;
    }
    return reg;
}

uint32_t ref_standard_crc32(const uint8_t* p, size_t n)
{
    // The register starts as all ones and is inverted at the end, so an empty buffer gives ~~0 =
    // 0. The firmware variant above has neither step.
    uint32_t reg = ~0u;
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int b = 0; b < 8; ++b)
            reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

TEST(Crc, CheckValues)
{
    struct Case {
        const char* text;
        uint32_t fw32, std32;
        uint16_t c16, ccitt;
    };
    // The empty text pins the start values: with no byte processed, crc16 shows 0 and crc_ccitt
    // shows 0xFFFF.
    const Case cases[] = {
        {"123456789", 0x889A9615u, 0xCBF43926u, 0xFEE8, 0x29B1},
        {"abc", 0x3A06543Eu, 0x352441C2u, 0xCADB, 0x514A},
        {"", 0u, 0u, 0x0000, 0xFFFF},
    };
    for (const Case& c : cases) {
        std::string s = c.text;
        SCOPED_TRACE(s);
        EXPECT_EQ(crc32(bytes(s), len(s)), c.fw32);
        EXPECT_EQ(crc32_le(bytes(s), len(s), 0), c.std32);
        EXPECT_EQ(crc16(bytes(s), len(s)), c.c16);
        EXPECT_EQ(crc_ccitt(bytes(s), len(s)), c.ccitt);
    }
}

TEST(Crc, TablesMatchBitwiseDefinition)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t b = uint8_t(i);
        EXPECT_EQ(gCrc32Table[i], ref_firmware_crc32(&b, 1)) << i;
        // A table entry is the bare register after eight steps, without the inversions of
        // ref_standard_crc32, so the loop is repeated here instead of calling it.
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        EXPECT_EQ(crc32table_le[i], r) << i;
    }
    // Entry 2 is entry 1 shifted left once, and entry 3 is the XOR of entries 1 and 2: 0x04C10DB7
    // ^ 0x09821B6E = 0x0D4316D9.
    EXPECT_EQ(gCrc32Table[1], 0x04C10DB7u);
    EXPECT_EQ(gCrc32Table[2], 0x09821B6Eu);
    EXPECT_EQ(gCrc32Table[3], 0x0D4316D9u);
    EXPECT_EQ(gCrc32Table[4], 0x130436DCu);
    EXPECT_EQ(crc32table_le[1], 0x77073096u);
    EXPECT_EQ(crc32table_le[2], 0xEE0E612Cu);
    EXPECT_EQ(crc32table_le[3], 0x990951BAu);

    uint16_t t16[256];
    BuildCrc16Table(0x8005, t16);
    EXPECT_EQ(t16[0], 0);
    EXPECT_EQ(t16[1], 0x8005);
    // 0x8005 << 1 loses its top bit and leaves 0x000A, and the XOR with 0x8005 gives 0x800F.
    EXPECT_EQ(t16[2], 0x800F);
}

// The sliced paths must equal the bitwise definitions at every length and
// alignment, including the byte-wise tails.
TEST(Crc, SlicedEqualsBitwiseOnRandomData)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300);
    for (auto& b : buf)
        b = uint8_t(rng());
    // Eight offsets cover each alignment within 8 bytes. The length step 13 is odd, so the
    // lengths, which start at 0, reach each remainder modulo 8 and thus each tail size.
    for (size_t off = 0; off < 8; ++off)
        for (size_t n = 0; n + off <= buf.size(); n += 13) {
            SCOPED_TRACE(testing::Message() << "off " << off << " len " << n);
            EXPECT_EQ(crc32(buf.data() + off, uint32_t(n)), ref_firmware_crc32(buf.data() + off, n));
            EXPECT_EQ(crc32_le(buf.data() + off, uint32_t(n), 0), ref_standard_crc32(buf.data() + off, n));
        }
}

TEST(Crc, ContinuationAndStartValue)
{
    const std::string ab = "ab", c = "c", abc = "abc";
    uint32_t start = crc32(bytes(ab), len(ab));
    const uint32_t saved = start;
    EXPECT_EQ(crc32(bytes(c), len(c), &start), crc32(bytes(abc), len(abc)));
    EXPECT_EQ(start, saved) << "the start value is only read";
    EXPECT_EQ(crc32(bytes(c), 0, &start), saved) << "empty buffer yields the start value";

    // The finished CRC of "ab" is passed straight back in as the start value; the caller does no
    // inversion between the pieces.
    EXPECT_EQ(crc32_le(bytes(c), len(c), crc32_le(bytes(ab), len(ab), 0)), crc32_le(bytes(abc), len(abc), 0));
    EXPECT_EQ(crc32_le(nullptr, 0, 0x12345678u), 0x12345678u);
}

// The trailer pair: what put_crc32_trailer writes, crc32_trailer_ok accepts,
// and any changed byte (trailer included) or a buffer shorter than the
// trailer is refused.
TEST(Crc, TrailerPair)
{
    std::vector<uint8_t> b(64);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 37 + 1);
    put_crc32_trailer(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(get_le32(b.data() + 60), crc32(b.data(), 60));
    EXPECT_TRUE(crc32_trailer_ok(b.data(), static_cast<uint32_t>(b.size())));
    for (size_t i = 0; i < b.size(); ++i) {
        SCOPED_TRACE(i);
        b[i] ^= 0x10;
        EXPECT_FALSE(crc32_trailer_ok(b.data(), static_cast<uint32_t>(b.size())));
        b[i] ^= 0x10;
    }
    const uint8_t four[4] = {0, 0, 0, 0};  // the CRC-32 of nothing is 0
    EXPECT_TRUE(crc32_trailer_ok(four, 4));
    EXPECT_FALSE(crc32_trailer_ok(four, 3));
}

TEST(Crc, CrcCalculateFeedsOneByte)
{
    // Two XORs per bit equal the usual rule: XOR when top bit and data bit differ.
    for (uint32_t reg : {0x0000u, 0xFFFFu, 0x8000u, 0x1234u})
        for (uint32_t b = 0; b < 256; ++b) {
            uint16_t r = uint16_t(reg);
            for (int bit = 7; bit >= 0; --bit) {
                bool top = r & 0x8000;
                bool data = (b >> bit) & 1;
                r = uint16_t(r << 1);
                // With register 0x8000 and byte 0x80 both bits are 1 in the first step, so they
                // cancel, no polynomial is applied and the result is 0.
                if (top != data)
                    r ^= 0x1021;
            }
            ASSERT_EQ(crc_calculate(uint16_t(reg), uint8_t(b)), r);
        }
}

TEST(Rc4, RoundTripAndRestartPerCall)
{
    std::vector<uint8_t> orig(512);
    for (size_t i = 0; i < orig.size(); ++i)
        orig[i] = uint8_t(i * 7 + 3);

    std::vector<uint8_t> whole = orig;
    rc4(whole.data(), uint32_t(whole.size()));
    // Without this check an rc4 that changed nothing would pass the round trip below.
    EXPECT_NE(whole, orig);
    std::vector<uint8_t> back = whole;
    rc4(back.data(), uint32_t(back.size()));
    EXPECT_EQ(back, orig);

    std::vector<uint8_t> halves = orig;
    rc4(halves.data(), 256);
    rc4(halves.data() + 256, 256);
    // A key stream carried over from the first call to the second would make the halves equal to
    // the whole.
    EXPECT_NE(halves, whole);
    // Each half starts the key stream afresh, so both halves see the same stream.
    EXPECT_EQ(std::memcmp(halves.data(), whole.data(), 256), 0);
    // XOR of output and input leaves the key stream alone, whatever the data was.
    for (size_t i = 0; i < 256; ++i)
        EXPECT_EQ(halves[256 + i] ^ orig[256 + i], halves[i] ^ orig[i]);

    std::vector<uint8_t> untouched = orig;
    rc4(untouched.data(), 0);
    EXPECT_EQ(untouched, orig);
}

TEST(Rc4, BlocksRestartPerSectorAndNameTheTail)
{
    // Each 512-byte block sees the key stream of one rc4 call over 512 zeros.
    std::vector<uint8_t> stream(512, 0);
    rc4(stream.data(), 512);
    // The lengths cover no data, a tail alone, one exact block, a block with a 188-byte tail, and
    // two exact blocks.
    for (size_t len : {size_t{0}, size_t{100}, size_t{512}, size_t{700}, size_t{1024}}) {
        for (RC4_TAIL tail : {RC4_TAIL::KEEP_PLAIN, RC4_TAIL::SCRAMBLE}) {
            SCOPED_TRACE(testing::Message() << len << (tail == RC4_TAIL::SCRAMBLE ? " scramble" : " plain"));
            std::vector<uint8_t> data(len);
            for (size_t i = 0; i < len; ++i)
                data[i] = uint8_t(i * 13 + 1);
            std::vector<uint8_t> out = data;
            rc4_blocks(out.data(), out.size(), tail);
            // Integer division drops the tail: 700 / 512 * 512 = 512. Byte 512 then belongs to the
            // tail and, when scrambled, uses stream[0] again.
            const size_t whole = len / 512 * 512;
            for (size_t i = 0; i < len; ++i) {
                const bool scrambled = i < whole || tail == RC4_TAIL::SCRAMBLE;
                ASSERT_EQ(out[i], scrambled ? uint8_t(data[i] ^ stream[i % 512]) : data[i]) << "byte " << i;
            }
        }
    }
}

// The published cipher (OpenSSL's RC4 from its legacy provider) over the
// build's key must give the same key stream.
TEST(Rc4, MatchesPublishedCipher)
{
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so both
    // are loaded here.
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* cipher = legacy ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
    if (!cipher) {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (deflt)
            OSSL_PROVIDER_unload(deflt);
        GTEST_SKIP() << "RC4 not offered by this OpenSSL";
    }
    std::vector<uint8_t> data(700);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ 0x5A);
    std::vector<uint8_t> expect(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, cipher, g_scrambler_key, nullptr, nullptr), 1);
    // RC4 is a stream cipher, so one update call yields all 700 bytes and no final block is
    // needed.
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expect.data(), &outl, data.data(), int(data.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(legacy);
    if (deflt)
        OSSL_PROVIDER_unload(deflt);

    rc4(data.data(), uint32_t(data.size()));
    EXPECT_EQ(data, expect);
}

TEST(CrcFile, CrcOfFileAndSize)
{
    testutil::ScopedTempDir dir;
    std::vector<uint8_t> data(40000);
    // i * 31 alone repeats every 256 bytes; adding i >> 8 makes each 256-byte stretch differ, so a
    // chunk read twice or out of order changes the CRC.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + (i >> 8));
    testutil::write_file(dir / "data", data);
    testutil::write_file(dir / "empty", std::string());

    const std::string missing = dir / "missing";
    // 0 stands both for a failure and for the CRC of no bytes, so a caller who must tell them
    // apart needs get_file_size, which gives -1 for a missing file and 0 for an empty one.
    EXPECT_EQ(CRC_32_File(missing, 10), 0u);
    EXPECT_EQ(CRC_32_File(dir / "empty", 0), 0u);
    EXPECT_EQ(CRC_32_File(dir / "data", 0), 0u);
    EXPECT_EQ(CRC_32_File(dir / "data", -5), 0u);
    EXPECT_EQ(CRC_32_File(dir / "data", int64_t(data.size())), crc32(data.data(), uint32_t(data.size())));
    EXPECT_EQ(CRC_32_File(dir / "data", 1000), crc32(data.data(), 1000));
    // A file shorter than the asked length has no CRC over that length.
    EXPECT_EQ(CRC_32_File(dir / "data", int64_t(data.size()) + 1), 0u);
    EXPECT_EQ(CRC_32_File(dir.path(), 10), 0u);

    EXPECT_EQ(get_file_size(missing), -1);
    EXPECT_EQ(get_file_size(dir / "empty"), 0);
    EXPECT_EQ(get_file_size(dir / "data"), int64_t(data.size()));
    EXPECT_EQ(get_file_size(dir.path()), -1);
}

} // namespace
