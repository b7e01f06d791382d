// Runs the built Bindery on descriptions and images made in each test, and
// reads Firmware.img back from its bytes alone.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/idblock.h"
#include "support/fixtures.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using testutil::ScopedTempDir;

namespace {

// Passed as an extra environment entry so the date in the image header is the same on each run.
// Tests that compare whole images or the date field depend on it; without it the date and the
// header CRC would vary.
constexpr const char* kEpoch = "SOURCE_DATE_EPOCH=1700000000";

// ---- reading Firmware.img as a user's tool would --------------------------

struct Entry {
    // Holds at most 32 characters: the field has no terminator when the name fills it.
    std::string name;
    // In table order after the name, as little-endian 32-bit values. Offset and size count
    // 512-byte sectors, dataLength counts bytes.
    uint32_t type, offset, size, dataLength, property;
};

// Filled by read_image, which keeps entries in table order. The tests rely on that order: entry 0
// is vendor, entry 1 is idblock and the user partitions follow.
struct Image {
    uint32_t version = 0, backup = 0, count = 0;
    // Raw header bytes 4 to 11: a little-endian 16-bit year, then month, day, hour, minute, second
    // and a zero. E7 07 is 0x07E7, or 2023.
    uint8_t date[8] = {};
    std::vector<Entry> entries;
};

// Checks the header, both CRCs and the backup block, and lists the table.
::testing::AssertionResult read_image(const std::vector<uint8_t>& f, Image* img)
{
    auto fail = [](const std::string& why) { return ::testing::AssertionFailure() << why; };
    // Two blocks of 4096 bytes are the least an image can hold, the primary one at the start and
    // the backup at the end. Past this check the fixed offsets below 4096 can be read without
    // further bounds tests.
    if (f.size() < 8192)
        return fail("file too short");
    const uint8_t* h = f.data();
    if (std::string(reinterpret_cast<const char*>(h), 4) != "ZTFP")
        return fail("no ZTFP tag");
    // The values 512 and 128 agree with the arithmetic below, where the table starts at byte 512
    // and entries are 128 bytes apart.
    if (get_le32(h + 16) != 512 || get_le32(h + 20) != 1 || get_le32(h + 28) != 128 || get_le32(h + 36) != 0)
        return fail("fixed header fields");
    img->count = get_le32(h + 32);
    // The lower limit is vendor, idblock and one user partition. The upper one fills the block: 28
    // * 128 = 3584 bytes, and 512 + 3584 = 4096. It must be tested before the count is used as a
    // length for the table CRC.
    if (img->count < 3 || img->count > 28)
        return fail("entry count " + std::to_string(img->count));
    // This CRC is stored at byte 504, inside the 508 bytes that the header CRC covers. A writer
    // therefore has to fill it in before it computes the header CRC.
    if (crc32(h + 512, img->count * 128) != get_le32(h + 504))
        return fail("table CRC");
    if (crc32(h, 508) != get_le32(h + 508))
        return fail("header CRC");
    // With 28 entries the range is empty and the check passes.
    if (std::any_of(h + 512 + img->count * 128, h + 4096, [](uint8_t b) { return b != 0; }))
        return fail("bytes after the last entry");
    std::copy(h + 4, h + 12, img->date);
    img->version = get_le32(h + 12);
    img->backup = get_le32(h + 24);
    // Widened before the multiplication, because a sector number of 0x800000 or more would
    // overflow 32 bits when turned into bytes.
    const uint64_t b = uint64_t{img->backup} * 512;
    if (b + 4096 != f.size())
        return fail("backup block is not the file's end");
    // The backup holds the same parts in the other order: 3584 bytes of table first, then the
    // 512-byte header as the last sector of the file. The size check before this keeps both
    // comparisons inside the buffer.
    if (!std::equal(h + 512, h + 4096, f.data() + b) || !std::equal(h, h + 512, f.data() + b + 3584))
        return fail("backup block differs from the primary one");
    img->entries.clear();
    for (uint32_t i = 0; i < img->count; ++i) {
        const uint8_t* e = h + 512 + i * 128;
        // The used part of an entry ends at 32 name bytes plus five 4-byte fields, which is 52.
        if (std::any_of(e + 52, e + 128, [](uint8_t x) { return x != 0; }))
            return fail("entry reserved bytes");
        // strnlen stops at 32, since a name of full length has no NUL and a plain string
        // constructor would run on into the type field.
        const char* n = reinterpret_cast<const char*>(e);
        img->entries.push_back({std::string(n, strnlen(n, 32)), get_le32(e + 32), get_le32(e + 36),
                                get_le32(e + 40), get_le32(e + 44), get_le32(e + 48)});
    }
    return ::testing::AssertionSuccess();
}

// Every byte of the file outside the header blocks and the listed data
// ranges (byte offset, length) is zero.
bool zero_outside(const std::vector<uint8_t>& f, const Image& img, std::vector<std::pair<uint64_t, uint64_t>> data)
{
    // The list is taken by value so that the two header blocks can be added and the whole sorted
    // without touching the caller's data. Callers list the partition data alone.
    data.push_back({0, 4096});
    data.push_back({uint64_t{img.backup} * 512, 4096});
    std::sort(data.begin(), data.end());
    uint64_t pos = 0;
    // An empty or reversed range counts as zero, which covers ranges that touch or overlap. The
    // upper end is cut to the file size, so a data range past the end causes no read outside the
    // buffer.
    auto zero = [&](uint64_t from, uint64_t to) {
        to = std::min<uint64_t>(to, f.size());
        return from >= to || std::all_of(f.begin() + from, f.begin() + to, [](uint8_t x) { return x == 0; });
    };
    // Walks the gaps in order of offset. With data at 0x8000 of 10240 bytes, bytes 4096 to 32767
    // are checked first and pos then moves to 43008.
    for (const auto& [at, n] : data) {
        if (!zero(pos, at))
            return false;
        // The maximum keeps pos from moving back when a range lies inside an earlier one;
        // otherwise data already passed would be tested as a gap.
        pos = std::max(pos, at + n);
    }
    return zero(pos, f.size());
}

// ---- fixtures ---------------------------------------------------------------

using testfix::pattern;

// Builds the IDBlock that the image is expected to contain, using the functions from
// common/idblock.h. The tests thus check where the packer puts the block and that it passes the
// right inputs, not the encoding itself.
std::vector<uint8_t> build_idblock(const std::vector<uint8_t>& ddr, const std::vector<uint8_t>& loader, bool nano)
{
    // Both lengths are in sectors after rounding. For the default inputs of 3000 and 2049 bytes
    // the sum is 16, so the ordinary layout takes 4 + 16 = 20 sectors, the size PacksAndReadsBack
    // asserts.
    const uint64_t D = idb_round_sectors(ddr.size()), L = idb_round_sectors(loader.size());
    // The nano layout has a fixed 20 sectors before the loader, so its size does not depend on D.
    std::vector<uint8_t> out((nano ? 20 + L : 4 + D + L) * 512, 0);
    auto build = nano ? MakeNanoIDBlockData : MakeIDBlockData;
    // EXPECT is needed here, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a vector.
    EXPECT_EQ(build(ddr.data(), loader.data(), out.data(), uint32_t(D), uint32_t(L), uint32_t(ddr.size()),
                    uint32_t(loader.size())),
              0);
    return out;
}

// One packing job in a fresh directory: DDR and loader images, a
// description whose sections are given as text, and the output directory.
struct Job {
    // A separate directory for each job keeps the outputs of one case from being seen by the next.
    ScopedTempDir dir;
    std::vector<uint8_t> ddr = pattern(3000, 1), loader = pattern(2049, 2);

