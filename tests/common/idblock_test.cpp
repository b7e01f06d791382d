#include "common/formats/idblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "support/fixtures.h"

namespace {

constexpr size_t S = 512;

using testfix::pattern;

// Works on a copy, so the image stays as built. rc4 undoes itself and restarts its key stream on
// each call, which is why one sector can be decoded without the ones before it.
std::vector<uint8_t> unscrambled(const std::vector<uint8_t>& img, size_t sector)
{
    std::vector<uint8_t> s(img.begin() + sector * S, img.begin() + (sector + 1) * S);
    rc4(s.data(), S);
    return s;
}

bool all_zero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

uint16_t crc16_of_zero_sector()
{
    std::vector<uint8_t> z(S, 0);
    return crc16(z.data(), S);
}

// Sector 2 is shared by both layouts: tags and the CRCs of sectors 0, 1, 3.
void check_sector2(const std::vector<uint8_t>& sec2, const std::vector<uint8_t>& sec0,
                   const std::vector<uint8_t>& sec1, const std::vector<uint8_t>& sec3,
                   uint32_t bootCodeCrc)
{
    // Three bytes are compared, so the closing NUL of "VC" is part of the tag and ends just before
    // the first CRC at 494. The "CRC" tag likewise takes four bytes, 506 to 509.
    EXPECT_EQ(0, std::memcmp(&sec2[491], "VC", 3));
    EXPECT_EQ(0, std::memcmp(&sec2[506], "CRC", 4));
    EXPECT_EQ(get_le16(&sec2[494]), crc16(sec0.data(), S));
    EXPECT_EQ(get_le16(&sec2[496]), crc16(sec1.data(), S));
    EXPECT_EQ(get_le32(&sec2[498]), bootCodeCrc);
    EXPECT_EQ(get_le16(&sec2[510]), crc16(sec3.data(), S));
    // With the fields above, these two ranges account for the whole sector: 0-490 zero, 491-501
    // tag and CRCs, 502-505 zero, 506-511 tag and CRC.
    EXPECT_TRUE(all_zero(sec2.data(), 491));
    EXPECT_TRUE(all_zero(&sec2[502], 4));
}

}  // namespace

TEST(IDBlock, SectorRounding)
{
    // Sizes round up to whole units of 2048 bytes, four sectors each: 2049 bytes need two units,
    // so 8 sectors, and 100000 bytes need 49 units, so 196.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 0}, {1, 4}, {2048, 4}, {2049, 8}, {4096, 8}, {6000, 12}, {100000, 196},
    };
    for (auto [bytes, sectors] : cases)
        EXPECT_EQ(idb_round_sectors(bytes), sectors) << bytes;
}

