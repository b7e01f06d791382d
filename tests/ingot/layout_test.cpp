// End-to-end layouts of the four flash types built from an update image.
#include <cstring>

#include "common/bch.h"
#include "common/crc.h"
#include "tests/ingot/ingot_test_util.h"

using namespace ingot_test;
using fixtures::put_at;

namespace {

// Expected bytes of the standard firmware's parameter partition: A pages of
// P bytes, 8 (or 4) slots each starting with the parameter data.
Bytes expected_parameter(const Bytes& param, size_t A, size_t P, uint8_t fill)
{
    Bytes b(A * P, fill);
    size_t B = (param.size() + P - 1) / P;
    size_t slot = A / 8, copies = 8;
    if (slot < B) {
        slot = A / 4;
        copies = 4;
    }
    for (size_t c = 0; c < copies; ++c) {
        std::fill(b.begin() + static_cast<long>(c * slot * P),
                  b.begin() + static_cast<long>((c * slot + B) * P), 0);
        put_at(b, c * slot * P, param.data(), param.size());
    }
    return b;
}

// Expansion of the standard sparse item.
Bytes expected_system(const StandardFirmware& fw, uint8_t fill)
{
    Bytes b = fw.rawBlock;
    for (int i = 0; i < 1024; ++i)
        fixtures::put_le32_at(b, b.size(), 0x12345678);
    b.resize(b.size() + 8192, fill);
    return b;
}

struct SingleFileCase {
    const char* type;
    uint8_t fill;
    uint32_t secondCopy;  // sector of the second IDBlock copy
};

TEST(IngotLayout, SingleFileTypes)
{
    for (SingleFileCase c : {SingleFileCase{"emmc", 0x00, 1088}, SingleFileCase{"spinor", 0xFF, 128}}) {
        SCOPED_TRACE(c.type);
        ScopedTempDir dir;
        StandardFirmware fw;
        testutil::write_file(dir / "update.img", fw.update());
        auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path() + "/", "-t", c.type});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(lines_without_progress(r.out),
                  (std::vector<std::string>{
                      "input firmware is '" + dir / "update.img'",
                      "output directory is '" + dir.path() + "/'",
                      std::string("flash type is '") + c.type + "'",
                      "writing idblock...",
                      "start to write partitions...gpt=0",
                      "preparing parameter at 0x00002000",
                      "writing parameter...",
                      ok_line("writing parameter...OK"),
                      "preparing boot at 0x00004000",
                      "writing boot...",
                      ok_line("writing boot...OK"),
                      "preparing system at 0x00004010",
                      "writing system...",
                      "extracting system...",
                      "",
                      ok_line("writing system...OK"),
                      "creating programming image ok.",
                  }));

        Bytes out = testutil::read_file(dir / "out_image.bin");
        // Non-GPT layout: partitions sit 0x2000 sectors further in.
        Bytes want((0x4010 + 0x40) * 512, c.fill);
        Bytes idb = expected_idblock(fw.ddr, fw.loader);
        put_at(want, 64 * 512, idb.data(), idb.size());
        put_at(want, c.secondCopy * 512, idb.data(), idb.size());
        Bytes param = expected_parameter(fixtures::wrap_parameter(fw.paramText), 0x2000, 512, c.fill);
        put_at(want, 0x2000 * 512, param.data(), param.size());
        put_at(want, 0x4000 * 512, fw.boot.data(), fw.boot.size());
        Bytes sys = expected_system(fw, c.fill);
        put_at(want, 0x4010 * 512, sys.data(), sys.size());
        ASSERT_EQ(out.size(), want.size());
        EXPECT_TRUE(out == want);

        // Sector 0 reads the tag once unscrambled; sector 1 is plain.
        Bytes sec0 = slice(out, 64 * 512, 512);
        rc4(sec0.data(), 512);
        EXPECT_EQ(get_le32(sec0.data()), 0x0FF0AA55u);
        EXPECT_EQ(std::memcmp(out.data() + 65 * 512 + 10, "ZT28", 4), 0);
        EXPECT_FALSE(testutil::fs::exists(dir / "unsparse_tmp.bin"));
    }
}