    Job()
    {
        testutil::write_file(dir / "ddr.bin", ddr);
        testutil::write_file(dir / "loader.bin", loader);
        fs::create_directory(dir / "out");
    }
    // Returns the path to hand to pack. A second call with the same name replaces the text, which
    // SameEpochSameBytes does between its runs.
    std::string config(const std::string& text, const std::string& name = "pack.ini")
    {
        testutil::write_file(dir / name, text);
        return dir / name;
    }
    // The empty second argument leaves the working directory alone; the last argument is the
    // environment entry that fixes the date.
    testutil::RunResult pack(const std::string& cfg, const std::string& epoch = kEpoch)
    {
        return testutil::run({testutil::bin("Bindery"), "-P", cfg, dir / "out"}, "", {epoch});
    }
    std::vector<uint8_t> image() { return testutil::read_file(dir / "out/Firmware.img"); }
};

// The default 1.2.3 is expected in the header as 0x01020003: one byte for the first number, one
// for the second and 16 bits for the third.
std::string system_section(const std::string& version = "1.2.3") { return "[System]\nFwVersion=" + version + "\n"; }

// Offset and size are text, not numbers, so a test can choose the notation, such as 0x40 or 63.
// The default partition of 0x400 sectors puts the second copy 0x200 sectors after the first.
std::string idblock_section(const std::string& offset = "0x40", const std::string& size = "0x400")
{
    return "[IDBlock]\nPartOffset=" + offset + "\nPartSize=" + size + "\nFlag=0x5\nDDR_Bin=ddr.bin\nLoader_Bin=loader.bin\n";
}

// The number serves as both section number and flag, which lets a test tell from the property
// field which section an entry came from. It is written in decimal after 0x, so the two agree up
// to 9; section 10 gets flag 16.
std::string user_section(int n, const std::string& name, const std::string& offset, const std::string& size,
                         const std::string& file)
{
    return "[UserPart" + std::to_string(n) + "]\nName=" + name + "\nType=0x8\nFlag=0x" + std::to_string(n) +
           "\nPartOffset=" + offset + "\nPartSize=" + size + "\nFile=" + file + "\n";
}

// ---- tests ------------------------------------------------------------------

TEST(Bindery, CommandLine)
{
    const std::string usage =
        "\r\n----------------Bindery v1.0--------------------\r\nPacking:\t\t-P <config file> <output file>\r\n"
        "-------------------------------------------------------\r\n\r\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The argument count is judged before the command word: any count other than three prints the
    // usage with status 0, and the unknown word is reported with status 2 just when three
    // arguments are given.
    const Case cases[] = {
        {{}, 0, usage},
        {{"-P", "x.ini"}, 0, usage},
        {{"-P", "x.ini", "out", "more"}, 0, usage},
        {{"pack", "x.ini", "out"}, 2, "command is invalid!\r\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{testutil::bin("Bindery")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = testutil::run(argv);
        EXPECT_EQ(r.status, c.status) << c.args.size();
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Bindery, PacksAndReadsBack)
{
    Job job;
    const auto uboot = pattern(1000, 3), boot = pattern(5000, 4), misc = pattern(512, 5);
    fs::create_directory(job.dir / "img");
    testutil::write_file(job.dir / "img/uboot.img", uboot);
    testutil::write_file(job.dir / "boot.img", boot);
    testutil::write_file(job.dir / "misc", misc);
    // 26 letters and 6 digits make exactly 32 characters, the width of the name field. One more
    // character makes the name too long.
    const std::string name32 = "abcdefghijklmnopqrstuvwxyz012345", name33 = name32 + "6";
    // UserPart4 is missing, so UserPart5 (with a file that does not exist)
    // is never read. The second image is named by its absolute path.
    const std::string cfg = job.config(
        system_section() + idblock_section() + user_section(1, "uboot", "0x2000", "0x8", "img/uboot.img") +
        user_section(2, name32, "0x2008", "0x10", job.dir / "boot.img") +
        user_section(3, name33, "0x3000", "1", "misc") + user_section(5, "never", "0x4000", "8", "none.img"));
    // -p in lower case; a config path with a directory.
    auto r = testutil::run({testutil::bin("Bindery"), "-p", cfg, job.dir / "out"}, "", {kEpoch});
    ASSERT_EQ(r.status, 0) << r.out;
    // The whole output is compared, so the order of steps is part of the contract: partitions are
    // listed before anything is written, with hexadecimal numbers lacking 0x. The operator / binds
    // tighter than +, so the text from "boot ..." onwards is appended to the directory path as one
    // string.
    EXPECT_EQ(r.out, "name=uboot,offset=2000,size=8\r\n"
                     "name=" + name32 + ",offset=2008,size=10\r\n"
                     "name=" + name33.substr(0, 31) + ",offset=3000,size=1\r\n"
                     "Writing vendor...\r\nWriting idblock...\r\n"
                     "Adding img/uboot ...\r\nAdding " + job.dir / "boot ...\r\nAdding misc ...\r\n"
                     "Writing metadata ...\r\nGenerating hash file...\r\nGenerating firmware OK.\r\n");

    const auto f = job.image();
    Image img;
    ASSERT_TRUE(read_image(f, &img));
    EXPECT_EQ(img.version, 0x01020003u);
    EXPECT_EQ(img.count, 5u);
    EXPECT_EQ(img.backup, 0x3001u);  // the end of the farthest partition
    // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(std::vector<uint8_t>(img.date, img.date + 8), (std::vector<uint8_t>{0xE7, 0x07, 11, 14, 22, 13, 20, 0}));

    const auto idb = build_idblock(job.ddr, job.loader, false);
    // Stops here if the size differs, since the two copies and the zero ranges below are placed
    // for 20 sectors.
    ASSERT_EQ(idb.size(), 20u * 512);
    // Vendor starts at sector 8, just after the 4096-byte header block, and its 56 sectors (0x7000
    // bytes) end at sector 64, where idblock begins. The data length of idblock counts both
    // copies, 2 * 10240 = 20480 bytes.
    const Entry expected[] = {
        {"vendor", 1, 8, 56, 0x7000, 0},
        {"idblock", 2, 0x40, 0x400, uint32_t(2 * idb.size()), 5},
        {"uboot", 8, 0x2000, 8, 1000, 1},
        {name32, 8, 0x2008, 0x10, 5000, 2},
        {name33.substr(0, 31), 8, 0x3000, 1, 512, 3},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const Entry& e = img.entries[i];
        EXPECT_EQ(e.name, expected[i].name);
        EXPECT_EQ(e.type, expected[i].type);
        EXPECT_EQ(e.offset, expected[i].offset);
        EXPECT_EQ(e.size, expected[i].size);
        EXPECT_EQ(e.dataLength, expected[i].dataLength);
        EXPECT_EQ(e.property, expected[i].property);
    }
    EXPECT_EQ(f[512 + 2 * 128 + 5], 0);      // "uboot" is NUL-terminated
    EXPECT_EQ(f[512 + 3 * 128 + 31], '5');   // 32 characters fill the field
    EXPECT_EQ(f[512 + 4 * 128 + 31], 0);     // 33 are cut to 31

    // IDBlock at the partition start and half-way; images at their sectors.
    auto at = [&](uint64_t sector, const std::vector<uint8_t>& data) {
        return sector * 512 + data.size() <= f.size() && std::equal(data.begin(), data.end(), f.begin() + sector * 512);
    };
    EXPECT_TRUE(at(0x40, idb));
    EXPECT_TRUE(at(0x40 + 0x200, idb));
    EXPECT_TRUE(at(0x2000, uboot));
    EXPECT_TRUE(at(0x2008, boot));
    EXPECT_TRUE(at(0x3000, misc));
    // 0x240 is 0x40 plus half of 0x400. The vendor area is not listed, so it has to be all zero
    // although its entry records 0x7000 bytes; so does the padding after each user image.
    EXPECT_TRUE(zero_outside(f, img, {{0x40 * 512, idb.size()}, {0x240 * 512, idb.size()}, {0x2000 * 512, 1000},
                                      {0x2008 * 512, 5000}, {0x3000 * 512, 512}}));

    const auto md5 = testutil::read_file(job.dir / "out/Firmware.md5");
    // The file holds the 16 raw digest bytes, not hexadecimal text, and is therefore converted
    // before it is compared with the tool's output.
    ASSERT_EQ(md5.size(), 16u);
    if (testutil::have_tool("md5sum")) {
        auto sum = testutil::sh("md5sum < '" + job.dir / "out/Firmware.img" + "'");
        char hex[33] = {};
        for (int i = 0; i < 16; ++i)
            snprintf(hex + 2 * i, 3, "%02x", md5[size_t(i)]);
        EXPECT_EQ(sum.out.substr(0, 32), hex);
    }
}

// The digest is taken while the image is written; it must be the MD5 of the
// finished file whatever the layout: parts in order with large zero gaps
// (hashed from memory), and parts out of order or overlapping, where the
// header written in advance is wrong and the file is read back instead.
TEST(Bindery, DigestFileIsTheImagesMd5)
{
    struct Case {
        const char* name;
        std::string parts;
    };
    // The gap between the first two partitions is 0x1E000 sectors, or 60 MiB. In the overlapping
    // case the small image starts 0x2000 sectors, or 4 MiB, into the big one, well inside its 9
    // MiB of data, so bytes already written are replaced.
    const Case cases[] = {
        {"gaps", user_section(1, "big", "0x2000", "0x10000", "big.img") +
                     user_section(2, "small", "0x30000", "0x800", "small.img") +
                     user_section(3, "empty", "0x40000", "0x8000", "empty.img")},
        {"out of order", user_section(1, "small", "0x30000", "0x800", "small.img") +
                             user_section(2, "big", "0x2000", "0x10000", "big.img")},
        {"overlapping", user_section(1, "big", "0x2000", "0x10000", "big.img") +
                            user_section(2, "small", "0x4000", "0x800", "small.img")},
    };
    // The odd 333 bytes make the length no multiple of a sector, so the last piece is a partial
    // one.
    std::vector<uint8_t> big(9 * 1024 * 1024 + 333);
    // A fixed seed makes the data the same in each run. The top byte is taken because the low bits
    // of such a generator repeat after short periods, and repeated blocks could hide data hashed
    // in the wrong order.
    uint32_t x = 12345;
    for (auto& b : big)
        b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        testutil::write_file(job.dir / "big.img", big);
        testutil::write_file(job.dir / "small.img", pattern(70001, 9));
        testutil::write_file(job.dir / "empty.img", std::string());
        auto r = job.pack(job.config(system_section() + idblock_section() + c.parts));
        ASSERT_EQ(r.status, 0) << r.out;
        const auto f = job.image();
        Image img;
        // Not fatal, so the digest is still compared when the layout is wrong.
        EXPECT_TRUE(read_image(f, &img));

        uint8_t md[16];
        unsigned int len = 0;
        // Computed over the bytes read back from disk, independently of how the packer hashed
        // them.
        ASSERT_EQ(EVP_Digest(f.data(), f.size(), md, &len, EVP_md5(), nullptr), 1);
        EXPECT_EQ(testutil::read_file(job.dir / "out/Firmware.md5"), std::vector<uint8_t>(md, md + 16));
    }
}

TEST(Bindery, IDBlockPlacement)
{
    struct Case {
        const char* name;
        std::string offset, size, nano;
        uint32_t sector;   // where the first copy starts
        bool nanoLayout;
    };
    // Offsets below 64 are raised to 64, since the header and vendor occupy the sectors before it.
    // An odd size is halved downwards: 0x401 gives 0x200, so the second copy starts at sector
    // 0x300. For the small chip it starts at 64 + 32 = 96. The space in the last case is part of
    // the value, so it does not select the nano layout.
    const Case cases[] = {
        {"offset 0", "0", "0x400", "", 64, false},
        {"offset 63", "63", "0x400", "", 64, false},
        {"offset 0x100", "0x100", "0x401", "", 0x100, false},
        {"small chip", "0x40", "0x40", "Nano=1\n", 64, true},
        {"Nano with a space", "0x40", "0x400", "Nano= 1\n", 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        testutil::write_file(job.dir / "a.img", pattern(100, 9));
        // The Nano key has to come directly after the system section's text, before the next
        // section heading, to belong to [System].
        auto r = job.pack(job.config(system_section() + c.nano + idblock_section(c.offset, c.size) +
                                     user_section(1, "a", "0x1000", "1", "a.img")));
        ASSERT_EQ(r.status, 0) << r.out;
        const auto f = job.image();
        Image img;
        ASSERT_TRUE(read_image(f, &img));
        const auto idb = build_idblock(job.ddr, job.loader, c.nanoLayout);
        const Entry& e = img.entries[1];
        EXPECT_EQ(e.offset, c.sector);
        EXPECT_EQ(e.dataLength, 2 * idb.size());
        // Uses the size recorded in the table, so the recorded partition and the place of the
        // second copy are checked against each other.
        const uint64_t first = uint64_t{c.sector} * 512, second = (uint64_t{c.sector} + e.size / 2) * 512;
        EXPECT_TRUE(std::equal(idb.begin(), idb.end(), f.begin() + first));
        EXPECT_TRUE(std::equal(idb.begin(), idb.end(), f.begin() + second));
        // The tag is four bytes at offset 10 of the block's second sector. It shows which layout
        // the packer chose without relying on the comparison with the built block.
        EXPECT_EQ(std::string(f.begin() + first + 512 + 10, f.begin() + first + 512 + 14), c.nanoLayout ? "NANO" : "ZT28");
        EXPECT_TRUE(zero_outside(f, img, {{first, idb.size()}, {second, idb.size()}, {0x1000 * 512, 100}}));
    }
}

TEST(Bindery, SameEpochSameBytes)
{
    // Two jobs have different directories, so equal images also show that no path gets into the
    // output.
    Job a, b;
    for (Job* j : {&a, &b})
        testutil::write_file(j->dir / "a.img", pattern(4096, 7));
    const std::string text = system_section() + idblock_section() + user_section(1, "a", "0x800", "8", "a.img");
    ASSERT_EQ(a.pack(a.config(text)).status, 0);
    ASSERT_EQ(b.pack(b.config(text)).status, 0);
    const auto fa = a.image();
    EXPECT_EQ(fa, b.image());
    EXPECT_EQ(testutil::read_file(a.dir / "out/Firmware.md5"), testutil::read_file(b.dir / "out/Firmware.md5"));

    // Another time changes only the date and the header CRC of both copies.
    ASSERT_EQ(b.pack(b.config(text), "SOURCE_DATE_EPOCH=1800000000").status, 0);
    const auto fb = b.image();
    ASSERT_EQ(fa.size(), fb.size());
    // The backup header is the last 512 bytes of the file, not the start of the backup block.
    const uint64_t backup = fa.size() - 512;
    std::vector<size_t> diff;
    for (size_t i = 0; i < fa.size(); ++i)
        if (fa[i] != fb[i])
            diff.push_back(i);
    for (size_t i : diff) {
        // Maps a byte of the backup header to the same place in the primary one: backup + 4
        // becomes 4, the first date byte. The table CRC at 504 to 507 must not change, since the
        // table has no date.
        const size_t o = i >= backup ? i - backup : i;
        EXPECT_TRUE((o >= 4 && o < 12) || o >= 508) << i;
        // Needed beside the check above, which by itself would accept a difference anywhere from
        // byte 508 up to the backup header.
        EXPECT_TRUE(i < 512 || i >= backup) << i;
    }
    // Without a difference the loop above would pass while testing nothing.
    EXPECT_FALSE(diff.empty());
    EXPECT_NE(testutil::read_file(a.dir / "out/Firmware.md5"), testutil::read_file(b.dir / "out/Firmware.md5"));
}

TEST(Bindery, OutputPath)
{
    Job job;
    testutil::write_file(job.dir / "a.img", pattern(10, 1));
    const std::string cfg = job.config(system_section() + idblock_section() + user_section(1, "a", "0x800", "8", "a.img"));
    // A file name that does not exist yet in an existing directory.
    auto r = testutil::run({testutil::bin("Bindery"), "-P", cfg, job.dir / "out/new.img"});
    // The last part of the path is dropped: the existing parent becomes the output directory and
    // the fixed file names are used in it.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(job.dir / "out/Firmware.img"));
    EXPECT_FALSE(fs::exists(job.dir / "out/new.img"));

    // A description named without a directory takes its files beside the program.
    r = testutil::run({testutil::bin("Bindery"), "-P", "pack.ini", "out"}, job.dir.path());
    // The working directory does hold a ddr.bin, so error 2, no such file, proves that the name
    // was not looked up there.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("Packing Error:Opening ddr.bin failed,err=2!\r\n"), std::string::npos) << r.out;
}

TEST(Bindery, Failures)
{
    struct Case {
        const char* name;
        std::string config;      // the description; "" for none
        std::string output;      // relative to the job directory
        std::string tail;        // expected end of the output; "@" is the job directory
        // Runs after the default files are written, so it can replace one of them. The lambdas
        // used here capture nothing and so convert to a plain function pointer.
        void (*prepare)(Job&);
    };
    const std::string ok = system_section() + idblock_section();
    const std::string one = user_section(1, "a", "0x800", "8", "a.img");
    // 27 sections are one too many: the table has room for 28 entries, and vendor and idblock take
    // two. The partitions lie 8 sectors apart, so they do not overlap and the count is what fails.
    std::string many = ok;
    for (int i = 1; i <= 27; ++i)
        many += user_section(i, "p" + std::to_string(i), std::to_string(0x800 + 8 * i), "8", "a.img");
    // One byte over the limit of 4096.
    auto big_ddr = [](Job& j) { testutil::write_file(j.dir / "ddr.bin", pattern(4097, 1)); };
    // 4 GiB is the first length that a 32-bit data length cannot hold. Its partition of 0x800000
    // sectors is exactly as long, so the image fits and the partition check is not what rejects
    // it.
    auto huge_image = [](Job& j) {
        testutil::write_file(j.dir / "huge.img", "");
        ASSERT_EQ(truncate((j.dir / "huge.img").c_str(), off_t{1} << 32), 0);  // sparse
    };
    // The sizes are chosen to break one rule at a time. The 600 bytes of a.img exceed one sector
    // of 512, and two IDBlocks of 20 sectors need 40, one more than 39. The last partition ends at
    // sector 0x1000000F0, which times 512 gives the 2199023378432 bytes in the message.
    const Case cases[] = {
        {"config missing", "", "out", "Packing Error:loading @/pack.ini failed!\r\n", nullptr},
        {"output missing", ok + one, "none/x", "Packing Error:Stat @/none failed,errno=2!\r\n", nullptr},
        {"output is a file", ok + one, "a.img", "Packing Error:invalid @/a.img!\r\n", nullptr},
        {"no FwVersion", "[System]\nNano=0\n" + idblock_section() + one, "out",
         "Packing Error:Getting FwVersion failed!\r\n", nullptr},
        {"empty FwVersion", system_section("") + idblock_section() + one, "out",
         "Packing Error:Getting FwVersion failed!\r\n", nullptr},
        {"no System", idblock_section() + one, "out", "Packing Error:Getting FwVersion failed!\r\n", nullptr},
        {"no UserPart1", ok + user_section(2, "a", "0x800", "8", "a.img"), "out",
         "Packing Error:Getting UserPart failed!\r\n", nullptr},
        {"27 user partitions", many, "out", "Packing Error:more than 26 user partitions (UserPart27)!\r\n", nullptr},
        {"no IDBlock", system_section() + one, "out", "Writing idblock...\r\n", nullptr},
        {"DDR missing",
         system_section() + "[IDBlock]\nPartSize=0x400\nDDR_Bin=nodd.bin\nLoader_Bin=loader.bin\n" + one, "out",
         "Packing Error:Opening nodd.bin failed,err=2!\r\n", nullptr},
        {"loader named with a space",
         system_section() + "[IDBlock]\nPartSize=0x400\nDDR_Bin=ddr.bin\nLoader_Bin= loader.bin\n" + one, "out",
         "Packing Error:Opening  loader.bin failed,err=2!\r\n", nullptr},
        {"user image missing", ok + user_section(1, "a", "0x800", "8", "none.img"), "out",
         "Adding none ...\r\nPacking Error:Opening none.img failed,err=2\r\n", nullptr},
        {"image longer than its partition", ok + user_section(1, "a", "0x800", "1", "a.img"), "out",
         "Packing Error:a.img (600 bytes) is larger than partition a (512 bytes)!\r\n", nullptr},
        {"IDBlock longer than half its partition", system_section() + idblock_section("0x40", "39") + one, "out",
         "Packing Error:IDBlock of 20 sectors does not fit twice in 39 sectors!\r\n", nullptr},
        {"small-chip DDR over 4096 bytes", system_section() + "Nano=1\n" + idblock_section() + one, "out",
         "Packing Error:ddr.bin is larger than 4096 bytes!\r\n", big_ddr},
        {"user image of 4 GiB", ok + user_section(1, "a", "0x800", "0x800000", "huge.img"), "out",
         "Packing Error:huge.img is 4 GiB or larger, which the partition table cannot record!\r\n", huge_image},
        // Positions are 64-bit: this partition ends near 2 TiB (a sparse
        // file), where the backup block's sector no longer fits the header.
        // A file system that cannot hold such a file refuses it with EFBIG.
        {"backup position past 32 bits", ok + user_section(1, "a", "0xFFFFFFF0", "0x100", "a.img"), "out",
         "Packing Error:image of 2199023378432 bytes is too large for the backup table position!\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        testutil::write_file(job.dir / "a.img", pattern(600, 1));
        // The outputs of an earlier run stay as they were.
        testutil::write_file(job.dir / "out/Firmware.img", std::string("old image"));
        testutil::write_file(job.dir / "out/Firmware.md5", std::string("old digest"));
        if (c.prepare)
            c.prepare(job);
        // An empty description leaves pack.ini absent, which is what the first case needs; the
        // path is still passed.
        if (!c.config.empty())
            job.config(c.config);
        auto r = testutil::run({testutil::bin("Bindery"), "-P", job.dir / "pack.ini", job.dir / c.output}, "",
                               {kEpoch});
        EXPECT_EQ(r.status, 3) << r.out;
        std::string tail = c.tail;
        for (size_t i; (i = tail.find('@')) != std::string::npos;)
            tail.replace(i, 1, job.dir.path());
        // Error 27 is EFBIG. The check on the case name below keeps this from excusing any other
        // failure.
        const bool tooBig = r.out.find("/out/Firmware.img failed,err=27!\r\n") != std::string::npos;
        // Just the end is compared, as the output before the error depends on how far the run got.
        // The size test comes first because the unsigned subtraction would wrap for a shorter
        // output.
        EXPECT_TRUE((r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0) ||
                    (tooBig && std::string(c.name) == "backup position past 32 bits"))
            << r.out;
        EXPECT_EQ(r.out.find("Generating firmware OK."), std::string::npos);
        EXPECT_EQ(testutil::read_text(job.dir / "out/Firmware.img"), "old image");
        EXPECT_EQ(testutil::read_text(job.dir / "out/Firmware.md5"), "old digest");
        // The two earlier files must be all that is left, so a temporary file remaining after a
        // failed run is caught too.
        EXPECT_EQ(std::distance(fs::directory_iterator(job.dir / "out"), fs::directory_iterator{}), 2);
    }
}

// A write that fails (here past a file-size limit), or a digest file that
// cannot be created, fails the run and leaves the previous pair.
TEST(Bindery, WriteErrors)
{
    struct Case {
        uint64_t limit;       // file-size limit; 0 for none
        const char* dir;      // a directory made at this output name, or null
        std::string tail;     // "@" is the output directory
    };
    // The partition begins at sector 0x800, which is exactly 1 MiB, the size limit. Everything
    // before it fits, and writing a.img is the first step to fail. Changing either number moves
    // the failure to another step. Error 21 is EISDIR, from the directory at the digest's name.
    const Case cases[] = {
        {1 << 20, nullptr, "Adding a ...\r\nPacking Error:Writing @/Firmware.img failed,err=27!\r\n"},
        {0, "Firmware.md5", "Generating hash file...\r\nPacking Error:Opening @/Firmware.md5 failed,err=21!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        // Skips just the case that needs the tool; the other one still runs.
        if (c.limit && !testutil::have_tool("prlimit"))
            continue;
        Job job;
        testutil::write_file(job.dir / "a.img", pattern(100, 1));
        if (c.dir)
            fs::create_directory(job.dir / ("out/" + std::string(c.dir)));
        else
            testutil::write_file(job.dir / "out/Firmware.md5", std::string("old digest"));
        const std::string cfg =
            job.config(system_section() + idblock_section() + user_section(1, "a", "0x800", "8", "a.img"));
        // The limit's signal is ignored, so the write itself fails.
        auto r = c.limit ? testutil::sh("trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.limit) + " " +
                                        testutil::bin("Bindery") + " -P " + cfg + " " + (job.dir / "out"))
                         : job.pack(cfg);
        EXPECT_EQ(r.status, 3) << r.out;
        std::string tail = c.tail;
        tail.replace(tail.find('@'), 1, job.dir / "out");
        EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
            << r.out;
        // No image existed before the run, so none may appear. In the second case the data was
        // complete and only the digest failed, which shows that an image is not left under its
        // final name without its digest.
        EXPECT_FALSE(fs::exists(job.dir / "out/Firmware.img"));
        // In the other case a directory stands at this name, so there is no earlier digest to
        // read.
        if (!c.dir) {
            EXPECT_EQ(testutil::read_text(job.dir / "out/Firmware.md5"), "old digest");
        }
    }
}

// Links planted at the output names are replaced; what they name stays.
TEST(Bindery, LinksAtOutputNamesAreReplaced)
{
    Job job;
    testutil::write_file(job.dir / "a.img", pattern(100, 1));
    testutil::write_file(job.dir / "victim", std::string("keep"));
    // Both links point to one file, so a write through either would change its text.
    for (const char* name : {"out/Firmware.img", "out/Firmware.md5"})
        fs::create_symlink(job.dir / "victim", job.dir / name);
    auto r = job.pack(job.config(system_section() + idblock_section() + user_section(1, "a", "0x800", "8", "a.img")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::read_text(job.dir / "victim"), "keep");
    // symlink_status looks at the link itself. A check that follows links would also pass if the
    // link were still there, as its target is a regular file.
    for (const char* name : {"out/Firmware.img", "out/Firmware.md5"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(job.dir / name))) << name;
    EXPECT_EQ(fs::file_size(job.dir / "out/Firmware.md5"), 16u);
}

}  // namespace