TEST(IDBlock, StandardLayout)
{
    // One byte and 2049 bytes both leave padding: the first fills almost nothing of its 4 sectors,
    // the second passes a 2048-byte boundary by one byte.
    const auto ddr = pattern(1, 0x11), loader = pattern(2049, 0x22);
    const uint32_t D = uint32_t(idb_round_sectors(ddr.size())), L = uint32_t(idb_round_sectors(loader.size()));
    ASSERT_EQ(D, 4u);
    ASSERT_EQ(L, 8u);
    std::vector<uint8_t> img((4 + D + L) * S, 0);
    ASSERT_EQ(img.size(), 8192u);
    ASSERT_EQ(MakeIDBlockData(ddr.data(), loader.data(), img.data(), D, L, uint32_t(ddr.size()),
                              uint32_t(loader.size())),
              0);

    const auto sec0 = unscrambled(img, 0), sec2 = unscrambled(img, 2), sec3 = unscrambled(img, 3);
    const std::vector<uint8_t> sec1(img.begin() + S, img.begin() + 2 * S);  // stored plain

    EXPECT_EQ(get_le32(&sec0[0]), IDB_TAG);
    EXPECT_EQ(get_le32(&sec0[8]), 1u);
    EXPECT_EQ(get_le16(&sec0[12]), 4);
    EXPECT_EQ(get_le16(&sec0[14]), 4);
    // The fields at 506 and 508 hold D = 4 and D + L = 4 + 8 = 12. Both are 16 bits wide, which is
    // where the limit of 65535 sectors comes from.
    EXPECT_EQ(get_le16(&sec0[506]), 4);
    EXPECT_EQ(get_le16(&sec0[508]), 12);
    EXPECT_EQ(get_le16(&sec0[510]), 0);
    EXPECT_TRUE(all_zero(&sec0[4], 4));
    EXPECT_TRUE(all_zero(&sec0[16], 490));

    EXPECT_EQ(0, std::memcmp(&img[S + 10], "ZT28", 4));
    EXPECT_EQ(get_le16(&sec1[0]), 12);
    EXPECT_EQ(get_le16(&sec1[2]), 0xFFFF);
    EXPECT_TRUE(all_zero(&sec1[4], 6));
    EXPECT_TRUE(all_zero(&sec1[14], S - 14));

    EXPECT_TRUE(all_zero(sec3.data(), S));
    EXPECT_EQ(get_le16(&sec2[510]), crc16_of_zero_sector());
    // 6144 is (D + L) * 512, so the boot code CRC covers the zero padding as well as the image
    // bytes.
    check_sector2(sec2, sec0, sec1, sec3, crc32(&img[4 * S], 6144));

    // Boot code plain: DDR at sector 4, loader at sector 4 + D, zeros elsewhere.
    EXPECT_EQ(img[4 * S], ddr[0]);
    EXPECT_TRUE(all_zero(&img[4 * S + 1], 4 * S - 1));
    // The loader starts at (4 + D) * 512 = 4096, after the padded DDR area and not right behind
    // its single byte.
    EXPECT_TRUE(std::equal(loader.begin(), loader.end(), img.begin() + 4096));
    EXPECT_TRUE(all_zero(&img[4096 + loader.size()], img.size() - 4096 - loader.size()));
}

// ingot's form of the same layout: the RC4 flag as given, sector 2 zero
// before scrambling, and the images scrambled to their last byte when asked.
TEST(IDBlock, StandardLayoutForms)
{
    const auto ddr = pattern(700, 0x11), loader = pattern(2049, 0x22);
    const uint32_t D = 4, L = 8;
    for (const STRUCT_IDB_FORM form : {STRUCT_IDB_FORM{0, false, false}, STRUCT_IDB_FORM{1, false, true}}) {
        SCOPED_TRACE(testing::Message() << "rc4 flag " << form.uiRc4Flag);
        std::vector<uint8_t> img((4 + D + L) * S, 0);
        ASSERT_EQ(MakeIDBlockDataForm(ddr.data(), loader.data(), img.data(), D, L, uint32_t(ddr.size()),
                                  uint32_t(loader.size()), form),
                  IDB_OK);
        std::vector<uint8_t> sec0 = unscrambled(img, 0), plain0(S, 0);
        ASSERT_TRUE(MakeSector0(plain0.data(), D, L, form.uiRc4Flag));
        EXPECT_EQ(sec0, plain0);
        // This sector is zero only after unscrambling; the bytes stored in the image are the key
        // stream itself.
        EXPECT_TRUE(all_zero(unscrambled(img, 2).data(), S));
        EXPECT_TRUE(all_zero(unscrambled(img, 3).data(), S));
        std::vector<uint8_t> code(img.begin() + 4 * S, img.end()), expect((D + L) * S, 0);
        std::copy(ddr.begin(), ddr.end(), expect.begin());
        std::copy(loader.begin(), loader.end(), expect.begin() + D * S);
        if (form.bScrambleImages) {
            // Only the image's own bytes are scrambled: for 700 bytes that is one full block and a
            // tail of 188, while the padding up to sector D stays plain zero. The loader gets a
            // separate call because its blocks count from its own start.
            rc4_blocks(expect.data(), ddr.size(), RC4_TAIL::SCRAMBLE);
            rc4_blocks(expect.data() + D * S, loader.size(), RC4_TAIL::SCRAMBLE);
        }
        EXPECT_EQ(code, expect);
    }
}

