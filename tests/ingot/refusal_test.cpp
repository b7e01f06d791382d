// Update images and parameter files that ingot refuses before it writes
// anything: a GPT list no partitioning tool would take, two outputs of one
// run with the same file name, and items that expand beyond their partition
// or the device. Every GPT written for an accepted list is checked with
// sgdisk, parted and sfdisk where they are installed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "support/gpt_walker.h"
#include "tests/ingot/ingot_test_util.h"

using namespace ingot_test;

namespace {

const std::vector<std::string> kEmmc = {"-t", "emmc"};
const std::vector<std::string> kSpiNand = {"-t", "spinand", "-b", "128", "-p", "2"};
const std::vector<std::string> kSlc = {"-t", "slc", "-b", "128", "-p", "2", "-s", "64"};

testutil::RunResult run_on(const ScopedTempDir& dir, const std::string& input,
                           const std::vector<std::string>& flash, const std::vector<std::string>& more = {})
{
    std::vector<std::string> args = {"-i", dir / input, "-o", dir.path()};
    args.insert(args.end(), flash.begin(), flash.end());
    args.insert(args.end(), more.begin(), more.end());
    return run_ingot(args);
}

// The files of the directory other than the input.
std::set<std::string> outputs(const ScopedTempDir& dir, const std::string& input)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename() != input)
            names.insert(e.path().filename().string());
    return names;
}

