// The walk of a firmware package's header and item table that parcelkit,
// ingot and fwinfo share: the order of its checks, a strict reader stopping
// at the first problem, and a tolerant one seeing every problem and item.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/formats/ZTFirmware.h"
#include "support/fixtures.h"

namespace {

using testfix::Bytes;

// Every problem and item of one walk, as text ("outside 2", "item 2 out").
struct Walk {
    bool walked = false;
    std::vector<std::string> seen;
};

Walk walk(const Bytes& pkg, bool strict)
{
    static const char* names[] = {"short", "tag", "header", "length", "count", "table", "cut", "outside"};
    Walk w;
    STRUCT_PACKAGE_TABLE table;
    w.walked = package_walk(
        pkg.size(),
        [&](uint64_t off, void* buf, size_t n) {
            if (!in_bounds(pkg.size(), off, n))
                return false;
            std::memcpy(buf, pkg.data() + off, n);
            return true;
        },
        table,
        [&](const STRUCT_PACKAGE_STEP& s) {
            w.seen.push_back("item " + std::to_string(s.index) + (s.inside ? " in" : " out"));
            return true;
        },
        [&](ENUM_PACKAGE_PROBLEM what, uint64_t index) {
            w.seen.push_back(std::string(names[what]) + " " + std::to_string(index));
            return strict;
        });
    return w;
}

bool is_problem(const std::string& s)
{
    return s.compare(0, 5, "item ") != 0;
}

TEST(PackageWalk, StrictStopsAtTheFirstProblemTolerantSeesThemAll)
{
    // Items 0, 1, 2 at 2048, 4096, 6144; the package is 8192 bytes.
    const Bytes good = testfix::make_package({{"parameter", Bytes(100, 1), 0, 0x2000},
                                              {"boot", Bytes(2000, 2), 0x2000, 0x800},
                                              {"rootfs", Bytes(10, 3), 0x2800, 0xFFFFFFFF}});
    const size_t rec = sizeof(STRUCT_PACKAGE_HEAD), item = sizeof(STRUCT_ZTIMAGE_ITEM);
    auto with = [&](std::initializer_list<std::pair<size_t, uint32_t>> fields, size_t size = 0) {
        Bytes b = good;
        for (auto [off, v] : fields)
            put_le32(b.data() + off, v);
        if (size)
            b.resize(size);
        return b;
    };
    const size_t count = offsetof(STRUCT_PACKAGE_HEAD, uiItemCount);
    const size_t ext = offsetof(STRUCT_PACKAGE_HEAD, szExtMark);
    const size_t dataSize = offsetof(STRUCT_ZTIMAGE_ITEM, uiSize);
    const size_t dataOffset = offsetof(STRUCT_ZTIMAGE_ITEM, uiOffset);
    const std::vector<std::string> allIn = {"item 0 in", "item 1 in", "item 2 in"};
    struct Case {
        const char* name;
        Bytes pkg;
        std::vector<std::string> tolerant;  // what a reader that goes on sees
    } cases[] = {
        {"whole", good, allIn},
        {"shorter than the tag", with({}, 3), {"short 0"}},
        // The tag's problem does not end the walk for a reader that goes on.
        {"wrong tag", with({{0, 0x46415458}}), {"tag 0", "item 0 in", "item 1 in", "item 2 in"}},
        {"ends inside the header", with({}, 139), {"header 0"}},
        // Cut after item 1's data: the package is the bytes there are.
        {"cut short", with({}, 6144), {"length 0", "item 0 in", "item 1 in", "outside 2", "item 2 out"}},
        // The length in the header is the package: the table must lie in it.
        {"table past the length", with({{4, 400}}), {"table 0"}},
        {"table past the end", with({{count, 1000}}), {"table 0"}},
        // Signed: -1, though the extension's 5 would make it 4 records.
        {"negative count", with({{count, 0xFFFFFFFFu}, {ext, 0x00056655}}), {"count 0"}},
        {"extension past the end", with({{ext, 0xFFFF6655}}), {"table 0"}},
        {"two items outside",
         with({{rec + dataSize, 0x7FFFFFFF}, {rec + 2 * item + dataOffset, 8192}}),
         {"outside 0", "item 0 out", "item 1 in", "outside 2", "item 2 out"}},
        // Empty data right at the end are inside.
        {"empty item at the end", with({{rec + 2 * item + dataOffset, 8192}, {rec + 2 * item + dataSize, 0}}), allIn},
        {"high offset",
         [&] {
             Bytes b = good;
             b[rec + item + offsetof(STRUCT_ZTIMAGE_ITEM, ucOffsetMark)] = 'H';
             put_le32(b.data() + rec + item + offsetof(STRUCT_ZTIMAGE_ITEM, uiOffsetHigh), 1);
             return b;
         }(),
         {"item 0 in", "outside 1", "item 1 out", "item 2 in"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk tolerant = walk(c.pkg, false), strict = walk(c.pkg, true);
        EXPECT_EQ(tolerant.seen, c.tolerant);
        // Both take the same packages as valid; the strict walk is the
        // tolerant one up to its first problem.
        auto first = std::find_if(c.tolerant.begin(), c.tolerant.end(), is_problem);
        const bool valid = first == c.tolerant.end();
        EXPECT_EQ(strict.walked, valid);
        EXPECT_EQ(strict.seen, std::vector<std::string>(c.tolerant.begin(), valid ? first : first + 1));
    }
}

TEST(PackageWalk, CountsTheExtensionAndReportsTheTable)
{
    // 16 records in the count, 3 through "Uf".
    std::vector<testfix::Item> items;
    for (int i = 0; i < 19; ++i)
        items.push_back({"p" + std::to_string(i), Bytes(10, static_cast<uint8_t>(i)), 0xFFFFFFFF, 0});
    const Bytes pkg = testfix::make_package(items);
    STRUCT_PACKAGE_TABLE table;
    std::vector<uint64_t> offsets;
    const bool walked = package_walk(
        pkg.size(),
        [&](uint64_t off, void* buf, size_t n) {
            std::memcpy(buf, pkg.data() + off, n);
            return true;
        },
        table,
        [&](const STRUCT_PACKAGE_STEP& s) {
            offsets.push_back(s.offset);
            return s.size == 10 && item_name(s.item) == "p" + std::to_string(s.index);
        },
        [](ENUM_PACKAGE_PROBLEM, uint64_t) { return true; });
    EXPECT_TRUE(walked);
    EXPECT_EQ(table.count, 19u);
    EXPECT_EQ(table.length, pkg.size());
    EXPECT_EQ(table.extent, pkg.size());
    ASSERT_EQ(offsets.size(), 19u);
    EXPECT_EQ(offsets.front(), 4096u);  // the table (2268 bytes) rounded up to 2048
    EXPECT_EQ(offsets.back(), 4096u + 18 * 2048);
}

}  // namespace
