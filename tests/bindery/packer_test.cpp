// The value readers of the packing run and the output file's positioning.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bindery/fwfile.h"
#include "bindery/packer.h"
#include "common/md5.h"
#include "support/testutil.h"

namespace {

// The expected words show the layout: major in bits 24 to 31, minor from bit 16, the third number
// in the low 16 bits, so 1.2.300 gives 0x0102012C. A field may start with blanks and ends at its
// first non-digit (" 3x" reads as 3), a missing or wordy field counts as 0, and a fourth field is
// ignored.
TEST(BinderyValues, FwVersion)
{
    struct Case {
        const char* value;
        bool ok;
        uint32_t version;
    };
    const Case cases[] = {
        {"1.2.3", true, 0x01020003}, {"1.2", true, 0x01020000},   {"7", true, 0x07000000},
        {"", false, 0},              {"1..3", true, 0x01000003},  {"1.2.3.4", true, 0x01020003},
        {" 2. 3x.9", true, 0x02030009}, {"1.2.", true, 0x01020000}, {".", true, 0},
        {"v1", true, 0},             {"1.2.300", true, 0x0102012C},
        {"256.1", true, 0x00010000},  // no range test: the major part shifts out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The odd start value shows up in the comparison if an accepted text leaves the output
        // unwritten. For a rejected text the output is not checked.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(parse_fw_version(c.value, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.version);
        }
    }
}

// The prefix picks the base, so "010" is octal 8, and reading stops at the first character that is
// no digit of that base. Values above 32 bits stick at 0xFFFFFFFF instead of wrapping: 4294967296
// would otherwise become 0.
TEST(BinderyValues, ConfigNumber)
{
    struct Case {
        const char* value;
        uint32_t n;
    };
    const Case cases[] = {
        {"0x10", 16},  {"0X1f", 31}, {"010", 8},           {"  12abc", 12},        {"", 0},
        {"abc", 0},    {"0x", 0},    {"4294967295", 0xFFFFFFFF}, {"4294967296", 0xFFFFFFFF},
        {"-1", 0xFFFFFFFF}, {" 0x400", 0x400}, {"99999999999999999999999", 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(config_number(c.value), c.n);
    }
}

// Folders are cut only at a backslash, while a forward slash stays in the name. The extension is
// cut at the last dot wherever it stands, which is why "a.b/c" shrinks to "a" and "x.tar.gz" keeps
// its ".tar".
TEST(BinderyValues, AddingName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"img/boot.img", "img/boot"}, {"C:\\fw\\boot.img", "boot"}, {"kernel", "kernel"},
        {"a.b/c", "a"},               {"x.tar.gz", "x.tar"},        {"dir\\", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(adding_name(in), out) << in;
}

TEST(BinderyValues, ReleaseTime)
{
    // Joins the fields into one text, so a single comparison covers them all, the reserve field
    // included.
    auto fields = [](const STRUCT_DATETIME& d) {
        return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) + " " +
               std::to_string(d.hour) + ":" + std::to_string(d.min) + ":" + std::to_string(d.sec) + "/" +
               std::to_string(d.reserve);
    };
    // The second argument, 5, must have no effect when the text is a valid number. Such a number
    // is broken down as UTC, so these two results hold in every time zone.
    EXPECT_EQ(fields(release_time("0", 5)), "1970-1-1 0:0:0/0");
    EXPECT_EQ(fields(release_time("1700000000", 5)), "2023-11-14 22:13:20/0");

    // Anything but a plain number of seconds falls back to the local time.
    const time_t now = 1600000000;
    // The expected fallback comes from localtime_r, so the check holds whatever zone the machine
    // is set to. The year counts from 1900 and the month from 0 in struct tm, hence the two
    // additions.
    struct tm lt {};
    localtime_r(&now, &lt);
    STRUCT_DATETIME local {};
    local.year = static_cast<uint16_t>(lt.tm_year + 1900);
    local.month = static_cast<uint8_t>(lt.tm_mon + 1);
    local.day = static_cast<uint8_t>(lt.tm_mday);
    local.hour = static_cast<uint8_t>(lt.tm_hour);
    local.min = static_cast<uint8_t>(lt.tm_min);
    local.sec = static_cast<uint8_t>(lt.tm_sec);
    // The null needs its cast because the list must have a single element type. A sign, a leading
    // blank, trailing text, an exponent and a number beyond 64 bits are refused here, though
    // config_number accepts several of these forms.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "-5", "12x", " 12", "1e9",
                            "999999999999999999999"})
        EXPECT_EQ(fields(release_time(bad, now)), fields(local)) << (bad ? bad : "(unset)");
}

