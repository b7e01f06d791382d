/*
 * Checks the table-driven and carry-less-multiply encoders against the bit-serial reference and
 * against fixed parity. bch_init sets a configuration that all tests share, and the helpers read
 * its sizes, so each test selects its strength before encoding. paths() then lists the encoders
 * usable at that moment, and parity_of() runs one of them and returns just the parity.
 */
#include "common/bch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bch_reference.h"

namespace {

using Unit = std::vector<uint8_t>;

// 1056 bytes hold the 1028 protected ones plus 28 for parity at strength 16, so the unit can also
// be encoded in place. The last 28 start out random and must not influence the result.
Unit random_unit(std::mt19937& rng)
{
    Unit u(1056);
    for (auto& b : u)
        b = uint8_t(rng());
    return u;
}

Unit parity_of(void (*encode)(const uint8_t*, uint8_t*), const Unit& unit)
{
    // Eight spare bytes follow the parity; the first of them shows a write past the end.
    Unit out(1028 + CodecBytesNum + 8, 0xA5);
    encode(unit.data(), out.data());
    EXPECT_EQ(std::memcmp(out.data(), unit.data(), 1028), 0) << "protected bytes are copied";
    EXPECT_EQ(out[1028 + CodecBytesNum], 0xA5) << "nothing written past the parity";
    return Unit(out.begin() + 1028, out.begin() + 1028 + CodecBytesNum);
}

struct Path {
    const char* name;
    void (*encode)(const uint8_t*, uint8_t*);
};

// Call after bch_init: the availability checks depend on the strength as well, and an encoder
// reported as unavailable must not be run.
std::vector<Path> paths()
{
    std::vector<Path> v = {{"bch_encode", &bch_encode}, {"tables", &bch_detail::encode_tables}};
    if (bch_detail::clmul_available())
        v.push_back({"clmul", &bch_detail::encode_clmul});
    if (bch_detail::vpclmul_available())
        v.push_back({"vpclmul", &bch_detail::encode_vpclmul});
    return v;
}

// The sizes follow from each other: 2^14 - 1 = 16383 code bits, 14 * 16 = 224 parity bits, which
// are 28 bytes or 7 words, and 1028 + 28 = 1056.
TEST(Bch, SizesForStrength16)
{
    ASSERT_EQ(bch_init(16), 0);
    EXPECT_EQ(mm, 14u);
    EXPECT_EQ(DubCodeBitsNum, 16383u);
    EXPECT_EQ(CodecBitsNum, 224u);
    EXPECT_EQ(CodecBytesNum, 28u);
    EXPECT_EQ(CodecWordsNum, 7u);
    EXPECT_EQ(CodeSysBytesNum, 1028u);
    EXPECT_EQ(AllBytesNum, 1056u);
    EXPECT_EQ(bchref::CBitSerialBch(16).degree(), 224);
}

TEST(Bch, KnownUnits)
{
    ASSERT_EQ(bch_init(16), 0);
    const Unit zero(1028, 0x00), erased(1028, 0xFF);
    // A zero unit leaves the shift register at zero, so its parity is the adjustment alone. That
    // makes this row a direct check of the adjustment.
    const Unit zero_parity = {0x14, 0x99, 0x55, 0x6f, 0x0e, 0xed, 0xc2, 0x3b, 0xe1, 0xd7, 0x68, 0x44, 0xdb, 0xc0,
                              0x65, 0x49, 0x50, 0x4b, 0xb0, 0xcd, 0xc3, 0x20, 0x36, 0x79, 0x51, 0x56, 0xb7, 0x39};
    const bchref::CBitSerialBch ref(16);
    EXPECT_EQ(ref.parity(zero.data()), zero_parity);
    EXPECT_EQ(ref.parity(erased.data()), Unit(28, 0xFF));
    for (const Path& p : paths()) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(parity_of(p.encode, zero), zero_parity);
        EXPECT_EQ(parity_of(p.encode, erased), Unit(28, 0xFF));
    }
}

// Every path equals the bit-serial definition on random units, single-bit
// units (each input bit position reaches the register correctly) and from
// unaligned buffers.
TEST(Bch, FastPathsEqualBitSerial)
{
    ASSERT_EQ(bch_init(16), 0);
    const bchref::CBitSerialBch ref(16);
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(1234);
    std::vector<Unit> units;
    for (int i = 0; i < 24; ++i)
        units.push_back(random_unit(rng));
    // The positions sit at byte and 64-bit word edges, on both sides of byte 1024 (bits 8191 and
    // 8192), and at the very last input bit, 1028 * 8 - 1 = 8223.
    for (int bit : {0, 1, 7, 8, 63, 64, 127, 8191, 8192, 8199, 8223}) {
        Unit u(1056, 0);
        u[size_t(bit / 8)] = uint8_t(1u << (bit % 8));
        units.push_back(u);
    }
    for (const Path& p : paths()) {
        SCOPED_TRACE(p.name);
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(parity_of(p.encode, units[i]), ref.parity(units[i].data()));
        }
        // Shifts 1, 6 and 11 are encoded in place; the 16 extra bytes leave room for the largest,
        // 11 + 1056 = 1067 of 1072.
        for (size_t shift = 1; shift < 16; shift += 5) {
            std::vector<uint8_t> buf(1056 + 16);
            std::memcpy(buf.data() + shift, units[0].data(), 1028);
            p.encode(buf.data() + shift, buf.data() + shift);
            EXPECT_EQ(Unit(buf.begin() + long(shift) + 1028, buf.begin() + long(shift) + 1056),
                      ref.parity(units[0].data()));
        }
    }
}

