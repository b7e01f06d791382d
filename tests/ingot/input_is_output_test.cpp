// An output file that is the input file: creating it would truncate the input
// and leave an empty or garbled image behind a success line. It is refused,
// and the input stays as it was.
#include <unistd.h>

#include "tests/ingot/ingot_test_util.h"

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