// Filling moves the position back over written data, or extends the file
// with zeros; positions past 4 GiB must not wrap onto the start of the file.
TEST(BinderyFile, PositionsAre64Bit)
{
    testutil::ScopedTempDir dir;
    const std::string path = dir / "Firmware.img";
    CFirmwareFile f;
    ASSERT_TRUE(f.create(path));
    // Six bytes are written, the file grows to 4096, then the position returns to 2 and "AD"
    // replaces "ad". The length stays at 4096 because it follows the furthest extent, not the
    // current position.
    ASSERT_TRUE(f.write("header", 6));
    ASSERT_TRUE(f.fill_to(4096));
    ASSERT_TRUE(f.fill_to(2));
    ASSERT_TRUE(f.write("AD", 2));
    EXPECT_EQ(f.length(), 4096u);

    // This is 4294968832. Cut to 32 bits it would be 1536, inside the 4096 bytes already there, so
    // a wrapped position would give a wrong length and leave "far" near the start.
    const uint64_t far = (uint64_t{1} << 32) + 512 * 3;
    ASSERT_TRUE(f.fill_to(far));
    ASSERT_TRUE(f.write("far", 3));
    EXPECT_EQ(f.length(), far + 3);
    ASSERT_TRUE(f.close());
    ASSERT_TRUE(f.commit());

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The zeroed fourth byte of tail ends the string for the later comparison, as only three bytes
    // are read into it.
    char head[8] = {}, tail[4] = {}, gap[16];
    EXPECT_EQ(pread(fd, head, 8, 0), 8);
    EXPECT_EQ(pread(fd, tail, 3, static_cast<off_t>(far)), 3);
    EXPECT_EQ(pread(fd, gap, 16, static_cast<off_t>(far - 16)), 16);
    close(fd);
    // The explicit lengths keep the zero bytes in the comparison; a plain C string would stop at
    // the first one.
    EXPECT_EQ(std::string(head, 8), std::string("heADer\0\0", 8));
    EXPECT_STREQ(tail, "far");
    EXPECT_EQ(std::string(gap, 16), std::string(16, '\0'));
}

// The data is placed behind a 512-byte zero gap, so the position after the copy must be 512 +
// 300000 = 300512.
TEST(BinderyFile, CopiesFromSource)
{
    testutil::ScopedTempDir dir;
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    testutil::write_file(dir / "src", data);
    int src = open((dir / "src").c_str(), O_RDONLY);
    ASSERT_GE(src, 0);

    CFirmwareFile f;
    ASSERT_TRUE(f.create(dir / "out"));
    ASSERT_TRUE(f.fill_to(512));
    EXPECT_EQ(f.copy_from(src, data.size()), 0);
    EXPECT_EQ(f.position(), 512 + data.size());
    // One byte more than the source holds can't be delivered, and the result changes from 0 to 1.
    EXPECT_EQ(f.copy_from(src, data.size() + 1), 1);  // the source ends early
    close(src);
    ASSERT_TRUE(f.close());
    ASSERT_TRUE(f.commit());
    std::string out = testutil::read_text(dir / "out");
    // The short copy may have added bytes behind the good data, so the size is only a lower bound
    // and just the first 300512 bytes are compared.
    ASSERT_GE(out.size(), 512 + data.size());
    EXPECT_EQ(out.substr(0, 512), std::string(512, '\0'));
    EXPECT_EQ(out.substr(512, data.size()), data);
}

// Long copies while hashing go past the page cache in whole aligned blocks;
// an unaligned start, an unaligned end and a file system without such
// writes (tmpfs on older kernels) all give the same bytes and digest.
TEST(BinderyFile, LongHashedCopies)
{
    // 32 MiB plus 1000 bytes: the tail is no multiple of 512, so the copy ends unaligned even from
    // an aligned start.
    const uint64_t kLong = (32u << 20) + 1000;
    testutil::ScopedTempDir dir;
    std::string data(static_cast<size_t>(kLong), '\0');
    // Bits 13 to 20 of the product make each byte, so the pattern repeats only after 2 MiB and a
    // block misplaced by less than that changes the result.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    testutil::write_file(dir / "src", data);
    int src = open((dir / "src").c_str(), O_RDONLY);
    ASSERT_GE(src, 0);
    std::vector<std::string> folders = {dir.path()};
    // The second folder is tried only where it exists and is writable.
    if (access("/dev/shm", W_OK) == 0)
        folders.push_back("/dev/shm");
    for (const std::string& folder : folders)
        for (uint64_t start : {uint64_t{1} << 20, uint64_t{512}}) {
            SCOPED_TRACE(folder + " from " + std::to_string(start));
            // The process id keeps parallel runs apart in the shared folder.
            const std::string out = folder + "/fwfile-copy-" + std::to_string(getpid()) + ".img";
            CFirmwareFile f;
            ASSERT_TRUE(f.create(out));
            ASSERT_TRUE(f.write("head", 4));
            // Hashing starts after "head" is written, yet the digest is compared with one over the
            // whole file, so the bytes already there must count too, as must the zeros from
            // fill_to.
            ASSERT_TRUE(f.start_digest());
            ASSERT_TRUE(f.fill_to(start));
            // The descriptor is reused in each round without seeking back, so copy_from has to
            // deliver the source from its first byte every time.
            EXPECT_EQ(f.copy_from(src, kLong), 0);
            ASSERT_TRUE(f.write("tail", 4));
            ASSERT_TRUE(f.close());
            uint8_t md[MD5_DIGEST_BYTES];
            ASSERT_TRUE(f.digest(md));
            ASSERT_TRUE(f.commit());
            const std::string got = testutil::read_text(out);
            // Removed by hand, since /dev/shm lies outside the temporary folder and its cleanup.
            unlink(out.c_str());
            // fill_to takes an absolute position, so the gap is four bytes shorter than start.
            std::string expect = "head" + std::string(static_cast<size_t>(start) - 4, '\0') + data + "tail";
            ASSERT_EQ(got.size(), expect.size());
            // Comparing to a bool keeps a failure from printing two texts of over 32 MiB.
            EXPECT_TRUE(got == expect);
            CMd5 whole;
            whole.update(expect.data(), expect.size());
            uint8_t want[MD5_DIGEST_BYTES];
            ASSERT_TRUE(whole.final(want));
            EXPECT_EQ(std::memcmp(md, want, sizeof md), 0);
        }
    close(src);
}

}  // namespace

