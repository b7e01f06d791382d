// End-to-end runs over the other inputs: GPT parameters, the env layout, bare
// loaders, raw, sparse and parameter files, and inputs that must be refused.
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/crc.h"
#include "support/gpt_walker.h"
#include "tests/ingot/ingot_test_util.h"

using namespace ingot_test;
using fixtures::put_at;

namespace {

// Each partition is written as size@offset(name), in sectors, and "-" takes the rest of the disk.
// The mixed case matters: "Boot:bootable" must come out as "boot" with an attribute set, while
// "ROOTFS" keeps its capitals and still gets the GUID given under "rootfs".
const char* kGptText =
    "FIRMWARE_VER:1.0\n"
    "TYPE: GPT\n"
    "CMDLINE: mtdparts=dev:0x00002000@0x00004000(uboot),0x00010000@0x00008000(Boot:bootable),"
    "0x00001000@0x00018000(ROOTFS),-@0x00019000(userdata:grow)\n"
    "uuid:rootfs=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n";

// Reads the name of a partition entry from the table at byte 1024: entries are 128 bytes long, and
// the name is 36 little-endian UTF-16 units from byte 56. A name that fills all 36 units has no
// terminator, so the loop count ends it.
std::u16string entry_name(const Bytes& out, size_t entry)
{
    std::u16string s;
    for (size_t i = 0; i < 36; ++i) {
        uint16_t c = get_le16(out.data() + 1024 + entry * 128 + 56 + 2 * i);
        if (!c)
            break;
        s.push_back(static_cast<char16_t>(c));
    }
    return s;
}

TEST(IngotInput, GptFromUpdateImage)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    fw.paramText = kGptText;
    Bytes uboot = fixtures::pattern(1000, 7);
    auto items = std::vector<fixtures::Item>{
        {"parameter", fixtures::wrap_parameter(fw.paramText), 0, 0x2000},
        {"uboot", uboot, 0x4000, 0x2000},
    };
    testutil::write_file(dir / "update.img",
                         fixtures::make_update(fw.loader_container(), fixtures::make_package(items)));
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "emmc"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto lines = lines_without_progress(r.out);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"writing idblock...", "start to write partitions...gpt=1",
                                        "preparing gpt at 0x00000000", "writing gpt...",
                                        ok_line("writing gpt...OK"), "preparing uboot at 0x00004000",
                                        "writing uboot...", ok_line("writing uboot...OK"),
                                        "creating programming image ok."}));

    Bytes out = testutil::read_file(dir / "out_image.bin");
    ASSERT_EQ(out.size(), (0x4000u + 0x2000u) * 512);
    // The GPT overwrites nothing of the IDBlock at sector 64; uboot is not shifted.
    EXPECT_TRUE(slice(out, 64 * 512, 24 * 512) == expected_idblock(fw.ddr, fw.loader));
    EXPECT_TRUE(slice(out, 0x4000 * 512, uboot.size()) == uboot);

    EXPECT_EQ(out[450], 0xEE);
    EXPECT_EQ(get_le32(&out[454]), 1u);
    EXPECT_EQ(get_le32(&out[458]), 0xFFFFFFFFu);
    EXPECT_EQ(out[510], 0x55);
    EXPECT_EQ(out[511], 0xAA);
    EXPECT_EQ(std::memcmp(&out[512], "EFI PART", 8), 0);
    EXPECT_EQ(get_le64(&out[512 + 32]), 0xFFFFFFFEull);
    EXPECT_EQ(get_le64(&out[512 + 40]), 34u);
    EXPECT_EQ(get_le64(&out[512 + 48]), 0xFFFFFFDDull);
    EXPECT_EQ(get_le32(&out[512 + 80]), 128u);
    EXPECT_EQ(get_le32(&out[512 + 88]), crc32_le(&out[1024], 16384, 0));
    Bytes header = slice(out, 512, 92);
    std::memset(&header[16], 0, 4);
    EXPECT_EQ(get_le32(&out[512 + 16]), crc32_le(header.data(), 92, 0));

    struct Want {
        std::u16string name;
        uint64_t first, last, attributes;
    } want[] = {
        {u"uboot", 0x4000, 0x5FFF, 0},
        {u"boot", 0x8000, 0x17FFF, 4},
        {u"ROOTFS", 0x18000, 0x18FFF, 0},
        {u"userdata", 0x19000, 0xFFFFFFDD, 0},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* e = &out[1024 + 128 * i];
        EXPECT_EQ(entry_name(out, i), want[i].name);
        EXPECT_EQ(get_le64(e + 32), want[i].first);
        EXPECT_EQ(get_le64(e + 40), want[i].last);
        EXPECT_EQ(get_le64(e + 48), want[i].attributes);
    }
    static const uint8_t rootfsGuid[16] = {0x3d, 0x2c, 0x1b, 0x0a, 0x5f, 0x4e, 0x6b, 0x4a,
                                           0x8c, 0x7d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d};
    EXPECT_EQ(std::memcmp(&out[1024 + 2 * 128 + 16], rootfsGuid, 16), 0);
    EXPECT_TRUE(all_bytes(out, 1024 + 4 * 128, 124 * 128, 0));
    // The shared reader takes the table without a problem: four used entries.
    testfix::CBytesGptWalker w;
    w.disk = slice(out, 0, 34 * 512);
    EXPECT_TRUE(gpt_walk(0xFFFFFFFFull * SECTOR_SIZE, w));
    EXPECT_EQ(w.used.size(), 4u);

    if (!testutil::have_tool("sgdisk")) {
        std::printf("sgdisk not installed: cross-check skipped\n");
        return;
    }
    // sgdisk wants the disk the header describes: a sparse copy of that size.
    std::string disk = dir / "disk.img";
    testutil::write_file(disk, slice(out, 0, 34 * 512));
    ASSERT_EQ(truncate(disk.c_str(), 0xFFFFFFFFll * 512), 0);
    auto p = testutil::sh("sgdisk -p " + disk + " 2>&1");
    for (const char* row : {"   1           16384           24575", "   2           32768           98303",
                            "   3           98304          102399", "   4          102400      4294967261"})
        EXPECT_NE(p.out.find(row), std::string::npos) << row << "\n" << p.out;
    for (const char* name : {"uboot", "boot", "ROOTFS", "userdata"})
        EXPECT_NE(p.out.find(name), std::string::npos) << name;
}

