// The update image reader and the GPT text helpers, used directly.
#include <cstring>

#include "ingot/Storage.h"
#include "ingot/ZTImage.h"
#include "tests/ingot/ingot_test_util.h"

using namespace ingot_test;

namespace {

// Each row gives the number of bytes after the package. Lengths below 160 (32 for the MD5 field
// plus 128 of signature) count as unsigned, 160 gives a 128-byte signature, and both 288 (32 +
// 256) and the longer 400 give 256.
TEST(IngotReader, TrailerDecidesTheSignature)
{
    StandardFirmware fw;
    const Bytes loader = fw.loader_container();
    const Bytes package = fixtures::make_package(fw.items());
    struct Case {
        size_t trailer;
        bool signedImage;
        uint32_t signatureLength;
    } cases[] = {{32, false, 0}, {159, false, 0}, {160, true, 128}, {288, true, 256}, {400, true, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trailer);
        ScopedTempDir dir;
        Bytes image = fixtures::make_update(loader, package, c.trailer);
        // Numbering the trailer bytes makes its positions distinguishable: with 159 bytes the last
        // 32 begin with 127 while the first 32 begin with 0, so an MD5 pointer taken from the
        // wrong end fails the comparison.
        for (size_t i = 0; i < c.trailer; ++i)
            image[image.size() - c.trailer + i] = static_cast<uint8_t>(i);
        testutil::write_file(dir / "fw.img", image);
        CZTImage reader;
        ASSERT_EQ(reader.ObjectInit(dir / "fw.img"), 0);
        EXPECT_EQ(static_cast<bool>(reader.SignFlag), c.signedImage);
        const uint8_t *md5 = nullptr, *sig = nullptr;
        EXPECT_EQ(reader.GetMd5Data(md5, sig), c.signatureLength);
        // Unsigned: the last 32 bytes; signed: the 32 bytes after the package.
        size_t md5At = c.signedImage ? image.size() - c.trailer : image.size() - 32;
        EXPECT_EQ(std::memcmp(md5, image.data() + md5At, 32), 0);
        // An unsigned image reports length 0 and has no signature to compare, and sig started as
        // null.
        if (c.signatureLength) {
            EXPECT_EQ(std::memcmp(sig, image.data() + md5At + 32, c.signatureLength), 0);
        }
        EXPECT_EQ(static_cast<uint32_t>(reader.BootOffset), 102u);
        EXPECT_EQ(static_cast<uint64_t>(reader.FWSize), package.size());
        uint8_t buf[8];
        // Reading 8 bytes from 4 before the end would run past the file and must fail, while a
        // read ending exactly at the last byte succeeds.
        EXPECT_FALSE(reader.GetData(reader.GetImageSize() - 4, 8, buf));
        EXPECT_TRUE(reader.GetData(reader.GetImageSize() - 8, 8, buf));
    }
}

TEST(IngotReader, PackageOver4GiB)
{
    // A sparse file: "HI" mark and high word 1 make the package 4 GiB larger.
    StandardFirmware fw;
    Bytes image = fixtures::make_update(fw.loader_container(), fixtures::make_package(fw.items()));
    const uint64_t low = get_le32(image.data() + 37);
    image[55] = 'H';
    image[56] = 'I';
    fixtures::put_le32_at(image, 57, 1);
    ScopedTempDir dir;
    testutil::write_file(dir / "fw.img", image);
    const uint64_t fwOffset = get_le32(image.data() + 33);
    // Growing the file leaves exactly 32 bytes after the enlarged package, too few for a
    // signature, so SignFlag stays false below.
    ASSERT_EQ(truncate((dir / "fw.img").c_str(), static_cast<off_t>(fwOffset + (1ull << 32) + low + 32)), 0);
    CZTImage reader;
    ASSERT_EQ(reader.ObjectInit(dir / "fw.img"), 0);
    EXPECT_EQ(static_cast<uint64_t>(reader.FWSize), (1ull << 32) + low);
    EXPECT_FALSE(static_cast<bool>(reader.SignFlag));

    // Without the room in the file the header is refused.
    ASSERT_EQ(truncate((dir / "fw.img").c_str(), static_cast<off_t>(image.size())), 0);
    // The header still declares 4 GiB + low, but the file is back to its small size; a fresh
    // reader carries over no state from the successful one.
    CZTImage shorter;
    EXPECT_EQ(shorter.ObjectInit(dir / "fw.img"), ZTIMAGE_ERR_BOUNDS);
}

// The match ignores case and looks at the whole path, so the directory x.bin.d is enough to make
// fw.img count as a loader.
TEST(IngotReader, PathsNamingABinAreBareLoaders)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    testutil::fs::create_directory(dir / "x.bin.d");
    testutil::write_file(dir / "LOADER.BIN", fw.loader_container());
    testutil::write_file(dir / "x.bin.d/fw.img", fw.update());
    CZTImage loader;
    EXPECT_EQ(loader.ObjectInit(dir / "LOADER.BIN"), 0);
    EXPECT_TRUE(static_cast<bool>(loader.SingleFlag));
    EXPECT_EQ(static_cast<uint32_t>(loader.BootSize), fw.loader_container().size());
    // An update image under such a path is read as a loader, and fails its check.
    CZTImage image;
    EXPECT_EQ(image.ObjectInit(dir / "x.bin.d/fw.img"), -2 * 1000 - 6);
    CZTImage missing;
    EXPECT_EQ(missing.ObjectInit(dir / "none.img"), ZTIMAGE_ERR_MISSING);
}

