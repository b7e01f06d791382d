// eccforge run as a program: output framing against a model of the page
// layout, and every failure with its message and a non-zero exit status.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/testutil.h"
#include "tests/common/bch_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testutil::RunResult;
using testutil::ScopedTempDir;

const std::string kUsage =
    "argument 1 : Input filename\n"
    "argument 2 : Output BIN filename (.bin)\n"
    "argument 3 : Page Size\n"
    "argument 4 : Spare Size\n"
    "[argument 5 : input data spare size: 0 or 32 bytes pre 1K data]\n";

const bchref::CBitSerialBch& reference()
{
    static const bchref::CBitSerialBch ref(16);
    return ref;
}

// The page layout written out unit by unit, straight from its description.
Bytes model(const Bytes& in, int64_t page, int64_t spare, size_t input_spare)
{
    const int64_t n = page / 1024;
    const int64_t extra = spare - 32 * n;
    const size_t unit_in = 1024 + input_spare;
    Bytes out;
    int64_t u = 0;
    uint32_t counter = 0;
    for (size_t pos = 0; pos < in.size(); pos += unit_in) {
        Bytes unit(1056, 0xFF);
        const size_t take = std::min(unit_in, in.size() - pos);
        std::copy(in.begin() + long(pos), in.begin() + long(pos + take), unit.begin());
        if (u == 0) {
            for (int k = 0; k < 4; ++k)
                unit[1024 + size_t(k)] = uint8_t(counter >> (8 * k));
            counter += 4;
        }
        Bytes parity = reference().parity(unit.data());
        std::copy(parity.begin(), parity.end(), unit.begin() + 1028);
        out.insert(out.end(), unit.begin(), unit.end());
        if (++u >= n) {
            u = 0;
            if (extra > 0)
                out.insert(out.end(), size_t(extra), 0xFF);
        }
    }
    return out;
}

Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

RunResult eccforge(const ScopedTempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), testutil::bin("eccforge"));
    return testutil::run(args, dir.path());
}

