// An output path that names the input file (itself, a link to it, another
// spelling): it is refused before anything is truncated, with a message and
// exit status 1, and the input stays as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testutil.h"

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