// Tries both limits from the outside, 129 entries and 37 characters, and then the longest name
// that still fits. A GPT parameter without a partition list is refused too.
TEST(IngotInput, GptLimitsAreRefused)
{
    std::string many = "TYPE: GPT\nmtdparts=dev:";
    // The decimal number is put behind "0x", so the offsets read as 0x1000 to 0x1128 and the
    // partitions overlap. The refusal expected here is the one for the count.
    for (int i = 0; i < 129; ++i)
        many += "0x10@0x" + std::to_string(1000 + i) + "(p" + std::to_string(i) + "),";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"129 partitions", many + "\n", "too many partitions for gpt: 129 (at most 128)"},
        {"37-character name", "TYPE: GPT\nmtdparts=dev:0x10@0x100(" + std::string(37, 'n') + ":grow)\n",
         "partition name is too long for gpt: " + std::string(37, 'n')},
        {"no partition list", "TYPE: GPT\n", "failed to parse gpt parameter file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "parameter.txt", fixtures::wrap_parameter(c.text));
        auto r = run_ingot({"-i", dir / "parameter.txt", "-o", dir.path(), "-t", "emmc", "-f", "parameter"});
        EXPECT_EQ(r.status, 241);
        auto lines = lines_without_progress(r.out);
        // The lines are indexed from the end, and the size is unsigned, so a short output would
        // wrap around to a huge index. The assertion stops the test first.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], c.message);
        EXPECT_EQ(lines.back(), "Failed to create programming image.");
    }
    // 36 characters fit.
    ScopedTempDir dir;
    testutil::write_file(dir / "parameter.txt",
                         fixtures::wrap_parameter("TYPE: GPT\nmtdparts=dev:0x10@0x100(" + std::string(36, 'n') + ")\n"));
    auto r = run_ingot({"-i", dir / "parameter.txt", "-o", dir.path(), "-t", "emmc", "-f", "parameter"});
    EXPECT_EQ(r.status, 0) << r.out;
    // A parameter file on its own yields just the GPT: one MBR sector, one header sector and 32
    // sectors of entries.
    EXPECT_EQ(testutil::read_file(dir / "out_image.bin").size(), 34u * 512);
}

