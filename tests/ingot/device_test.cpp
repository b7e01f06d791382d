// eMMC and SPI NOR images made for a device of known size (--device-sectors):
// the GPT describes that device and ends it with the backup table, so the
// image is the whole device and every partitioning tool reads it without a
// complaint; what lies before the table's end is the image made without the
// option. Values the option cannot take are refused before anything is
// written.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "common/crc.h"
#include "ingot/ingot_types.h"
#include "tests/ingot/ingot_test_util.h"

using namespace ingot_test;

namespace {

const char* kGptText =
    "FIRMWARE_VER:1.0\n"
    "TYPE: GPT\n"
    "CMDLINE: mtdparts=dev:0x00000800@0x00000800(uboot),0x00000800@0x00001000(Boot:bootable),"
    "-@0x00001800(rootfs:grow)\n"
    "uuid:rootfs=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n";

std::string update_image(const ScopedTempDir& dir, const Bytes& uboot, const Bytes& rootfs)
{
    StandardFirmware fw;
    fw.paramText = kGptText;
    const std::vector<fixtures::Item> items = {
        {"parameter", fixtures::wrap_parameter(fw.paramText), 0, 0x2000},
        {"uboot", uboot, 0x800, 0x800},
        {"rootfs", rootfs, 0x1800, ITEM_NO_FIXED_SIZE},
    };
    const std::string path = dir / "update.img";
    testutil::write_file(path, fixtures::make_update(fw.loader_container(), fixtures::make_package(items)));
    return path;
}

// The lines of a command's standard output and standard error, and its status.
testutil::RunResult tool(const std::string& command) { return testutil::sh(command + " 2>&1"); }

// count bytes of path from offset (fewer where the file ends).
Bytes read_range(const std::string& path, uint64_t offset, size_t count)
{
    Bytes b(count);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    size_t got = 0;
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0)
        got = std::fread(b.data(), 1, count, f);
    std::fclose(f);
    b.resize(got);
    return b;
}

