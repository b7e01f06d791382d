// fwstitch: the update image it writes, round trips, the 64-bit firmware
// size and refusal of bad images and inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "packing/fwstitch_core.h"
#include "packing/ldrjoin_core.h"
#include "packers_fixture.h"

using namespace pktest;

namespace {

Bytes make_loader()
{
    packers::STRUCT_LDR_PACK_INFO info;
    info.uiChip = 0x33333038;
    // This version must turn up again in the header of the stitched image.
    info.uiVersion = 0x0205;
    Bytes out;
    std::string err;
    // A failed build is recorded but does not stop the caller, which then goes on with whatever
    // out holds.
    EXPECT_TRUE(packers::ldr_build(info,
                                   {{BOOT_ENTRY_471, "UsbHead", pattern(900, 1)},
                                    {BOOT_ENTRY_LOADER, "FlashBoot", pattern(1200, 2)}},
                                   out, err))
        << err;
    return out;
}

Bytes make_package(size_t n = 6144)
{
    Bytes p = pattern(n, 7);
    // fwstitch checks a package by these four leading bytes. n must be at least 4, or the copy
    // would run past the buffer.
    std::memcpy(p.data(), "ZTAF", 4);
    return p;
}

std::string md5_hex(const uint8_t* p, size_t n)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(p, n, md, &len, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero. The %02x format keeps leading zeros, so byte 0x0a
    // gives "0a" and the MD5 comes to 32 characters.
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// Writes L.bin and P.img into dir and stitches them into U.img.
Bytes stitched(const ScopedTempDir& dir, const std::vector<std::string>& env = {kEpoch})
{
    write_file(dir / "L.bin", make_loader());
    write_file(dir / "P.img", make_package());
    // Running inside dir allows relative names, which keeps the temporary path out of the printed
    // messages.
    auto r = run_in(dir.path(), "fwstitch", {"-ZT3308", "L.bin", "P.img", "U.img"}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "fwstitch: wrote U.img\n");
    return read_file(dir / "U.img");
}

}  // namespace

TEST(FwstitchPack, WritesHeaderLoaderPackageAndDigest)
{
    ScopedTempDir dir;
    Bytes img = stitched(dir);
    const Bytes loader = make_loader(), package = make_package();
    // Fatal, because the fixed offsets below are read without further bounds checks.
    ASSERT_EQ(img.size(), 102 + loader.size() + package.size() + 32);

    EXPECT_EQ(0, std::memcmp(img.data(), "ZTFW", 4));
    EXPECT_EQ(get_le16(&img[4]), 102);
    EXPECT_EQ(get_le32(&img[6]), 0x0205u);  // the loader's version
    EXPECT_EQ(get_le32(&img[10]), 0u);
    // The time takes seven bytes: the year as a little-endian 16-bit number, then month, day,
    // hour, minute and second. 2023 is 0x07E7, stored as E7 07.
    EXPECT_EQ(Bytes(img.begin() + 14, img.begin() + 21), (Bytes{0xE7, 0x07, 11, 14, 22, 13, 20}));
    EXPECT_EQ(get_le32(&img[21]), 0x33333038u);
    EXPECT_EQ(get_le32(&img[25]), 102u);
    EXPECT_EQ(get_le32(&img[29]), loader.size());
    // The package follows the loader with no gap, so its offset is the header size plus the loader
    // size.
    EXPECT_EQ(get_le32(&img[33]), 102 + loader.size());
    EXPECT_EQ(get_le32(&img[37]), package.size());
    // The reserved bytes from 41 to 101 stay zero for a package this small; the high half of a
    // larger size would be stored among them.
    EXPECT_EQ(Bytes(img.begin() + 41, img.begin() + 102), Bytes(61, 0));
    EXPECT_EQ(Bytes(img.begin() + 102, img.begin() + 102 + loader.size()), loader);
    EXPECT_EQ(Bytes(img.begin() + 102 + loader.size(), img.end() - 32), package);
    // The digest covers the header as well as both parts, and is stored as text, not as 16 raw
    // bytes.
    EXPECT_EQ(std::string(img.end() - 32, img.end()), md5_hex(img.data(), img.size() - 32));
}

TEST(FwstitchPack, SameSourceDateEpochGivesIdenticalOutput)
{
    ScopedTempDir dir;
    Bytes a = stitched(dir, {"SOURCE_DATE_EPOCH=86399"});
    sleep(1);  // a clock-based stamp would now differ
    Bytes b = stitched(dir, {"SOURCE_DATE_EPOCH=86399"});
    EXPECT_EQ(a, b);
    // 86399 is the last second of 1970-01-01 in UTC, and 1970 is 0x07B2. A local time zone other
    // than UTC would shift these fields.
    EXPECT_EQ(Bytes(a.begin() + 14, a.begin() + 21), (Bytes{0xB2, 0x07, 1, 1, 23, 59, 59}));
}

TEST(FwstitchRoundTrip, UnpackThenPackGivesTheSameImage)
{
    // The 256 extra bytes stand for a signature after the digest. Unpacking must ignore them, so
    // the repacked image is compared with the unsigned one.
    for (size_t signature : {0, 256}) {
        SCOPED_TRACE(signature);
        ScopedTempDir dir;
        Bytes img = stitched(dir);
        Bytes signed_img = img;
        signed_img.resize(img.size() + signature, 0x5A);
        write_file(dir / "S.img", signed_img);
        auto r = run_in(dir.path(), "fwstitch", {"-unpack", "S.img", "out"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "fwstitch: unpacked S.img into out\n");
        EXPECT_EQ(read_file(dir / "out/boot.bin"), make_loader());
        EXPECT_EQ(read_file(dir / "out/firmware.img"), make_package());
        r = run_in(dir.path(), "fwstitch", {"-ZT3308", "out/boot.bin", "out/firmware.img", "U2.img"},
                   {kEpoch});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "U2.img"), img);
    }
}