TEST(Bch, InPlaceEqualsOutOfPlaceAndKeepsUnit)
{
    ASSERT_EQ(bch_init(16), 0);
    std::mt19937 rng(99);
    Unit u = random_unit(rng);
    Unit out(1056);
    bch_encode(u.data(), out.data());
    Unit in_place = u;
    bch_encode(in_place.data(), in_place.data());
    // Compares the parity too, so stale random bytes left in the in-place buffer would show.
    EXPECT_EQ(in_place, out);
    EXPECT_TRUE(std::equal(u.begin(), u.begin() + 1028, in_place.begin()));
}

TEST(Bch, Linearity)
{
    ASSERT_EQ(bch_init(16), 0);
    std::mt19937 rng(5);
    const Unit zero(1028, 0);
    const Unit pz = parity_of(&bch_encode, zero);
    for (int i = 0; i < 8; ++i) {
        Unit a = random_unit(rng), b = random_unit(rng), ab(1056);
        for (size_t k = 0; k < ab.size(); ++k)
            ab[k] = a[k] ^ b[k];
        Unit pa = parity_of(&bch_encode, a), pb = parity_of(&bch_encode, b);
        Unit expect(28);
        // Each parity is a linear part XOR a constant. In pa ^ pb the constant cancels out, while
        // the parity of ab still contains it, so pz, which is just that constant, is added back.
        for (size_t k = 0; k < 28; ++k)
            expect[k] = pa[k] ^ pb[k] ^ pz[k];
        EXPECT_EQ(parity_of(&bch_encode, ab), expect);
    }
}

// Strengths other than 16 follow the same rules, with the erased-unit
// adjustment only at 24 and 60.
TEST(Bch, OtherStrengthsEqualBitSerial)
{
    struct Case {
        uint16_t t;
        uint32_t bytes;
        // Whether an all-0xFF unit gets all-0xFF parity at this strength.
        bool erased_ff;
    };
    const Case cases[] = {
        {1, 2, false}, {2, 4, false}, {4, 7, false}, {5, 9, false}, {8, 14, false},
        {24, 42, true}, {40, 70, false}, {60, 105, true}, {64, 112, false},
    };
    std::mt19937 rng(77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        ASSERT_EQ(bch_init(c.t), 0);
        EXPECT_EQ(CodecBytesNum, c.bytes);
        EXPECT_EQ(AllBytesNum, 1028 + c.bytes);
        // Both multiply-based encoders serve strength 16 only, whatever the processor offers.
        EXPECT_FALSE(bch_detail::clmul_available());
        EXPECT_FALSE(bch_detail::vpclmul_available());
        const bchref::CBitSerialBch ref(c.t);
        EXPECT_EQ(ref.degree(), 14 * c.t);
        const Unit erased(1028, 0xFF);
        // Comparing the outcome with the flag also fails when an adjustment appears at a strength
        // that should have none.
        EXPECT_EQ(parity_of(&bch_encode, erased) == Unit(c.bytes, 0xFF), c.erased_ff);
        for (int i = 0; i < 3; ++i) {
            Unit u = random_unit(rng);
            ASSERT_EQ(parity_of(&bch_encode, u), ref.parity(u.data()));
        }
    }
    // Puts the shared configuration back to 16 for whatever runs next in this process.
    ASSERT_EQ(bch_init(16), 0);
}

// 64 is accepted in the test above, so 0 and 65 are the nearest values outside the range. The
// final encoding shows that a refused call leaves the tables and the adjustment intact, not just
// the reported strength.
TEST(Bch, RejectsUnsupportedStrengthAndKeepsConfiguration)
{
    ASSERT_EQ(bch_init(16), 0);
    EXPECT_EQ(bch_init(0), -1);
    EXPECT_EQ(bch_init(65), -1);
    EXPECT_EQ(bch_init(1000), -1);
    EXPECT_EQ(MaxBitsNum, 16u);
    EXPECT_EQ(parity_of(&bch_encode, Unit(1028, 0xFF)), Unit(28, 0xFF));
}

}  // namespace