TEST(IngotDevice, WholeDeviceImagesReadByEveryPartitioningTool)
{
    for (const char* t : {"sgdisk", "fdisk", "sfdisk", "parted"})
        if (!testutil::have_tool(t))
            GTEST_SKIP() << t << " is not installed";
    // eMMC gaps are zeros and stay holes of the file; SPI NOR gaps are 0xFF
    // (erased flash) and are written, on devices of the sizes SPI NOR
    // chips have.
    const struct {
        const char* flash;
        uint64_t sectors;
        uint8_t fill;
    } cases[] = {
        {"emmc", 4ull << 21, 0x00},    // 4 GiB
        {"emmc", 16ull << 21, 0x00},   // 16 GiB
        {"spinor", 16ull << 11, 0xFF}, // 16 MiB
        {"spinor", 256ull << 11, 0xFF} // 256 MiB
    };
    const Bytes uboot = fixtures::pattern(300000, 7), rootfs = fixtures::pattern(700000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flash) + " " + std::to_string(c.sectors));
        ScopedTempDir dir;
        const std::string input = update_image(dir, uboot, rootfs);
        std::filesystem::create_directories(dir / "plain");
        std::filesystem::create_directories(dir / "device");
        auto r = run_ingot({"-i", input, "-t", c.flash, "-o", dir / "plain"});
        ASSERT_EQ(r.status, 0) << r.out;
        r = run_ingot({"-i", input, "-t", c.flash, "-o", dir / "device",
                       "--device-sectors=" + std::to_string(c.sectors)});
        ASSERT_EQ(r.status, 0) << r.out;
        auto lines = lines_without_progress(r.out);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{"writing backup gpt...", ok_line("writing backup gpt...OK"),
                                            "creating programming image ok."}));

        const std::string image = dir / "device/out_image.bin";
        struct stat st {};
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        ASSERT_EQ(static_cast<uint64_t>(st.st_size), c.sectors * 512);
        if (c.fill == 0) {
            EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64u << 20) << "not sparse";
        }

        // After the table, up to where the image without the option ends,
        // the bytes are the same; then the layout's fill up to the backup.
        const Bytes plain = testutil::read_file(dir / "plain/out_image.bin");
        const Bytes head = read_range(image, 0, plain.size() + (1 << 20));
        ASSERT_EQ(head.size(), plain.size() + (1 << 20));
        EXPECT_TRUE(slice(head, 34 * 512, plain.size() - 34 * 512) == slice(plain, 34 * 512, plain.size()));
        EXPECT_TRUE(all_bytes(head, plain.size(), 1 << 20, c.fill));

        const uint64_t last = c.sectors - 34;                  // last usable sector
        const uint64_t growEnd = (last + 1) / 2048 * 2048 - 1;  // on a 1 MiB boundary
        auto v = tool("sgdisk -v " + image);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_NE(v.out.find("No problems found."), std::string::npos) << v.out;
        for (const char* word : {"Caution", "Warning", "Problem", "ERROR"})
            EXPECT_EQ(v.out.find(word), std::string::npos) << word << "\n" << v.out;

        auto f = tool("fdisk -l " + image);
        EXPECT_EQ(f.status, 0) << f.out;
        EXPECT_NE(f.out.find(std::to_string(c.sectors) + " sectors\n"), std::string::npos) << f.out;
        EXPECT_NE(f.out.find("Disklabel type: gpt\n"), std::string::npos) << f.out;
        EXPECT_EQ(f.out.find("mismatch"), std::string::npos) << f.out;
        EXPECT_EQ(f.out.find("corrupt"), std::string::npos) << f.out;
        EXPECT_NE(f.out.find(" 6144 " + std::to_string(growEnd) + " "), std::string::npos) << f.out;

        auto j = tool("sfdisk --json " + image);
        EXPECT_EQ(j.status, 0) << j.out;
        EXPECT_NE(j.out.find("\"lastlba\": " + std::to_string(last) + ","), std::string::npos) << j.out;
        const struct {
            const char* name;
            uint64_t start, size;
        } parts[] = {{"uboot", 0x800, 0x800}, {"boot", 0x1000, 0x800}, {"rootfs", 0x1800, growEnd + 1 - 0x1800}};
        for (const auto& p : parts) {
            const std::string entry = "\"start\": " + std::to_string(p.start) + ",\n            \"size\": " +
                                      std::to_string(p.size) + ",";
            const size_t at = j.out.find(entry);
            EXPECT_NE(at, std::string::npos) << entry << "\n" << j.out;
            EXPECT_NE(j.out.find(std::string("\"name\": \"") + p.name + "\"", at), std::string::npos) << j.out;
        }
        EXPECT_NE(j.out.find("\"uuid\": \"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\""), std::string::npos) << j.out;

        auto p = tool("parted -s " + image + " unit s print");
        EXPECT_EQ(p.status, 0) << p.out;
        EXPECT_NE(p.out.find("Partition Table: gpt\n"), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("Disk " + image + ": " + std::to_string(c.sectors) + "s\n"), std::string::npos)
            << p.out;
        EXPECT_NE(p.out.find(std::to_string(growEnd) + "s"), std::string::npos) << p.out;
        for (const char* word : {"Error", "Warning", "Fix"})
            EXPECT_EQ(p.out.find(word), std::string::npos) << word << "\n" << p.out;
    }
}