// An item named "env" selects another layout: no IDBlock is written although the update image
// carries a loader, and partitions go to their own offsets without the shift of 0x2000 sectors
// used for the plain layout.
TEST(IngotInput, EnvLayoutWritesNoIdblock)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    Bytes env = fixtures::pattern(700, 8);
    auto items = std::vector<fixtures::Item>{
        {"env", env, 0, 0x10},
        {"parameter", fixtures::wrap_parameter(fw.paramText), 0x100, 0x10},
        {"boot", fw.boot, 0x200, 0x10},
    };
    testutil::write_file(dir / "update.img",
                         fixtures::make_update(fw.loader_container(), fixtures::make_package(items)));
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "emmc"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto lines = lines_without_progress(r.out);
    EXPECT_EQ(lines[3], "start to write partitions...env");
    Bytes out = testutil::read_file(dir / "out_image.bin");
    Bytes want((0x200 + 0x10) * 512, 0);
    put_at(want, 0, env.data(), env.size());  // written raw, not shifted
    put_at(want, 0x200 * 512, fw.boot.data(), fw.boot.size());
    // The parameter partition holds fill pages only: no parameter data is loaded.
    EXPECT_TRUE(out == want);
}

TEST(IngotInput, BareLoaderWritesTheIdblockOnly)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    testutil::write_file(dir / "MiniLoader.BIN", fw.loader_container());
    auto r = run_ingot({"-i", dir / "MiniLoader.BIN", "-o", dir.path(), "-t", "emmc"});
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes out = testutil::read_file(dir / "out_image.bin");
    Bytes idb = expected_idblock(fw.ddr, fw.loader);
    // The IDBlock has 4 + 12 + 8 = 24 sectors. Its copies start at sectors 64 and 1088, and the
    // file ends with the second one.
    ASSERT_EQ(out.size(), (1088 + 24) * 512u);
    EXPECT_TRUE(slice(out, 64 * 512, idb.size()) == idb);
    EXPECT_TRUE(slice(out, 1088 * 512, idb.size()) == idb);
    EXPECT_TRUE(all_bytes(out, 0, 64 * 512, 0));

    // With 512-byte pages the 2K layout has nothing to spread: same image.
    r = run_ingot({"-i", dir / "MiniLoader.BIN", "-o", dir.path(), "-t", "emmc", "-2"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(testutil::read_file(dir / "out_image.bin") == out);

    r = run_ingot({"-i", dir / "MiniLoader.BIN", "-o", dir.path(), "-t", "spinand", "-b", "16", "-p", "2"});
    ASSERT_EQ(r.status, 0) << r.out;
    out = testutil::read_file(dir / "idblock.img");
    ASSERT_EQ(out.size(), 16u * 1024);
    // The same expected block serves for 2 KiB pages, since 24 sectors are already a whole number
    // of 4-sector pages. They take 12 KiB of the 16 KiB block.
    EXPECT_TRUE(slice(out, 0, idb.size()) == idb);
}

TEST(IngotInput, SpiNorSecondCopyFollowsTheFirst)
{
    // 4 + 12 + 284 = 300 sectors: copies at 64 and at 384, the next multiple
    // of 128 after 364.
    ScopedTempDir dir;
    // 284 / 4 * 2048 gives 145408 bytes, which is exactly 284 sectors with no rounding. The block
    // is thus too long for a second copy at sector 128, where a short one goes.
    Bytes ddr = fixtures::pattern(6000, 1), loader = fixtures::pattern(284 / 4 * 2048, 2);
    testutil::write_file(dir / "loader.bin", fixtures::make_loader({{"FlashData", ddr}, {"FlashBoot", loader}}));
    auto r = run_ingot({"-i", dir / "loader.bin", "-o", dir.path(), "-t", "spinor"});
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes out = testutil::read_file(dir / "out_image.bin");
    Bytes idb = expected_idblock(ddr, loader);
    ASSERT_EQ(idb.size(), 300u * 512);
    ASSERT_EQ(out.size(), (384 + 300) * 512u);
    EXPECT_TRUE(slice(out, 64 * 512, idb.size()) == idb);
    EXPECT_TRUE(slice(out, 384 * 512, idb.size()) == idb);
    // The gap between the copies, sectors 364 to 383, holds the SPI NOR fill byte 0xFF and not
    // zeros.
    EXPECT_TRUE(all_bytes(out, 364 * 512, 20 * 512, 0xFF));
}

TEST(IngotInput, NewFormIdblock)
{
    ScopedTempDir dir;
    Bytes head = fixtures::pattern(2100, 11), next = fixtures::pattern(2048, 12);
    testutil::write_file(dir / "loader.bin",
                         fixtures::make_loader({{"FlashHead", head}, {"FlashData", next}}, true));
    auto r = run_ingot({"-i", dir / "loader.bin", "-o", dir.path(), "-t", "emmc"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The two messages must be adjacent: the second one tells that the form starting with
    // "FlashHead" was chosen.
    EXPECT_NE(r.out.find("writing idblock...\ncreating new idblock...\n"), std::string::npos);
    // 8 + 4 sectors; with the RC4-disable flag every sector is scrambled.
    Bytes want(12 * 512, 0);
    Bytes h = head, n = next;
    // Scrambling starts afresh at each 512-byte step, and the final step covers only what is left:
    // 2100 bytes are four full steps and one of 52. Passing 512 there would run past the end of
    // the vector.
    for (size_t o = 0; o < h.size(); o += 512)
        rc4(h.data() + o, static_cast<uint32_t>(std::min<size_t>(512, h.size() - o)));
    for (size_t o = 0; o < n.size(); o += 512)
        rc4(n.data() + o, 512);
    put_at(want, 0, h.data(), h.size());
    put_at(want, 2100, n.data(), n.size());
    Bytes out = testutil::read_file(dir / "out_image.bin");
    EXPECT_TRUE(slice(out, 64 * 512, want.size()) == want);
}

TEST(IngotInput, RawSparseAndParameterFiles)
{
    ScopedTempDir dir;
    Bytes raw = fixtures::pattern(1300, 3);
    testutil::write_file(dir / "raw.img", raw);
    auto r = run_ingot({"-i", dir / "raw.img", "-o", dir.path(), "-t", "spinor", "-f", "image"});
    ASSERT_EQ(r.status, 0) << r.out;
    // 1300 bytes are rounded up to three sectors, 1536 bytes, and the last 236 carry the fill
    // byte. A raw image starts at byte 0, with no IDBlock before it.
    Bytes want(1536, 0xFF);
    put_at(want, 0, raw.data(), raw.size());
    EXPECT_TRUE(testutil::read_file(dir / "out_image.bin") == want);

    // Padding to a whole block: 300 KiB on 128 KiB blocks gives 384 KiB. On
    // SLC NAND the file's bytes, spare areas included, are what is padded:
    // 2 pages of 2112 bytes need 6 more pages to pass 16 KiB.
    testutil::write_file(dir / "big.img", fixtures::pattern(300 * 1024, 4));
    r = run_ingot({"-i", dir / "big.img", "-o", dir.path(), "-t", "spinand", "-b", "128", "-p", "2", "-f", "image"});
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes out = testutil::read_file(dir / "out_image.bin");
    ASSERT_EQ(out.size(), 384u * 1024);
    EXPECT_TRUE(all_bytes(out, 300 * 1024, 84 * 1024, 0xFF));
    testutil::write_file(dir / "small.img", fixtures::pattern(3000, 4));
    r = run_ingot({"-i", dir / "small.img", "-o", dir.path(), "-t", "slc", "-b", "16", "-p", "2", "-s", "64",
                   "-f", "image"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Seven pages of 2112 bytes are 14784 bytes, still short of 16384; the eighth brings the file
    // to 16896.
    EXPECT_EQ(testutil::read_file(dir / "out_image.bin").size(), 8u * 2112);

    // A sparse file is expanded; its last page padded with fill bytes.
    fixtures::Sparse s;
    // A block size of 1000 is no multiple of 512, so the chunk borders fall inside sectors. Three
    // blocks give 3000 bytes, which are padded to six sectors, 3072 bytes.
    s.blockSize = 1000;
    s.raw(fixtures::pattern(1000, 1));
    s.fill(1, 0x12345678);
    s.dont_care(1);
    testutil::write_file(dir / "sparse.img", s.bytes());
    r = run_ingot({"-i", dir / "sparse.img", "-o", dir.path(), "-t", "emmc", "-f", "image"});
    ASSERT_EQ(r.status, 0) << r.out;
    want.assign(3072, 0);
    put_at(want, 0, fixtures::pattern(1000, 1).data(), 1000);
    // 250 words of four bytes fill the second block, bytes 1000 to 1999. The don't-care block
    // after it stays zero because zero is the fill byte for eMMC.
    for (int i = 0; i < 250; ++i)
        fixtures::put_le32_at(want, 1000 + 4 * i, 0x12345678);
    EXPECT_TRUE(testutil::read_file(dir / "out_image.bin") == want);

    // A plain parameter file is copied once, as stored.
    std::string text = "CMDLINE: mtdparts=dev:0x10@0x20(boot)\n";
    testutil::write_file(dir / "parameter.txt", text);
    r = run_ingot({"-i", dir / "parameter.txt", "-o", dir.path(), "-t", "spinand", "-b", "4", "-p", "2",
                   "-f", "parameter"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The block has two pages of 2 KiB. The page with the text is filled up with zeros, while the
    // page after it is untouched and keeps 0xFF.
    want.assign(4096, 0xFF);
    std::fill(want.begin(), want.begin() + 2048, 0);
    put_at(want, 0, text.data(), text.size());
    EXPECT_TRUE(testutil::read_file(dir / "out_image.bin") == want);
}

TEST(IngotInput, SparseMatchesSimg2img)
{
    if (!testutil::have_tool("img2simg") || !testutil::have_tool("simg2img")) {
        std::printf("img2simg/simg2img not installed: cross-check skipped\n");
        return;
    }
    ScopedTempDir dir;
    // Data, a run of zeros, a repeated word and more data.
    Bytes raw(3 << 20, 0);
    Bytes a = fixtures::pattern(600000, 1);
    put_at(raw, 0, a.data(), a.size());
    for (size_t i = 1 << 20; i < (2 << 20); i += 4)
        fixtures::put_le32_at(raw, i, 0xA5A5A5A5);
    put_at(raw, (3 << 20) - a.size(), a.data(), a.size());
    testutil::write_file(dir / "raw.img", raw);
    ASSERT_EQ(testutil::sh("img2simg " + dir / "raw.img " + dir / "s.img").status, 0);
    ASSERT_EQ(testutil::sh("simg2img " + dir / "s.img " + dir / "ref.img").status, 0);
    for (const char* type : {"emmc", "spinor"}) {
        SCOPED_TRACE(type);
        auto r = run_ingot({"-i", dir / "s.img", "-o", dir.path(), "-t", type, "-f", "image"});
        ASSERT_EQ(r.status, 0) << r.out;
        // SPI NOR fills with 0xFF, so a match there also shows that the zero runs were written as
        // zeros and not left to the fill byte.
        EXPECT_TRUE(testutil::read_file(dir / "out_image.bin") == testutil::read_file(dir / "ref.img"));
    }
}

// Each case breaks the chunk list at another point. The pair of message and return code tells the
// refusals apart, so an image refused for the wrong reason fails the test.
TEST(IngotInput, MalformedSparseFilesAreRefused)
{
    fixtures::Sparse good;
    good.raw(fixtures::pattern(4096, 1));
    good.dont_care(1);
    Bytes truncatedRaw = good.bytes();
    // The file header has 28 bytes and a chunk header 12, so this keeps 100 of the 4096 data
    // bytes. The next one keeps the whole raw chunk but only 5 bytes of the second chunk's header.
    truncatedRaw.resize(28 + 12 + 100);
    Bytes truncatedChunk = good.bytes();
    truncatedChunk.resize(28 + 12 + 4096 + 5);
    // The argument is the number of blocks the header declares: one, while the raw and the
    // don't-care chunk together cover two.
    Bytes pastDeclared = good.bytes(1);
    fixtures::Sparse tiny;
    tiny.chunk(0xCAC1, 0, 8);
    fixtures::Sparse unknown;
    unknown.chunk(0xCAFF, 1, 12);
    struct Case {
        const char* name;
        Bytes image;
        std::string message;
        int ret;
    } cases[] = {
        {"short raw chunk", truncatedRaw, "failed to get raw chunk data", -5},
        {"short chunk header", truncatedChunk, "failed to get sparse chunk", -4},
        {"chunk past the declared size", pastDeclared, "invalid sparse chunk", -7},
        {"raw chunk with total size below 12", tiny.bytes(1), "invalid sparse chunk", -7},
        {"unknown chunk type", unknown.bytes(1), "invalid sparse chunk", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "s.img", c.image);
        auto r = run_ingot({"-i", dir / "s.img", "-o", dir.path(), "-t", "emmc", "-f", "image"});
        EXPECT_EQ(r.status, 241);
        auto lines = lines_without_progress(r.out);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], c.message);
        EXPECT_EQ(lines[lines.size() - 2], error_line("failed to write image,ret=" + std::to_string(c.ret)));
    }
}

TEST(IngotInput, BadUpdateImagesAreRefused)
{
    StandardFirmware fw;
    const Bytes good = fw.update();
    const size_t pkg = 102 + fw.loader_container().size();
    auto with = [&](size_t off, uint32_t v) {
        Bytes b = good;
        fixtures::put_le32_at(b, off, v);
        return b;
    };
    const size_t systemData = pkg + get_le32(good.data() + pkg + 140 + 112 * 4 + 96);
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Bytes badLoader = good;
    badLoader[102 + 600] ^= 1;
    struct Case {
        const char* name;
        Bytes image;
        int status;
        std::string message;
    } cases[] = {
        {"truncated", truncated, 242, "failed to load firmware,ret=-5"},
        {"bad tag", with(0, 0x12345678), 242, "failed to load firmware,ret=-4"},
        {"too short for a header", Bytes(good.begin(), good.begin() + 50), 242, "failed to load firmware,ret=-5"},
        {"loader checksum", badLoader, 242, "failed to load firmware,ret=-2006"},
        {"huge item count", with(pkg + 136, 0x7FFFFFFF), 241,
         error_line("failed to get extended info of firmware")},
        {"no items", with(pkg + 136, 0), 241, error_line("not found any of partition items in the firmware")},
        {"item past the end", with(pkg + 140 + 112 * 3 + 96, 0x7FFFFF00), 241,
         error_line("failed to write boot,ret=-2")},
        // Inside the file, but its data run into the digest field after the package.
        {"item past the package", with(pkg + 140 + 112 * 3 + 96, static_cast<uint32_t>(good.size() - 32 - pkg - 4)),
         241, error_line("failed to write boot,ret=-2")},
        {"sparse item with more chunks than data", with(systemData + 20, 1000), 241,
         error_line("failed to write system,ret=-4")},
        {"no parameter", with(pkg + 140 + 112 * 2, 0x41524150), 241,
         error_line("not found parameter in the firmware")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "update.img", c.image);
        auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "emmc"});
        EXPECT_EQ(r.status, c.status);
        auto lines = lines_without_progress(r.out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - (c.status == 241 ? 2 : 1)], c.message) << r.out;
    }
}

TEST(IngotInput, ExtendedItemTable)
{
    // 19 items through the "Uf" extension; the last one is written.
    ScopedTempDir dir;
    StandardFirmware fw;
    std::vector<fixtures::Item> items = {{"parameter", fixtures::wrap_parameter(fw.paramText), 0, 0x10}};
    // Seventeen fillers between the parameter and the last item bring the count to 19. Their
    // offset 0xFFFFFFFF marks items that are not written to flash.
    for (int i = 1; i < 18; ++i)
        items.push_back({"p" + std::to_string(i), Bytes(10, 1), 0xFFFFFFFF, 0});
    Bytes last = fixtures::pattern(512, 6);
    items.push_back({"last", last, 0x20, 1});
    testutil::write_file(dir / "update.img",
                         fixtures::make_update(fw.loader_container(), fixtures::make_package(items)));
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "emmc"});
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes out = testutil::read_file(dir / "out_image.bin");
    // The plain layout adds 0x2000 sectors to the item's offset 0x20.
    EXPECT_TRUE(slice(out, (0x2000 + 0x20) * 512, 512) == last);
}