TEST(IngotLayout, SpiNandFilesPerPartition)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    fw.extra = {{"recovery:bootable", fixtures::pattern(100, 4), 0x5000, 0x10}};
    testutil::write_file(dir / "update.img", fw.update());
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "spinand", "-b", "128", "-p", "2"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Exact output of one raw partition, progress included: 3 pages.
    const std::string esc = "\x1b[1A\x1b[2K";
    EXPECT_NE(r.out.find("preparing boot saving at " + dir / "boot.img\nwriting boot...\n" + esc +
                         "writing boot...33%\n" + esc + "writing boot...66%\n" + esc +
                         "writing boot...100%\n" + esc + "writing boot...OK\n"),
              std::string::npos)
        << r.out;

    const size_t block = 128 * 1024;
    Bytes idb = testutil::read_file(dir / "idblock.img");
    ASSERT_EQ(idb.size(), block);
    Bytes want(block, 0xFF);
    Bytes idbData = expected_idblock(fw.ddr, fw.loader, 4);
    put_at(want, 0, idbData.data(), idbData.size());
    EXPECT_TRUE(idb == want);

    Bytes param = testutil::read_file(dir / "parameter.img");
    EXPECT_TRUE(param == expected_parameter(fixtures::wrap_parameter(fw.paramText), 0x2000 / 4, 2048, 0xFF));

    // A raw item is written only as far as its data, then padded to a block.
    Bytes boot = testutil::read_file(dir / "boot.img");
    want.assign(block, 0xFF);
    put_at(want, 0, fw.boot.data(), fw.boot.size());
    EXPECT_TRUE(boot == want);

    Bytes sys = testutil::read_file(dir / "system.img");
    want.assign(block, 0xFF);
    Bytes expanded = expected_system(fw, 0xFF);
    put_at(want, 0, expanded.data(), expanded.size());
    EXPECT_TRUE(sys == want);

    EXPECT_EQ(testutil::read_file(dir / "recovery.img").size(), block);
    EXPECT_FALSE(testutil::fs::exists(dir / "empty.img"));
    EXPECT_FALSE(testutil::fs::exists(dir / "out_image.bin"));
}

// Checks every page of an SLC NAND file: data, counter, 0xFF spare bytes and
// parity, against the data it should carry.
void expect_slc_pages(const Bytes& file, const Bytes& data, size_t P, size_t S, uint32_t step)
{
    const size_t raw = P + S, units = P / 1024;
    ASSERT_EQ(file.size() % raw, 0u);
    ASSERT_EQ(file.size() / raw * P, data.size());
    for (size_t page = 0; page < file.size() / raw; ++page) {
        SCOPED_TRACE(page);
        const uint8_t* p = file.data() + page * raw;
        for (size_t k = 0; k < units; ++k) {
            uint8_t unit[1056];
            std::memcpy(unit, data.data() + page * P + k * 1024, 1024);
            uint32_t spare = k == 0 ? static_cast<uint32_t>(page * step) : 0xFFFFFFFF;
            std::memcpy(unit + 1024, &spare, 4);
            bch_encode(unit, unit);
            ASSERT_EQ(std::memcmp(p + k * 1056, unit, 1056), 0) << "unit " << k;
        }
        for (size_t i = units * 1056; i < raw; ++i)
            ASSERT_EQ(p[i], 0xFF);
    }
}