// A parameter file alone gives the two tables with the device between them.
TEST(IngotDevice, ParameterInputGivesBothTables)
{
    ScopedTempDir dir;
    testutil::write_file(dir / "parameter.txt", fixtures::wrap_parameter(kGptText));
    const uint64_t sectors = 1ull << 21;  // 1 GiB
    auto r = run_ingot({"-i", dir / "parameter.txt", "-f", "parameter", "-t", "emmc", "-o", dir.path(),
                        "--device-sectors=" + std::to_string(sectors)});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string image = dir / "out_image.bin";
    ASSERT_EQ(std::filesystem::file_size(image), sectors * 512);
    const Bytes head = read_range(image, 0, 34 * 512);
    const Bytes tail = read_range(image, (sectors - 33) * 512, 33 * 512);
    ASSERT_EQ(head.size(), 34u * 512);
    ASSERT_EQ(tail.size(), 33u * 512);
    // The protective MBR covers the device.
    EXPECT_EQ(get_le32(&head[458]), sectors - 1);
    // Primary header: itself at 1, the backup at the last sector, usable
    // sectors up to 34 before the end.
    const uint8_t* primary = &head[512];
    const uint8_t* backup = &tail[32 * 512];
    EXPECT_EQ(get_le64(primary + 24), 1u);
    EXPECT_EQ(get_le64(primary + 32), sectors - 1);
    EXPECT_EQ(get_le64(primary + 48), sectors - 34);
    EXPECT_EQ(get_le64(primary + 72), 2u);
    // Backup header: the places swapped, its array just before it, the rest
    // (GUID, counts, array CRC) the same.
    EXPECT_EQ(std::memcmp(backup, "EFI PART", 8), 0);
    EXPECT_EQ(get_le64(backup + 24), sectors - 1);
    EXPECT_EQ(get_le64(backup + 32), 1u);
    EXPECT_EQ(get_le64(backup + 40), 34u);
    EXPECT_EQ(get_le64(backup + 48), sectors - 34);
    EXPECT_EQ(std::memcmp(backup + 56, primary + 56, 16), 0);
    EXPECT_EQ(get_le64(backup + 72), sectors - 33);
    EXPECT_EQ(std::memcmp(backup + 80, primary + 80, 12), 0);
    for (const uint8_t* h : {primary, backup}) {
        uint8_t copy[92];
        std::memcpy(copy, h, 92);
        std::memset(copy + 16, 0, 4);
        EXPECT_EQ(crc32_le(copy, 92, 0), get_le32(h + 16));
    }
    EXPECT_TRUE(slice(tail, 0, 32 * 512) == slice(head, 1024, 32 * 512));
    EXPECT_EQ(crc32_le(tail.data(), 32 * 512, 0), get_le32(primary + 88));
    // rootfs ends on the last 1 MiB boundary of the usable sectors.
    EXPECT_EQ(get_le64(&head[1024 + 2 * 128 + 40]), sectors - 2048 - 1);
}

TEST(IngotDevice, RefusedBeforeAnythingIsWritten)
{
    const std::string tooMany = "--device-sectors=" + std::to_string(UINT64_MAX / 512 / 1024 * 1024);
    const std::string range = "device sectors must be a decimal number of sectors from 68 to 18014398509481983";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"not a number", {"-t", "emmc", "--device-sectors=4G"}, 246, range},
        {"empty", {"-t", "emmc", "--device-sectors="}, 246, range},
        {"hexadecimal", {"-t", "emmc", "--device-sectors=0x800000"}, 246, range},
        {"too small for the tables", {"-t", "spinor", "--device-sectors=67"}, 246, range},
        {"beyond a file offset", {"-t", "emmc", tooMany}, 246, range},
        {"nand", {"-t", "slc", "-b", "128", "-p", "2", "-s", "64", "--device-sectors=8388608"}, 246,
         "device sectors apply to spinor and emmc images only"},
        {"rootfs has no room", {"-t", "emmc", "--device-sectors=6177"}, 241,
         error_line("invalid gpt partition list: partition rootfs:grow starts at sector 0x1800, beyond the "
                    "last usable sector 0x17ff")},
        {"boot past the end", {"-t", "spinor", "--device-sectors=5000"}, 241,
         error_line("invalid gpt partition list: partition Boot:bootable ends at sector 0x17ff, beyond the "
                    "last usable sector 0x1366")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        const std::string input = update_image(dir, fixtures::pattern(1000, 7), fixtures::pattern(1000, 3));
        std::filesystem::create_directories(dir / "out");
        std::vector<std::string> args = {"-i", input, "-o", dir / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_ingot(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        auto lines = lines_without_progress(r.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line << "\n" << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
    }
}

// A device whose backup table would land on the IDBlock copies: the image
// is refused and nothing is left behind.
TEST(IngotDevice, ImageLargerThanTheDeviceIsRefused)
{
    ScopedTempDir dir;
    testutil::write_file(dir / "update.img",
                         fixtures::make_update(StandardFirmware().loader_container(),
                                               fixtures::make_package({{"parameter",
                                                                        fixtures::wrap_parameter(
                                                                            "TYPE: GPT\nmtdparts=dev:0x10@0x22(a)\n"),
                                                                        0, 0x2000}})));
    auto r = run_ingot({"-i", dir / "update.img", "-t", "emmc", "-o", dir.path(), "--device-sectors=1100"});
    EXPECT_EQ(r.status, 241) << r.out;
    auto lines = lines_without_progress(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        error_line("the image needs 569344 bytes, more than the 546304 bytes before the backup "
                                   "gpt of the device")),
              lines.end())
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "out_image.bin"));
}

}  // namespace