// Runs ingot with a file-size limit: writes past it fail with EFBIG.
testutil::RunResult run_ingot_limited(uint64_t limit, const std::vector<std::string>& args)
{
    // With exec no shell stays in between, so the exit status is that of ingot. The arguments are
    // put in single quotes and must not contain one themselves.
    std::string cmd = "exec prlimit --fsize=" + std::to_string(limit) + " " + testutil::bin("ingot");
    for (const auto& a : args)
        cmd += " '" + a + "'";
    return testutil::sh(cmd);
}

TEST(IngotInput, WriteFailuresAreReported)
{
    if (!testutil::have_tool("prlimit"))
        GTEST_SKIP() << "prlimit not installed";
    {
        ScopedTempDir dir;
        testutil::write_file(dir / "raw.img", fixtures::pattern(3 << 20, 1));
        auto r = run_ingot_limited(1 << 20, {"-i", dir / "raw.img", "-o", dir.path(), "-t", "emmc", "-f", "image"});
        EXPECT_EQ(r.status, 241);
        auto lines = lines_without_progress(r.out);
        ASSERT_GE(lines.size(), 3u);
        // Error 27 is EFBIG on Linux. A process gets it only if SIGXFSZ does not end it first, so
        // ingot has to ignore or handle that signal for this message to appear.
        EXPECT_EQ(lines[lines.size() - 3], "failed to write " + dir / "out_image.bin,err=27");
        EXPECT_EQ(lines[lines.size() - 2], error_line("failed to write image,ret=-8"));
        // The output that was begun must not stay behind when the run fails.
        EXPECT_FALSE(testutil::fs::exists(dir / "out_image.bin"));
    }
}