TEST(FwstitchLayout, PackageBeyond4GiBUsesTheHiMark)
{
    const STRUCT_RELEASE_TIME when{2023, 1, 2, 3, 4, 5};
    const uint64_t pkg = (5ull << 30) + 3;
    STRUCT_ZTFW_HEAD h = packers::fw_make_header(0x0102, 0x80, when, 4096, pkg);
    Bytes head(sizeof h);
    std::memcpy(head.data(), &h, sizeof h);
    EXPECT_EQ(get_le32(&head[37]), (1u << 30) + 3);
    EXPECT_EQ(head[55], 'H');
    EXPECT_EQ(head[56], 'I');
    EXPECT_EQ(get_le32(&head[57]), 1u);
    EXPECT_EQ(Bytes(head.begin() + 41, head.begin() + 55), Bytes(14, 0));
    EXPECT_EQ(Bytes(head.begin() + 61, head.end()), Bytes(41, 0));

    packers::STRUCT_FW_LAYOUT lay;
    std::string err;
    CSparseSource whole(head, 102 + 4096 + pkg + 32);
    ASSERT_TRUE(packers::fw_read_layout(whole, lay, err)) << err;
    EXPECT_EQ(lay.ullBootOffset, 102u);
    EXPECT_EQ(lay.ullBootSize, 4096u);
    EXPECT_EQ(lay.ullFwOffset, 102u + 4096);
    EXPECT_EQ(lay.ullFwSize, pkg);
    CSparseSource cut(head, 102 + 4096 + pkg + 31);
    EXPECT_FALSE(packers::fw_read_layout(cut, lay, err));
    EXPECT_EQ(err, "truncated image (no digest field after the package)");

    // Without the mark the high word means nothing.
    h = packers::fw_make_header(0x0102, 0x80, when, 4096, 1000);
    EXPECT_EQ(h.reserved[55 - 41], 0);
}