// A description that names Firmware.img itself as an input (a user image, the
// DDR image or the loader, also through a link): reading it would copy the
// half-written image into itself behind "Generating firmware OK.". Refused
// with a "Packing Error:" line and exit 3.
namespace {

using testutil::ScopedTempDir;

// Builds a complete description in which only the three input paths vary, so a refusal can be
// traced to the path that was changed.
std::string description(const std::string& ddr, const std::string& loader, const std::string& user)
{
    return "[System]\nFwVersion=1.2.3\n[IDBlock]\nPartOffset=0x40\nPartSize=0x400\nFlag=0x5\nDDR_Bin=" + ddr +
           "\nLoader_Bin=" + loader +
           "\n[UserPart1]\nName=a\nType=0x8\nFlag=0x1\nPartOffset=0x800\nPartSize=0x1000\nFile=" + user + "\n";
}

// Each case swaps exactly one input for the output file and leaves the other two ordinary.
TEST(BinderyOutputAsInput, FirmwareImgIsNoInput)
{
    const struct {
        const char* name;
        std::string config;
        std::string named;  // the name in the error line
    } cases[] = {
        {"user image", description("ddr.bin", "loader.bin", "out/Firmware.img"), "out/Firmware.img"},
        {"user image through a link", description("ddr.bin", "loader.bin", "link.img"), "link.img"},
        {"DDR image", description("out/Firmware.img", "loader.bin", "a.img"), "out/Firmware.img"},
        {"loader", description("ddr.bin", "out/Firmware.img", "a.img"), "out/Firmware.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps the files of one run from affecting the next.
        ScopedTempDir dir;
        testutil::write_file(dir / "ddr.bin", std::vector<uint8_t>(3000, 1));
        testutil::write_file(dir / "loader.bin", std::vector<uint8_t>(2049, 2));
        testutil::write_file(dir / "a.img", std::vector<uint8_t>(5000, 3));
        testutil::fs::create_directory(dir / "out");
        testutil::write_file(dir / "out/Firmware.img", std::vector<uint8_t>(3000, 4));  // an earlier run's
        ASSERT_EQ(symlink((dir / "out/Firmware.img").c_str(), (dir / "link.img").c_str()), 0);
        testutil::write_file(dir / "pack.ini", c.config);
        auto r = testutil::run({testutil::bin("Bindery"), "-P", dir / "pack.ini", dir / "out"});
        EXPECT_EQ(r.status, 3) << r.out;
        // The message must repeat the path as the description spells it, so the link case expects
        // link.img and not the file it points to.
        EXPECT_NE(r.out.find("Packing Error:" + c.named + " is the output file!\r\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Generating firmware OK."), std::string::npos) << r.out;
        // A refused run must not leave a checksum file behind either.
        EXPECT_FALSE(testutil::fs::exists(dir / "out/Firmware.md5"));
    }

    // The same description with its own images packs.
    ScopedTempDir dir;
    // Without this run, a packer that refused every description would pass the cases above.
    testutil::write_file(dir / "ddr.bin", std::vector<uint8_t>(3000, 1));
    testutil::write_file(dir / "loader.bin", std::vector<uint8_t>(2049, 2));
    testutil::write_file(dir / "a.img", std::vector<uint8_t>(5000, 3));
    testutil::fs::create_directory(dir / "out");
    testutil::write_file(dir / "pack.ini", description("ddr.bin", "loader.bin", "a.img"));
    auto r = testutil::run({testutil::bin("Bindery"), "-P", dir / "pack.ini", dir / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