// Outputs take their places only when the whole run is done: a run that
// fails halfway leaves every output of the previous run as it was, and a
// link planted at an output name is replaced, never written through.
TEST(IngotInput, OutputsAreAllOrNothingAndLinksAreReplaced)
{
    if (!testutil::have_tool("prlimit"))
        GTEST_SKIP() << "prlimit not installed";
    ScopedTempDir dir;
    testutil::fs::create_directory(dir / "out");
    testutil::write_file(dir / "update.img", StandardFirmware().update());
    const std::vector<std::string> args = {"-i", dir / "update.img", "-o", dir / "out", "-t", "spinand",
                                           "-b", "128", "-p", "2"};
    ASSERT_EQ(run_ingot(args).status, 0);
    // Snapshot of the first run's files by name, to compare with what is there after the failed
    // run.
    std::map<std::string, Bytes> before;
    for (const auto& e : testutil::fs::directory_iterator(dir / "out"))
        before[e.path().filename()] = testutil::read_file(e.path());
    ASSERT_GE(before.size(), 3u);

    const Bytes outside = fixtures::pattern(100, 3);
    testutil::write_file(dir / "outside", outside);
    testutil::fs::remove(dir / "out/boot.img");
    testutil::fs::create_symlink(dir / "outside", dir / "out/boot.img");
    // The name now belongs to the link, whose content is that of the outside file, so it is left
    // out of the comparison.
    before.erase("boot.img");

    // The limit is 64 KiB, while each output is padded to whole blocks of 128 KiB, so not even the
    // first file can be completed.
    auto failed = run_ingot_limited(1 << 16, args);
    EXPECT_EQ(failed.status, 241) << failed.out;
    size_t entries = 0;
    for (const auto& e : testutil::fs::directory_iterator(dir / "out")) {
        ++entries;
        const std::string name = e.path().filename();
        if (name != "boot.img") {
            EXPECT_TRUE(testutil::read_file(e.path()) == before[name]) << name;
        }
    }
    // The one entry more is the link, which was taken out of the snapshot.
    EXPECT_EQ(entries, before.size() + 1);  // no temporary file left
    // The failed run must not have replaced the link either; only the complete run below puts a
    // regular file in its place.
    EXPECT_TRUE(testutil::fs::is_symlink(dir / "out/boot.img"));

    ASSERT_EQ(run_ingot(args).status, 0);
    EXPECT_FALSE(testutil::fs::is_symlink(dir / "out/boot.img"));
    EXPECT_TRUE(testutil::read_file(dir / "outside") == outside);
}

