// Command line of ingot: option checks, their messages and exit statuses.
#include "tests/ingot/ingot_test_util.h"

using namespace ingot_test;

namespace {

// Runs the ingot program with good and bad command lines and compares its exit status and output,
// from option parsing through the access checks to the start of storage setup. Most failures have
// their own status, which tells which check stopped the run; an exit status keeps eight bits, so
// 251 is how -5 would appear. The usage text is held here in full, since it is compared byte for
// byte.
std::string usage_text()
{
    return "NAME\n\tingot - creating image for programming on flash\nSYNOPSIS\n\tingot [-iotbpsvh]\n"
           "DESCRIPTION\n\tThis tool aims to convert firmware into image for programming\n"
           "\tFrom now on,it can support slc nand(zt)|spi nand|nor|emmc.\nOPTIONS:\n"
           "\t  -i\tinput file\n\t  -o\toutput directory\n"
           "\t  -t\tstorage type,range in[SLC|SPINAND|SPINOR|EMMC]\n"
           "\t  -f\tinput format,range in[UPDATE|PARAMETER|IMAGE]\n"
           "\t  -b\tblock size,unit KB\n\t  -p\tpage size,unit KB\n\t  -s\toob size,unit B\n"
           "\t  -2\t2k data in one page\n\t  -l\tusing page linked list\n\t  -v\tshow version\n";
}

TEST(IngotCli, UsageAndVersion)
{
    // No arguments and -h print the same text; only the status tells the error from the request.
    auto r = run_ingot({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usage_text());
    r = run_ingot({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text());
    // -v ends the run before a later bad option is seen.
    r = run_ingot({"-v", "-t", "nand"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ingot v1.25\n");
}

TEST(IngotCli, OptionChecks)
{
    ScopedTempDir dir;
    const std::string in = dir / "in.img";
    // The contents do not matter: both cases that name this file stop at an option check.
    testutil::write_file(in, Bytes(100, 1));
    const std::string missingDir = dir / "nodir";
    // The cases also pin the order of the checks: flash type, block, page, oob, output directory,
    // then input. So "missing output dir" gives 247 although its input is missing too. Numbers go
    // through stoi, which accepts "128k" as 128 but throws on "k128" and on 99999999999, which
    // does not fit an int; -5 parses and is refused by range.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string lastLine;
    } cases[] = {
        {"unknown flash type", {"-t", "nand"}, 255, "flash type is not support."},
        {"unknown input format", {"-f", "zip"}, 255, "input format is not support."},
        {"no flash type", {"-i", in}, 251, "flash type is none"},
        {"bad block number", {"-b", "k128"}, 254, "exception is 'stoi'"},
        {"page out of range", {"-p", "99999999999"}, 253, "exception is 'stoi'"},
        {"negative oob", {"-s", "-5"}, 252, "exception is 'value out of range'"},
        {"spinand without block", {"-t", "SpiNand", "-p", "2"}, 250, "block size is zero"},
        {"spinand without page", {"-t", "spinand", "-b", "128k"}, 249, "page size is zero"},
        {"slc without oob", {"-t", "slc", "-b", "128", "-p", "2"}, 248, "oob size is zero"},
        {"missing output dir", {"-t", "emmc", "-o", missingDir}, 247, missingDir + " failed to access"},
        {"spinor needs no geometry, input missing", {"-t", "spinor", "-o", dir.path()}, 245,
         " failed to access"},
        {"missing input", {"-t", "emmc", "-i", dir / "x.img", "-o", dir.path()}, 245,
         dir / "x.img failed to access"},
        {"last -t wins", {"-t", "emmc", "-t", "slc", "-i", in}, 250, "block size is zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_ingot(c.args);
        EXPECT_EQ(r.status, c.status);
        auto lines = lines_without_progress(r.out);
        // Must stop the case here, as back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine);
    }
}

TEST(IngotCli, EchoesOptionsAndReportsStrayArguments)
{
    ScopedTempDir dir;
    auto r = run_ingot({"stray", "-x", "-b", "128k", "-p", "2", "-s", "64", "-2", "-l", "-t", "slc",
                        "-o", dir.path(), "-i"});
    // A stray argument and an unknown option are only reported. The final -i lacks its value, so
    // the input path stays empty and the access check ends the run with 245.
    EXPECT_EQ(r.status, 245);
    // Messages come in argument order, and values are echoed as typed, so '128k' keeps its k.
    EXPECT_EQ(r.out, "regular argument 'stray'\nUnknown option x\nblock size is '128k'\n"
                     "page size is '2'\noob size is '64'\n2k data page on.\npage linked list on.\n"
                     "flash type is 'slc'\noutput directory is '" + dir.path() +
                     "'\nMissing option for i\n failed to access\n");
}

// The options here pass the command line checks, so the three runs fail later and share status
// 242; the last line tells them apart.
TEST(IngotCli, StorageInitFailures)
{
    ScopedTempDir dir;
    const std::string img = dir / "fw.img";
    Bytes bad = ingot_test::StandardFirmware().update();
    // The image begins with its tag, so one wrong first byte is enough for loading to be refused.
    bad[0] = 'X';
    testutil::write_file(img, bad);
    auto r = run_ingot({"-t", "emmc", "-i", img, "-o", dir.path()});
    EXPECT_EQ(r.status, 242);
    EXPECT_EQ(lines_without_progress(r.out).back(), "failed to load firmware,ret=-4");

    // An output "directory" that is a regular file passes the access check
    // but out_image.bin cannot be created in it.
    testutil::write_file(dir / "plain", Bytes(1, 0));
    r = run_ingot({"-t", "emmc", "-f", "image", "-i", img, "-o", dir / "plain"});
    EXPECT_EQ(r.status, 242);
    // 20 is ENOTDIR on Linux: a component of the path is not a directory.
    EXPECT_EQ(lines_without_progress(r.out).back(),
              "failed to create " + dir / "plain/out_image.bin,err=20");

    // SLC NAND with a spare area too small for the page: refused before any
    // file is written.
    r = run_ingot({"-t", "slc", "-b", "128", "-p", "4", "-s", "64", "-i", img, "-o", dir.path(),
                   "-f", "image"});
    EXPECT_EQ(r.status, 242);
    EXPECT_EQ(lines_without_progress(r.out).back(), error_line("size of oob is not enough"));
    // The first run used this directory as well, so this also requires that the failed load left
    // no image behind.
    EXPECT_FALSE(testutil::fs::exists(dir / "out_image.bin"));
}

}  // namespace