TEST(Eccforge, PageLayouts)
{
    struct Case {
        const char* name;
        Bytes input;
        std::string page, spare, input_spare;  // input_spare "" = not given
        int64_t page_bytes, spare_bytes;
        size_t spare_in;
        size_t expect_size;
    };
    const Bytes erased(2048, 0xFF);
    const Case cases[] = {
        {"two pages", random_bytes(4096, 1), "2048", "64", "", 2048, 64, 0, 4224},
        {"extra spare per page", random_bytes(4096, 2), "2048", "128", "", 2048, 128, 0, 4352},
        {"partial last unit", random_bytes(1500, 3), "2048", "64", "", 2048, 64, 0, 2112},
        {"input with spare", random_bytes(4 * 1056 + 700, 4), "2048", "64", "32", 2048, 64, 32, 5 * 1056},
        {"fifth argument 16 counts as 0", random_bytes(2048, 5), "2048", "64", "16", 2048, 64, 0, 2112},
        {"page size 0: every unit a page", random_bytes(3000, 6), "0", "10", "", 0, 10, 0, 3 * 1066},
        {"erased page", erased, "2048", "64", "", 2048, 64, 0, 2112},
        {"empty input", Bytes(), "2048", "64", "", 2048, 64, 0, 0},
        {"sizes read like atoi", random_bytes(4096, 7), " 4096xyz", "+200", "32abc", 4096, 200, 32, 4 * 1056 + 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "in.img", c.input);
        std::vector<std::string> args = {"in.img", "out.bin", c.page, c.spare};
        if (!c.input_spare.empty())
            args.push_back(c.input_spare);
        RunResult r = eccforge(dir, args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        const Bytes out = testutil::read_file(dir / "out.bin");
        EXPECT_EQ(out.size(), c.expect_size);
        EXPECT_TRUE(out == model(c.input, c.page_bytes, c.spare_bytes, c.spare_in));
    }
}

// The points of the layout spelled out, independent of the model.
TEST(Eccforge, CountersSystemBytesAndErasedUnits)
{
    ScopedTempDir dir;
    Bytes in(4 * 1056, 0xFF);
    for (size_t u = 0; u < 4; ++u)
        for (size_t k = 0; k < 4; ++k)
            in[u * 1056 + 1024 + k] = uint8_t(0x10 * u + k);  // the input's system bytes
    for (size_t k = 0; k < 1024; ++k)
        in[2 * 1056 + k] = 0x00;  // one non-erased unit, first of page 2
    testutil::write_file(dir / "in.img", in);
    ASSERT_EQ(eccforge(dir, {"in.img", "out.bin", "2048", "64", "32"}).status, 0);
    const Bytes out = testutil::read_file(dir / "out.bin");
    ASSERT_EQ(out.size(), 4224u);
    auto at = [&](size_t off) { return Bytes(out.begin() + long(off), out.begin() + long(off + 4)); };
    EXPECT_EQ(at(1024), (Bytes{0, 0, 0, 0}));          // counter of page 1
    EXPECT_EQ(at(1056 + 1024), (Bytes{0x10, 0x11, 0x12, 0x13}));
    EXPECT_EQ(at(2112 + 1024), (Bytes{4, 0, 0, 0}));   // counter of page 2
    EXPECT_EQ(at(3168 + 1024), (Bytes{0x30, 0x31, 0x32, 0x33}));

    // An erased unit with no input spare, not first of its page, is all 0xFF.
    ScopedTempDir dir2;
    testutil::write_file(dir2 / "in.img", Bytes(2048, 0xFF));
    ASSERT_EQ(eccforge(dir2, {"in.img", "out.bin", "2048", "64"}).status, 0);
    const Bytes out2 = testutil::read_file(dir2 / "out.bin");
    ASSERT_EQ(out2.size(), 2112u);
    EXPECT_EQ(Bytes(out2.begin() + 1056, out2.end()), Bytes(1056, 0xFF));
}

// Output big enough for several reads and writes, with uneven page framing.
TEST(Eccforge, LargeInputAcrossBlocks)
{
    ScopedTempDir dir;
    const Bytes in = random_bytes(5 * 1024 * 1024 + 333, 11);
    testutil::write_file(dir / "in.img", in);
    ASSERT_EQ(eccforge(dir, {"in.img", "out.bin", "3072", "100"}).status, 0);
    const Bytes out = testutil::read_file(dir / "out.bin");
    // Full pages of 3 units give 3 * 1056 + 4 bytes; the last page ends after its
    // last unit.
    const size_t units = (in.size() + 1023) / 1024;
    EXPECT_EQ(out.size(), units * 1056 + (units / 3) * 4);
    // Spot-check the framing: page counters and the extra spare of every page.
    const size_t page_out = 3 * 1056 + 4;
    for (size_t pg = 0; pg < units / 3; ++pg) {
        const size_t base = pg * page_out;
        uint32_t counter = uint32_t(out[base + 1024]) | uint32_t(out[base + 1025]) << 8 |
                           uint32_t(out[base + 1026]) << 16 | uint32_t(out[base + 1027]) << 24;
        ASSERT_EQ(counter, 4 * pg);
        ASSERT_EQ(Bytes(out.begin() + long(base + 3 * 1056), out.begin() + long(base + page_out)), Bytes(4, 0xFF));
    }
    const size_t last = (units - 1) / 3 * page_out + ((units - 1) % 3) * 1056;
    Bytes unit(1056, 0xFF);
    std::copy(in.begin() + long((units - 1) * 1024), in.end(), unit.begin());
    if ((units - 1) % 3 == 0)
        for (int k = 0; k < 4; ++k)
            unit[1024 + size_t(k)] = uint8_t(uint32_t(4 * ((units - 1) / 3)) >> (8 * k));
    Bytes parity = reference().parity(unit.data());
    std::copy(parity.begin(), parity.end(), unit.begin() + 1028);
    ASSERT_GE(out.size(), last + 1056);
    EXPECT_TRUE(Bytes(out.begin() + long(last), out.begin() + long(last + 1056)) == unit);
}

// The parity is added on a second thread while the next units are laid out
// and the last ones written: several MiB of random data with odd lengths,
// input spare bytes and extra spare that straddles the output pieces must
// still equal the bit-serial model byte for byte.
TEST(Eccforge, ThreadedOutputEqualsTheModel)
{
    struct Case {
        size_t size;
        const char* page;
        const char* spare;
        size_t input_spare;
    };
    const Case cases[] = {
        {3 * 1024 * 1024 + 777, "3072", "100", 0},
        {2 * 1056 * 1024 + 1000, "2048", "5000", 32},
        {1024 * 1024 + 1, "1024", "32", 0},
    };
    ScopedTempDir dir;
    unsigned seed = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page + std::string("/") + c.spare);
        const Bytes in = random_bytes(c.size, seed++);
        testutil::write_file(dir / "in.img", in);
        std::vector<std::string> args = {"in.img", "out.bin", c.page, c.spare};
        if (c.input_spare)
            args.push_back("32");
        ASSERT_EQ(eccforge(dir, args).status, 0);
        const Bytes out = testutil::read_file(dir / "out.bin");
        EXPECT_TRUE(out == model(in, std::stoll(c.page), std::stoll(c.spare), c.input_spare));
        // Held to one core, the parity is computed on the reading thread.
        const std::string taskset = testutil::sh("command -v taskset").out;
        if (!taskset.empty()) {
            args.insert(args.begin(), {taskset.substr(0, taskset.find('\n')), "-c", "0", testutil::bin("eccforge")});
            args[5] = "one.bin";
            ASSERT_EQ(testutil::run(args, dir.path()).status, 0);
            EXPECT_TRUE(testutil::read_file(dir / "one.bin") == out);
        }
    }
}