TEST(IDBlock, SmallChipLayout)
{
    const auto ddr = pattern(1, 0x11), loader = pattern(2049, 0x22);
    const uint32_t D = uint32_t(idb_round_sectors(ddr.size())), L = uint32_t(idb_round_sectors(loader.size()));
    // The loader sits at sector 20 whatever D is: four header sectors and two DDR areas of eight
    // sectors each come first, although D is only 4 here.
    std::vector<uint8_t> img((20 + L) * S, 0);
    ASSERT_EQ(img.size(), 28 * S);
    ASSERT_EQ(MakeNanoIDBlockData(ddr.data(), loader.data(), img.data(), D, L, uint32_t(ddr.size()),
                                  uint32_t(loader.size())),
              0);

    const auto sec0 = unscrambled(img, 0), sec2 = unscrambled(img, 2);
    const std::vector<uint8_t> sec1(img.begin() + S, img.begin() + 2 * S);
    const std::vector<uint8_t> sec3(img.begin() + 3 * S, img.begin() + 4 * S);

    EXPECT_EQ(get_le32(&sec0[0]), IDB_TAG);
    EXPECT_EQ(get_le32(&sec0[8]), 1u);
    EXPECT_TRUE(all_zero(&sec0[12], 44));
    // Pairs of start sector and length: the loader at 20 with L sectors, then the two DDR copies
    // at 4 and 12 with eight sectors each.
    const uint32_t sectors[6] = {20, L, 4, 8, 12, 8};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(get_le32(&sec0[56 + 4 * i]), sectors[i]) << i;
    // The CRCs are taken per sector over the padded DDR area, so the first one covers the single
    // DDR byte followed by 511 zeros.
    std::vector<uint8_t> first(S, 0);
    first[0] = ddr[0];
    EXPECT_EQ(get_le16(&sec0[80]), crc_ccitt(first.data(), S));
    std::vector<uint8_t> zero(S, 0);
    // crc_ccitt starts from 0xFFFF, so a zero sector has a CRC other than 0; entries left
    // unwritten for the padding would fail here.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(get_le16(&sec0[80 + 2 * i]), crc_ccitt(zero.data(), S)) << i;
    EXPECT_TRUE(all_zero(&sec0[96], 416));

    EXPECT_EQ(0, std::memcmp(&sec1[10], "NANO", 4));
    EXPECT_EQ(get_le16(&sec1[0]), 12);
    EXPECT_EQ(get_le16(&sec1[2]), 0);
    EXPECT_EQ(get_le16(&sec1[4]), 0xFFFF);
    EXPECT_TRUE(all_zero(sec3.data(), S));  // sector 3 is stored plain
    // 24 sectors are covered: both DDR copies of eight and the loader's eight.
    check_sector2(sec2, sec0, sec1, sec3, crc32(&img[4 * S], (8 + 16) * S));

    // Two DDR copies at sectors 4 and 12, the loader at sector 20.
    EXPECT_EQ(img[4 * S], ddr[0]);
    EXPECT_EQ(img[12 * S], ddr[0]);
    EXPECT_TRUE(all_zero(&img[4 * S + 1], 8 * S - 1));
    EXPECT_TRUE(all_zero(&img[12 * S + 1], 8 * S - 1));
    EXPECT_TRUE(std::equal(loader.begin(), loader.end(), img.begin() + 10240));
    EXPECT_TRUE(all_zero(&img[10240 + loader.size()], img.size() - 10240 - loader.size()));
}