TEST(IngotGptText, ParsingAndGuids)
{
    std::vector<STRUCT_PART_ITEM> parts;
    // The first line holding a real list wins: the comment, the mtdparts without "=" and the later
    // list add nothing. The entry with offset 40, which lacks the 0x prefix, is dropped without
    // failing the rest.
    EXPECT_TRUE(CStorage::parse_parameter(
        "# comment\r\nmtdparts no list here\nCMDLINE: mtdparts=dev:0x2000@0x4000(uboot),0x10@40(bad),"
        "-@0x6000(userdata:grow) rootwait\nmtdparts=x:0x1@0x1(later)\n",
        parts));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "uboot");
    EXPECT_EQ(parts[0].offset, 0x4000u);
    EXPECT_EQ(parts[0].size, 0x2000u);
    EXPECT_EQ(parts[1].name, "userdata:grow");
    // A size of "-" is stored as 0xFFFFFFFF, and the ":grow" mark stays in the name.
    EXPECT_EQ(parts[1].size, 0xFFFFFFFFu);
    EXPECT_FALSE(CStorage::parse_parameter("no list\n", parts));

    std::vector<STRUCT_UUID_ITEM> uuids;
    // The four-digit value is skipped, so Boot gets index 1; spaces around the name and a value
    // without dashes are accepted.
    EXPECT_TRUE(CStorage::get_uuid_from_parameter(
        "uuid:rootfs=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\nuuid:short=0a1b\nuuid: Boot = 00112233445566778899aabbccddeeff\n",
        uuids));
    ASSERT_EQ(uuids.size(), 2u);
    // The first three GUID fields are stored little-endian, so 0a1b2c3d becomes 3d 2c 1b 0a; the
    // last eight bytes keep their text order.
    static const uint8_t rootfs[16] = {0x3d, 0x2c, 0x1b, 0x0a, 0x5f, 0x4e, 0x6b, 0x4a,
                                       0x8c, 0x7d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d};
    EXPECT_EQ(std::memcmp(uuids[0].guid, rootfs, 16), 0);
    // Lookup ignores case and returns the index in the list, or -1 when no name matches.
    EXPECT_EQ(CStorage::find_uuid_item(uuids, "ROOTFS"), 0);
    EXPECT_EQ(CStorage::find_uuid_item(uuids, "boot"), 1);
    EXPECT_EQ(CStorage::find_uuid_item(uuids, "misc"), -1);

    uint8_t guid[16];
    CStorage::string_to_uuid("", guid);
    EXPECT_TRUE(std::all_of(guid, guid + 16, [](uint8_t b) { return b == 0; }));
    CStorage::gen_rand_uuid(guid);
    // The version nibble 4 sits in byte 7, not 6, because the third field is little-endian; byte 8
    // carries the variant's top bit.
    EXPECT_EQ(guid[7] & 0xF0, 0x40);
    EXPECT_EQ(guid[8] & 0x80, 0x80);

    EXPECT_TRUE(CStorage::get_gpt_flag("x\nTYPE: GPT\n"));
    EXPECT_FALSE(CStorage::get_gpt_flag("# TYPE: GPT\n"));
    EXPECT_FALSE(CStorage::get_gpt_flag(nullptr));
}

}  // namespace
