// The in-place progress lines of the partition writers: each writer's first
// line, then its percentage lines, each moving the cursor up and erasing the
// line before its text, printed only when the integer percentage changes.
#include <string>
#include <vector>

#include "tests/ingot/ingot_test_util.h"

using namespace ingot_test;

namespace {

const std::string kRewrite = "\x1b[1A\x1b[2K";

// The percentages of the progress lines "ESC[1A ESC[2K" + prefix + N + "%",
// in the order they were printed.
std::vector<int> percentages(const std::string& out, const std::string& prefix)
{
    std::vector<int> got;
    const std::string lead = kRewrite + prefix;
    for (size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at + 1)) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at + lead.size(), end - at - lead.size());
        if (line.empty() || line.back() != '%')
            continue;
        line.pop_back();
        EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
        got.push_back(std::stoi(line));
    }
    return got;
}

TEST(IngotProgress, PercentagesRiseOnceEachAndEndAtAHundred)
{
    // A raw image of many pages and one of a single page.
    StandardFirmware fw;
    fw.extra.push_back({"big", fixtures::pattern(300 * 512 + 7, 3), 0x3100, 0x200});
    ScopedTempDir dir;
    testutil::write_file(dir / "update.img", fw.update());
    auto r = run_ingot({"-i", dir / "update.img", "-o", dir.path(), "-t", "emmc"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* name : {"big", "boot"}) {
        SCOPED_TRACE(name);
        const std::string prefix = std::string("writing ") + name + "...";
        // The first line, then the rewritten ones, then "...OK" in place.
        EXPECT_NE(r.out.find("\n" + prefix + "\n" + kRewrite + prefix), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kRewrite + prefix + "OK\n"), std::string::npos) << r.out;
        std::vector<int> pct = percentages(r.out, prefix);
        ASSERT_FALSE(pct.empty()) << r.out;
        for (size_t i = 1; i < pct.size(); ++i)
            EXPECT_LT(pct[i - 1], pct[i]) << "line " << i;
        EXPECT_EQ(pct.back(), 100);
        EXPECT_LE(pct.size(), 101u);
    }
}

}  // namespace