TEST(IDBlock, SmallChipDdrCrcsCoverEverySector)
{
    // The largest DDR image fills all eight sectors with data, so each CRC entry depends on its
    // own sector and an entry in the wrong place is noticed.
    const auto ddr = pattern(IDB_NANO_DDR_MAX, 0x5A);
    std::vector<uint8_t> img(20 * S, 0);
    ASSERT_EQ(MakeNanoIDBlockData(ddr.data(), nullptr, img.data(), 8, 0, uint32_t(ddr.size()), 0), 0);
    const auto sec0 = unscrambled(img, 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(get_le16(&sec0[80 + 2 * i]), crc_ccitt(&ddr[i * S], S)) << i;
    EXPECT_TRUE(std::equal(ddr.begin(), ddr.end(), img.begin() + 12 * S));
}

TEST(IDBlock, BuildersRefuseWhatDoesNotFit)
{
    // Refusals happen before anything is written: the output stays untouched.
    std::vector<uint8_t> out(64 * S, 0xA5);
    const auto big = pattern(IDB_NANO_DDR_MAX + 1, 1);
    // The sizes sit just past each limit: 40000 + 25536 = 65536, one over what 16 bits hold, and
    // 2049 bytes against 4 * 512 = 2048. In the last row 0xFFFFFFF0 + 20 would wrap to 4 in 32
    // bits and look small, so the sum must not be trusted before the range check.
    struct Case {
        const char* name;
        bool nano;
        const uint8_t* ddr;
        const uint8_t* loader;
        uint32_t D, L, ddrBytes, loaderBytes;
        int want;
    } cases[] = {
        {"D + L over 65535", false, big.data(), big.data(), 40000, 25536, 1, 1, IDB_ERR_TOO_BIG},
        {"L alone over 65535", false, nullptr, big.data(), 0, 65536, 0, 1, IDB_ERR_TOO_BIG},
        {"DDR longer than D", false, big.data(), nullptr, 4, 0, 2049, 0, IDB_ERR_SIZE},
        {"loader longer than L", false, nullptr, big.data(), 0, 4, 0, 2049, IDB_ERR_SIZE},
        {"null DDR with a length", false, nullptr, nullptr, 4, 0, 1, 0, IDB_ERR_ARGUMENT},
        {"small-chip DDR over 4096", true, big.data(), nullptr, 12, 0, IDB_NANO_DDR_MAX + 1, 0, IDB_ERR_TOO_BIG},
        {"small-chip loader longer than L", true, big.data(), big.data(), 4, 4, 1, 2049, IDB_ERR_SIZE},
        {"small-chip loader sectors overflow", true, nullptr, big.data(), 0, 0xFFFFFFF0, 0, 1, IDB_ERR_TOO_BIG},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int r = tc.nano ? MakeNanoIDBlockData(tc.ddr, tc.loader, out.data(), tc.D, tc.L, tc.ddrBytes, tc.loaderBytes)
                        : MakeIDBlockData(tc.ddr, tc.loader, out.data(), tc.D, tc.L, tc.ddrBytes, tc.loaderBytes);
        EXPECT_EQ(r, tc.want);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));
    }
    // A null output is refused even when both images are empty, because the header is still
    // written.
    EXPECT_EQ(MakeIDBlockData(nullptr, nullptr, nullptr, 0, 0, 0, 0), IDB_ERR_ARGUMENT);

    uint8_t sec[S];
    std::memset(sec, 0xA5, S);
    EXPECT_FALSE(MakeSector0(sec, 65535, 1));
    EXPECT_FALSE(MakeNanoSector0(sec, big.data(), IDB_NANO_DDR_MAX + 1, 12, 0));
    EXPECT_EQ(sec[0], 0xA5);
    // 65000 + 535 = 65535 is the largest accepted sum, and it must arrive uncut in the 16-bit
    // field at 508.
    EXPECT_TRUE(MakeSector0(sec, 65000, 535));
    EXPECT_EQ(get_le16(&sec[508]), 65535);
}

TEST(IDBlock, EmptyImagesGiveHeaderOnly)
{
    std::vector<uint8_t> img(4 * S, 0);
    ASSERT_EQ(MakeIDBlockData(nullptr, nullptr, img.data(), 0, 0, 0, 0), 0);
    const auto sec0 = unscrambled(img, 0), sec2 = unscrambled(img, 2);
    EXPECT_EQ(get_le16(&sec0[508]), 0);
    EXPECT_EQ(get_le32(&sec2[498]), 0u);  // CRC of no bytes
}