TEST(FwstitchUnpack, RefusesBadImages)
{
    ScopedTempDir base;
    const Bytes good = stitched(base);
    // Takes the image by value and returns the changed copy, so good stays intact for the other
    // cases.
    auto set32 = [](Bytes p, size_t pos, uint32_t v) { put_le32(&p[pos], v); return p; };
    // The changes to the tag and header fields also spoil the digest, yet their own messages are
    // expected, so the layout has to be checked before the digest. Sixty bytes are enough for the
    // tag but not for the header, and three are too few even for the tag.
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    } cases[] = {
        {"digest mismatch", [&] { Bytes p = good; p[p.size() - 100] ^= 1; return p; }(), "digest mismatch"},
        {"digest field changed", [&] { Bytes p = good; p[p.size() - 1] = 'g'; return p; }(), "digest mismatch"},
        {"wrong tag", [&] { Bytes p = good; p[0] = 'X'; return p; }(), "not an update image (wrong tag)"},
        {"truncated", Bytes(good.begin(), good.end() - 1),
         "truncated image (no digest field after the package)"},
        {"loader outside", set32(good, 29, 0xFFFFFF00), "loader outside the file"},
        {"package outside", set32(good, 37, 0x7FFFFFFF), "package outside the file"},
        {"package offset outside", set32(good, 33, 0xFFFFFFFF), "package outside the file"},
        {"high size outside", [&] { Bytes p = good; std::memcpy(&p[55], "HI\x01\0\0\0", 6); return p; }(),
         "package outside the file"},
        {"header cut", Bytes(good.begin(), good.begin() + 60), "truncated header"},
        {"three bytes", Bytes(good.begin(), good.begin() + 3), "file too short"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        write_file(dir / "bad.img", tc.file);
        auto r = run_in(dir.path(), "fwstitch", {"-unpack", "bad.img", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "fwstitch: bad.img: " + tc.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "out/boot.bin"));
        EXPECT_FALSE(fs::exists(dir / "out/firmware.img"));
        // The output directory may already have been created when the image is refused, but
        // nothing may be left in it, temporary files included.
        if (fs::exists(dir / "out")) {
            EXPECT_TRUE(fs::is_empty(dir / "out"));
        }
    }
}

TEST(FwstitchPack, RefusesBadInputsAndKeepsOldImage)
{
    Bytes bad_crc = make_loader();
    // The checksum is left stale here, so the flipped byte shows up as a mismatch.
    bad_crc[200] ^= 1;
    Bytes bad_tag = make_loader();
    bad_tag[0] = 'X';
    // The checksum is made valid again, so the wrong tag is the one thing left to refuse.
    refresh_crc(bad_tag);
    struct Case {
        const char* what;
        std::string chip;
        Bytes loader, package;
        std::string message;
    } cases[] = {
        {"unknown chip tag", "-ZT33", make_loader(), make_package(), "unknown chip tag \"-ZT33\""},
        {"loader CRC", "-ZT32", bad_crc, make_package(), "L.bin: checksum mismatch"},
        {"loader tag", "-ZT32", bad_tag, make_package(), "L.bin: not a loader container (wrong tag)"},
        {"loader too short", "-ZT32", Bytes{1, 2}, make_package(), "L.bin: not a loader container (file too short)"},
        {"package tag", "-ZT32", make_loader(), pattern(100, 3), "P.img: not a firmware package (wrong tag)"},
        {"empty package", "-ZT32", make_loader(), Bytes{}, "P.img: not a firmware package (wrong tag)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        write_file(dir / "L.bin", tc.loader);
        write_file(dir / "P.img", tc.package);
        write_file(dir / "U.img", std::string("old"));
        auto r = run_in(dir.path(), "fwstitch", {tc.chip, "L.bin", "P.img", "U.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "fwstitch: " + tc.message + "\n");
        EXPECT_EQ(read_text(dir / "U.img"), "old");
        // The three entries are the two inputs and the old image; a leftover temporary file would
        // make a fourth.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
    }
    ScopedTempDir dir;
    // Neither input exists here, so the message also shows that the loader is opened before the
    // package.
    auto r = run_in(dir.path(), "fwstitch", {"-ZT32", "none.bin", "P.img", "U.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "fwstitch: none.bin: cannot open: No such file or directory\n");

    // Wrong argument counts print the same usage text as --help and differ from it in the exit
    // status.
    struct Usage {
        std::vector<std::string> args;
        int status;
    } usages[] = {{{"--help"}, 0}, {{}, 1}, {{"-unpack", "x"}, 1}, {{"-ZT32", "a", "b"}, 1}};
    for (const auto& u : usages) {
        r = run_in("", "fwstitch", u.args);
        EXPECT_EQ(r.status, u.status);
        EXPECT_EQ(r.out.rfind("usage: fwstitch CHIPTAG LOADER PACKAGE IMAGE\n", 0), 0u) << r.out;
    }
}