// The partition name becomes a file name, so one with a path in it has to be refused before a file
// is created. The output goes to a subdirectory, which keeps the place the name points to inside
// the temporary directory, where the last check looks for it.
TEST(IngotInput, PartitionNamesCannotLeaveTheOutputDirectory)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    fw.extra = {{"../escape", Bytes(10, 1), 0x5000, 0x10}};
    testutil::write_file(dir / "update.img", fw.update());
    testutil::fs::create_directory(dir / "out");
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir / "out", "-t", "spinand", "-b", "128", "-p", "2"});
    EXPECT_EQ(r.status, 241);
    auto lines = lines_without_progress(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "invalid partition name ../escape");
    EXPECT_EQ(lines[lines.size() - 2], error_line("failed to prepare ../escape"));
    EXPECT_FALSE(testutil::fs::exists(dir / "escape.img"));
}

}  // namespace

namespace {

TEST(IngotInput, EmptyLoaderEntries)
{
    // An empty FlashData takes no sectors; the loader follows the header.
    ScopedTempDir dir;
    Bytes loader = fixtures::pattern(100, 3);
    testutil::write_file(dir / "loader.bin", fixtures::make_loader({{"FlashData", {}}, {"FlashBoot", loader}}));
    auto r = run_ingot({"-i", dir / "loader.bin", "-o", dir.path(), "-t", "emmc"});
    ASSERT_EQ(r.status, 0) << r.out;
    // No data gives D = 0, so the 100 bytes of loader start at sector 4 and take four sectors, 8
    // in all.
    Bytes idb = expected_idblock({}, loader);
    EXPECT_TRUE(slice(testutil::read_file(dir / "out_image.bin"), 64 * 512, idb.size()) == idb);

    // Without "FlashHead" and "FlashBoot" nothing is built.
    testutil::write_file(dir / "other.bin", fixtures::make_loader({{"FlashData", loader}}));
    r = run_ingot({"-i", dir / "other.bin", "-o", dir.path(), "-t", "emmc"});
    EXPECT_EQ(r.status, 241);
    auto lines = lines_without_progress(r.out);
    ASSERT_GE(lines.size(), 3u);
    // The error follows the start message directly, with no further explanation between them.
    EXPECT_EQ(lines[lines.size() - 3], "writing idblock...");
    EXPECT_EQ(lines[lines.size() - 2], error_line("failed to write idblock,ret=-1"));
}

}  // namespace