void expect_refused(const testutil::RunResult& r, const std::string& line)
{
    EXPECT_EQ(r.status, 241) << r.out;
    auto lines = lines_without_progress(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.out;
    EXPECT_EQ(lines.back(), "Failed to create programming image.");
    EXPECT_EQ(r.out.find("writing idblock"), std::string::npos) << r.out;
}

Bytes update_with(const StandardFirmware& fw, const std::vector<fixtures::Item>& items)
{
    return fixtures::make_update(fw.loader_container(), fixtures::make_package(items));
}

TEST(IngotRefusal, GptListsThatNoToolTakes)
{
    struct Case {
        const char* name;
        const char* list;
        const char* fault;
    } cases[] = {
        {"overlap", "0x2000@0x4000(uboot),0x2000@0x5000(boot)", "partition boot overlaps partition uboot"},
        {"grow partition before another", "-@0x4000(userdata:grow),0x2000@0x100000(misc)",
         "partition misc overlaps partition userdata:grow"},
        {"size 0", "0x0@0x4000(misc)", "partition misc has size 0: its end lies before its start"},
        {"over the table", "0x2000@0x0(loader)",
         "partition loader starts at sector 0x0, inside the partition table (sectors 0x0-0x21)"},
        {"past the last usable sector", "0x100@0xFFFFFF00(tail)",
         "partition tail ends at sector 0xffffffff, beyond the last usable sector 0xffffffdd"},
        // "-" without the grow mark is written as offset + 0xFFFFFFFF - 1.
        {"rest of device without grow", "-@0x4000(data)",
         "partition data ends at sector 0x100003ffe, beyond the last usable sector 0xffffffdd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("TYPE: GPT\nCMDLINE: mtdparts=dev:") + c.list + "\n";
        const std::string line = std::string("invalid gpt partition list: ") + c.fault;
        {
            ScopedTempDir dir;
            testutil::write_file(dir / "parameter.txt", fixtures::wrap_parameter(text));
            auto r = run_on(dir, "parameter.txt", kEmmc, {"-f", "parameter"});
            EXPECT_EQ(r.status, 241) << r.out;
            EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
            EXPECT_TRUE(outputs(dir, "parameter.txt").empty());
        }
        for (const auto& flash : {kEmmc, kSpiNand}) {
            ScopedTempDir dir;
            StandardFirmware fw;
            fw.paramText = text;
            testutil::write_file(dir / "update.img", update_with(fw, fw.items()));
            auto r = run_on(dir, "update.img", flash);
            expect_refused(r, error_line(line));
            EXPECT_TRUE(outputs(dir, "update.img").empty());
        }
    }
}

// A disk of the size the header describes, holding the 34 sectors ingot
// wrote, as the partitioning tools want it (a sparse file).
std::string disk_of(const ScopedTempDir& dir, const Bytes& gpt)
{
    std::string disk = dir / "disk.img";
    testutil::write_file(disk, slice(gpt, 0, 34 * 512));
    EXPECT_EQ(truncate(disk.c_str(), 0xFFFFFFFFll * 512), 0);
    return disk;
}

TEST(IngotRefusal, AcceptedGptListsPassThePartitioningTools)
{
    std::string full = "0x1@0x22(first)";
    for (int i = 1; i < 127; ++i) {
        char entry[40];
        std::snprintf(entry, sizeof entry, ",0x800@0x%x(p%d)", 0x800 * i, i);
        full += entry;
    }
    full += ",-@0x3F800(rest:grow)";
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::pair<uint64_t, uint64_t>> extents;  // first and last sector
    } cases[] = {
        {"typical", "0x2000@0x4000(uboot),0x2000@0x6000(boot:bootable),-@0x8000(userdata:grow)",
         {{0x4000, 0x5FFF}, {0x6000, 0x7FFF}, {0x8000, 0xFFFFFFDD}}},
        {"first and last usable sectors, out of order", "0x10@0xFFFFFFCE(end),0x12@0x22(start)",
         {{0xFFFFFFCE, 0xFFFFFFDD}, {0x22, 0x33}}},
        {"128 entries, touching", full, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "parameter.txt",
                             fixtures::wrap_parameter("TYPE: GPT\nmtdparts=dev:" + c.list + "\n"));
        auto r = run_on(dir, "parameter.txt", kEmmc, {"-f", "parameter"});
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes gpt = testutil::read_file(dir / "out_image.bin");
        ASSERT_EQ(gpt.size(), 34u * 512);
        // The table as the shared reader takes it: no problem, the entries in order.
        testfix::CBytesGptWalker w;
        w.disk = gpt;
        EXPECT_TRUE(gpt_walk(0xFFFFFFFFull * SECTOR_SIZE, w));
        ASSERT_GE(w.used.size(), c.extents.size());
        for (size_t i = 0; i < c.extents.size(); ++i) {
            EXPECT_EQ(w.used[i].uiIndex, i);
            const GPT_ENTRY e = w.used[i].entry;
            EXPECT_EQ((std::pair<uint64_t, uint64_t>{e.ullFirstLba, e.ullLastLba}), c.extents[i]);
        }
        if (!testutil::have_tool("sgdisk") || !testutil::have_tool("parted") || !testutil::have_tool("sfdisk")) {
            std::printf("sgdisk, parted or sfdisk not installed: cross-check skipped\n");
            continue;
        }
        const std::string disk = disk_of(dir, gpt);
        // The one problem sgdisk finds is the backup table, which is not written.
        auto v = testutil::sh("sgdisk -v " + disk + " 2>&1");
        EXPECT_NE(v.out.find("Main header: OK"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("Main partition table: OK"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("Backup header: ERROR"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("Identified 1 problems!"), std::string::npos) << v.out;
        EXPECT_EQ(v.out.find("Problem:"), std::string::npos) << v.out;

        auto p = testutil::sh("parted -s " + disk + " unit s print 2>&1");
        EXPECT_EQ(p.status, 0) << p.out;
        EXPECT_NE(p.out.find("Partition Table: gpt"), std::string::npos) << p.out;

        auto j = testutil::sh("sfdisk --json " + disk + " 2>/dev/null");
        EXPECT_EQ(j.status, 0) << j.out;
        for (const auto& [first, last] : c.extents) {
            const std::string start = "\"start\": " + std::to_string(first) + ",";
            const std::string size = "\"size\": " + std::to_string(last - first + 1) + ",";
            const size_t at = j.out.find(start);
            ASSERT_NE(at, std::string::npos) << start << "\n" << j.out;
            EXPECT_EQ(j.out.find(size, at), j.out.find("\"size\"", at)) << size << "\n" << j.out;
        }
        if (c.extents.empty()) {
            // The document, the table and 128 partitions.
            EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '{'), 130) << j.out;
        }
    }
}

TEST(IngotRefusal, TwoOutputsWithOneFileName)
{
    struct Case {
        const char* name;
        const char* first;   // what writes the file first
        const char* second;  // the partition that would overwrite it
        const char* file;
    } cases[] = {
        {"a partition named idblock", "the idblock", "idblock", "idblock.img"},
        {"a name and the same name with a mark", "partition uboot", "uboot:bootable", "uboot.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardFirmware fw;
        auto items = fw.items();
        if (std::string(c.first) == "partition uboot")
            items.push_back({"uboot", fixtures::pattern(3000, 3), 0x4000, 0x100});
        items.push_back({c.second, fixtures::pattern(2000, 4), 0x5000, 0x100});
        for (const auto& flash : {kSpiNand, kSlc}) {
            ScopedTempDir dir;
            testutil::write_file(dir / "update.img", update_with(fw, items));
            auto r = run_on(dir, "update.img", flash);
            expect_refused(r, error_line(std::string(c.first) + " and partition " + c.second +
                                         " would both be saved as " + (dir / c.file)));
            EXPECT_TRUE(outputs(dir, "update.img").empty());
        }
        // One image file: names do not matter.
        ScopedTempDir dir;
        testutil::write_file(dir / "update.img", update_with(fw, items));
        EXPECT_EQ(run_on(dir, "update.img", kEmmc).status, 0);
    }
}

// A sparse image of a few bytes that declares 0xFFFFFFFF blocks of 4 KiB
// (16 TiB).
Bytes hostile_sparse()
{
    fixtures::Sparse s;
    s.raw(fixtures::pattern(4096, 6));
    s.dont_care(0xFFFFFFFE);
    return s.bytes();
}

TEST(IngotRefusal, ItemsThatExpandBeyondTheirRoom)
{
    const Bytes hostile = hostile_sparse();
    const std::string need = std::to_string(4096ull * 0xFFFFFFFF);
    struct Case {
        const char* name;
        fixtures::Item item;
        std::vector<std::string> flash;
        std::string reason;  // the line before the error line
        std::string error;
    } cases[] = {
        {"16 TiB rest of device, SPI NAND", {"userdata", hostile, 0x3000, 0xFFFFFFFF}, kSpiNand,
         "userdata needs " + need + " bytes, more than the " + std::to_string((0x100000000ull - 0x3000) * 512) +
             " bytes from sector 0x3000 to the end of the device",
         "failed to write userdata,ret=-2"},
        {"16 TiB rest of device, SLC NAND", {"userdata", hostile, 0x3000, 0xFFFFFFFF}, kSlc,
         "userdata needs " + need + " bytes, more than the " + std::to_string((0x100000000ull - 0x3000) * 512) +
             " bytes from sector 0x3000 to the end of the device",
         "failed to write userdata,ret=-2"},
        // Non-GPT layout: the partition starts 0x2000 sectors into the device.
        {"16 TiB rest of device, eMMC", {"userdata", hostile, 0x3000, 0xFFFFFFFF}, kEmmc,
         "userdata needs " + need + " bytes, more than the " + std::to_string((0xFFFFFFDEull - 0x5000) * 512) +
             " bytes from sector 0x5000 to the end of the device",
         "failed to write userdata,ret=-2"},
        {"16 TiB rest of device, SPI NOR", {"userdata", hostile, 0x3000, 0xFFFFFFFF}, {"-t", "spinor"},
         "userdata needs " + need + " bytes, more than the " + std::to_string((0xFFFFFFDEull - 0x5000) * 512) +
             " bytes from sector 0x5000 to the end of the device",
         "failed to write userdata,ret=-2"},
        {"sparse larger than its partition, SPI NAND", {"userdata", hostile, 0x3000, 0x100000}, kSpiNand,
         "partition size is too small", "failed to write userdata,ret=-2"},
        {"raw larger than its partition, SLC NAND", {"misc", fixtures::pattern(4097, 8), 0x4000, 8}, kSlc,
         "partition size is too small", "failed to write misc,ret=-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        StandardFirmware fw;
        auto items = fw.items();
        items.push_back(c.item);
        const Bytes update = update_with(fw, items);
        EXPECT_LT(update.size(), 64u * 1024);
        testutil::write_file(dir / "update.img", update);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run_on(dir, "update.img", c.flash);
        // Writing what the item declares would take hours; a refusal takes
        // milliseconds. The bound is loose so a loaded machine never trips it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        auto lines = lines_without_progress(r.out);
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[lines.size() - 3], c.reason) << r.out;
        EXPECT_EQ(lines[lines.size() - 2], error_line(c.error)) << r.out;
        expect_refused(r, error_line(c.error));
        EXPECT_TRUE(outputs(dir, "update.img").empty());
    }

    // The same image given alone ("-f image"): the device is the limit.
    ScopedTempDir dir;
    testutil::write_file(dir / "sparse.img", hostile);
    auto r = run_on(dir, "sparse.img", kSpiNand, {"-f", "image"});
    EXPECT_EQ(r.status, 241) << r.out;
    EXPECT_NE(r.out.find("sparse.img needs " + need + " bytes, more than the " +
                         std::to_string(0x100000000ull * 512) + " bytes of the device\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(outputs(dir, "sparse.img").empty());
}

}  // namespace

// Items that do not fit their partition: a raw image longer than the
// partition, a sparse image that expands beyond it, a parameter too large for
// four copies. Each is refused with "partition size is too small" and the
// item's error line; an item that fills its partition exactly is written.
using namespace ingot_test;

namespace {

fixtures::Item& item_named(std::vector<fixtures::Item>& items, const std::string& name)
{
    for (auto& it : items)
        if (it.name == name)
            return it;
    ADD_FAILURE() << "no item " << name;
    return items.front();
}

Bytes sparse_of_blocks(uint32_t dontCareBlocks)
{
    fixtures::Sparse s;
    s.raw(fixtures::pattern(4096, 4));
    s.dont_care(dontCareBlocks);
    return s.bytes();
}

TEST(IngotPartitionFit, ItemsLargerThanTheirPartitionAreRefused)
{
    struct Case {
        const char* name;
        const char* item;
        Bytes data;            // new data of the item ({} keeps it)
        uint32_t partSize;     // new partition size in sectors (0 keeps it)
        std::string failure;   // "" when the run must succeed
    } cases[] = {
        // boot: 0x10 sectors = 8192 bytes on eMMC.
        {"raw one byte too long", "boot", fixtures::pattern(8193, 1), 0, "failed to write boot,ret=-1"},
        {"raw exactly the partition", "boot", fixtures::pattern(8192, 1), 0, ""},
        // system: 0x40 sectors = 32 KiB; 4096-byte blocks.
        {"sparse one block too many", "system", sparse_of_blocks(8), 0, "failed to write system,ret=-2"},
        {"sparse exactly the partition", "system", sparse_of_blocks(7), 0, ""},
        // A one-page parameter needs a partition of at least four pages.
        {"parameter partition of 3 sectors", "parameter", {}, 3, "failed to write parameter,ret=-1"},
        {"parameter partition of 4 sectors", "parameter", {}, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardFirmware fw;
        std::vector<fixtures::Item> items = fw.items();
        fixtures::Item& it = item_named(items, c.item);
        if (!c.data.empty())
            it.data = c.data;
        if (c.partSize)
            it.partSize = c.partSize;
        ScopedTempDir dir;
        testutil::write_file(dir / "update.img",
                             fixtures::make_update(fw.loader_container(), fixtures::make_package(items)));
        auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "emmc"});
        auto lines = lines_without_progress(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        if (c.failure.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(lines.back(), "creating programming image ok.");
            continue;
        }
        EXPECT_EQ(r.status, 241) << r.out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "partition size is too small"), lines.end()) << r.out;
        EXPECT_EQ(lines[lines.size() - 2], error_line(c.failure)) << r.out;
        EXPECT_EQ(r.out.find("creating programming image ok."), std::string::npos);
    }
}

}  // namespace

// An output file that is the input file: creating it would truncate the input
// and leave an empty or garbled image behind a success line. It is refused,
// and the input stays as it was.
using namespace ingot_test;

namespace {

TEST(IngotInputIsOutput, OutputNamingTheInputIsRefused)
{
    StandardFirmware fw;
    const Bytes update = fw.update();
    const Bytes raw = fixtures::pattern(300 * 1024, 7);
    struct Case {
        const char* name;
        const char* input;     // file written in the output directory
        const char* link;      // "" or a link to it, given as -i
        Bytes data;
        std::vector<std::string> args;
        int status;
        std::string output;    // the refused output, in the directory
    } cases[] = {
        {"raw image named out_image.bin", "out_image.bin", "", raw, {"-t", "emmc", "-f", "image"}, 242,
         "out_image.bin"},
        {"through a link", "out_image.bin", "in.img", raw, {"-t", "spinor", "-f", "image"}, 242, "out_image.bin"},
        {"update image named like a partition file", "boot.img", "", update,
         {"-t", "spinand", "-b", "128", "-p", "2"}, 241, "boot.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / c.input, c.data);
        std::string in = dir / c.input;
        if (*c.link) {
            ASSERT_EQ(symlink(in.c_str(), (dir / c.link).c_str()), 0);
            in = dir / c.link;
        }
        std::vector<std::string> args = {"-i", in, "-o", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_ingot(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        auto lines = lines_without_progress(r.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "failed to create " + dir / c.output + ",it is the input file"),
                  lines.end())
            << r.out;
        EXPECT_EQ(r.out.find("creating programming image ok."), std::string::npos);
        EXPECT_TRUE(testutil::read_file(dir / c.input) == c.data);
    }
}

}  // namespace