TEST(Eccforge, FailuresPrintTheirMessageAndExitNonZero)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expect_out;
        int expect_status;
        bool output_empty;  // the output exists and is empty afterwards
    };
    ScopedTempDir dir;
    testutil::write_file(dir / "in.img", random_bytes(4096, 9));
    const std::string missing = dir / "missing.img";
    const std::string bad_out = dir / "no/such/dir/out.bin";
    const Case cases[] = {
        {"page size not aligned", {"in.img", "out.bin", "1000", "64"}, "Page size not 1024B aligned!\n", 1, true},
        {"spare too small", {"in.img", "out.bin", "2048", "63"}, "Spare size is too small!\n", 1, true},
        {"missing input", {missing, "out.bin", "2048", "64"}, "open " + missing + " failed!\n", 1, false},
        {"output cannot be created", {"in.img", bad_out, "2048", "64"}, "open " + bad_out + " failed!\n", 1, false},
        {"write fails", {"in.img", "/dev/full", "2048", "64"}, "write output file failed!\n", 1, false},
        {"input is a directory", {dir.path(), "out.bin", "2048", "64"}, "Read input file failed!\n", 1, true},
        {"too few arguments", {"in.img", "out.bin", "2048"}, kUsage, 1, false},
        {"no arguments", {}, kUsage, 1, false},
        {"help", {"/?"}, kUsage + kUsage, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir / "out.bin").c_str());
        RunResult r = eccforge(dir, c.args);
        EXPECT_EQ(r.out, c.expect_out);
        EXPECT_EQ(r.status, c.expect_status);
        if (c.output_empty) {
            EXPECT_TRUE(testutil::fs::exists(dir / "out.bin"));
            EXPECT_EQ(testutil::read_file(dir / "out.bin").size(), 0u);
        }
    }
}

// A stream (not a regular file) is read to its end.
TEST(Eccforge, ReadsAPipe)
{
    ScopedTempDir dir;
    const Bytes in = random_bytes(3000, 13);
    testutil::write_file(dir / "in.img", in);
    RunResult r = testutil::sh("cat in.img | '" + testutil::bin("eccforge") + "' /dev/stdin out.bin 2048 64", dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(testutil::read_file(dir / "out.bin") == model(in, 2048, 64, 0));
}

}  // namespace

// An output path that names the input file (itself, a link to it, another
// spelling): it is refused before anything is truncated, with a message and
// exit status 1, and the input stays as it was.
namespace {

TEST(EccforgeInputIsOutput, RefusedAndInputKept)
{
    testutil::ScopedTempDir dir;
    std::vector<uint8_t> in(5000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i * 7 + 3);
    testutil::write_file(dir / "in.img", in);
    ASSERT_EQ(symlink("in.img", (dir / "link.img").c_str()), 0);
    ASSERT_EQ(link((dir / "in.img").c_str(), (dir / "hard.img").c_str()), 0);
    for (const char* out : {"in.img", "./in.img", "link.img", "hard.img"}) {
        SCOPED_TRACE(out);
        auto r = testutil::run({testutil::bin("eccforge"), "in.img", out, "2048", "64"}, dir.path());
        EXPECT_EQ(r.out, "Output file is the input file!\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(testutil::read_file(dir / "in.img") == in);
    }
    // Another file is written as usual.
    auto r = testutil::run({testutil::bin("eccforge"), "in.img", "out.bin", "2048", "64"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::read_file(dir / "out.bin").size(), 5u * 1056);
}

}  // namespace
