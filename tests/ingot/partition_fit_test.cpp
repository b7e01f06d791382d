// Items that do not fit their partition: a raw image longer than the
// partition, a sparse image that expands beyond it, a parameter too large for
// four copies. Each is refused with "partition size is too small" and the
// item's error line; an item that fills its partition exactly is written.
#include "tests/ingot/ingot_test_util.h"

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