TEST(IngotLayout, SlcNandSpareAreaAndCounters)
{
    for (bool pageList : {false, true}) {
        SCOPED_TRACE(pageList ? "-l" : "no -l");
        ScopedTempDir dir;
        StandardFirmware fw;
        fw.extra = {{"zero", Bytes(2048, 0), 0x6000, 0x10}};
        testutil::write_file(dir / "update.img", fw.update());
        std::vector<std::string> args = {"-i", dir / "update.img", "-o", dir.path(), "-t", "slc",
                                         "-b", "128", "-p", "2", "-s", "64"};
        if (pageList)
            args.push_back("-l");
        auto r = run_ingot(args);
        ASSERT_EQ(r.status, 0) << r.out;
        bch_init(16);
        const uint32_t step = pageList ? 1 : 4;

        // 64 pages of 2112 bytes per 128 KiB block.
        Bytes idbData(128 * 1024, 0xFF);
        Bytes idb = expected_idblock(fw.ddr, fw.loader, 4);
        put_at(idbData, 0, idb.data(), idb.size());
        Bytes file = testutil::read_file(dir / "idblock.img");
        EXPECT_EQ(file.size(), 64u * 2112);
        expect_slc_pages(file, idbData, 2048, 64, step);

        Bytes bootData(128 * 1024, 0xFF);
        put_at(bootData, 0, fw.boot.data(), fw.boot.size());
        file = testutil::read_file(dir / "boot.img");
        expect_slc_pages(file, bootData, 2048, 64, step);
        uint32_t counters[3];
        for (int i = 0; i < 3; ++i)
            std::memcpy(&counters[i], file.data() + i * 2112 + 1024, 4);
        EXPECT_EQ(counters[1], step);
        EXPECT_EQ(counters[2], 2 * step);

        // Unit 0 of a zero page with counter 0 is the all-zero unit; an erased
        // unit gets all-0xFF parity.
        file = testutil::read_file(dir / "zero.img");
        static const uint8_t zeroParity[28] = {0x14, 0x99, 0x55, 0x6f, 0x0e, 0xed, 0xc2, 0x3b,
                                               0xe1, 0xd7, 0x68, 0x44, 0xdb, 0xc0, 0x65, 0x49,
                                               0x50, 0x4b, 0xb0, 0xcd, 0xc3, 0x20, 0x36, 0x79,
                                               0x51, 0x56, 0xb7, 0x39};
        EXPECT_EQ(std::memcmp(file.data() + 1028, zeroParity, 28), 0);
        EXPECT_TRUE(all_bytes(file, 2112 + 1056, 1056, 0xFF));
    }
}

// Large partitions go out in batches read, laid out and encoded on other
// threads and written in order by another: several MiB of random data of an
// odd length, with fill pages up to the block, must still match the
// single-thread encoder page by page, and a run on one core.
TEST(IngotLayout, SlcNandLargePartitionMatchesThePageEncoder)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    Bytes big(3 * 1024 * 1024 + 777);
    uint32_t x = 99;
    for (auto& b : big)
        b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
    fw.extra = {{"big", big, 0x6000, 0x2000}};
    testutil::write_file(dir / "update.img", fw.update());
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "slc", "-b", "256", "-p", "4",
                        "-s", "200"});
    ASSERT_EQ(r.status, 0) << r.out;
    bch_init(16);
    // Whole 256 KiB blocks: 3 MiB + 777 bytes round up to 13 blocks.
    Bytes data(13 * 256 * 1024, 0xFF);
    put_at(data, 0, big.data(), big.size());
    const Bytes file = testutil::read_file(dir / "big.img");
    expect_slc_pages(file, data, 4096, 200, 4);
    // Held to one core, every stage runs on the main thread: the same files.
    const std::string taskset = testutil::sh("command -v taskset").out;
    if (!taskset.empty()) {
        ScopedTempDir one;
        r = testutil::run({taskset.substr(0, taskset.find('\n')), "-c", "0", testutil::bin("ingot"), "-i",
                           dir / "update.img", "-o", one.path(), "-t", "slc", "-b", "256", "-p", "4", "-s", "200"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(testutil::read_file(one / "big.img") == file);
        EXPECT_TRUE(testutil::read_file(one / "idblock.img") == testutil::read_file(dir / "idblock.img"));
    }
}

TEST(IngotLayout, SlcTwoKDataLayoutForTheIdblock)
{
    ScopedTempDir dir;
    StandardFirmware fw;
    testutil::write_file(dir / "update.img", fw.update());
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "slc", "-b", "128", "-p",
                        "4", "-s", "128", "-2"});
    ASSERT_EQ(r.status, 0) << r.out;
    bch_init(16);
    // 24 sectors = 3 pages of 4 KiB data, each spread over two pages of 2048
    // data bytes and 2048 fill bytes; then filler pages up to the block.
    Bytes idb = expected_idblock(fw.ddr, fw.loader, 8);
    Bytes data(128 * 1024, 0xFF);
    for (size_t half = 0; half < 6; ++half)
        put_at(data, half * 4096, idb.data() + half * 2048, 2048);
    expect_slc_pages(testutil::read_file(dir / "idblock.img"), data, 4096, 128, 4);

    // The partitions are written without the 2K layout.
    Bytes boot(128 * 1024, 0xFF);
    put_at(boot, 0, fw.boot.data(), fw.boot.size());
    expect_slc_pages(testutil::read_file(dir / "boot.img"), boot, 4096, 128, 4);
}

}  // namespace
