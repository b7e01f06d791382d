// parcelkit: the package -pack writes, round trips, 64-bit layouts and
// refusal of bad packages and package directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "packing/parcelkit_core.h"
#include "packers_fixture.h"

using namespace pktest;
using packers::STRUCT_PK_ITEM;
using packers::STRUCT_ZTIMAGE_ITEM;

namespace {

// Runs the parcelkit program on small package directories made in temporary folders and checks its
// exit status, its exact output and the bytes it writes. make_package_dir builds the input tree,
// packed turns it into a package, and item_at reads entries of the item table back out of those
// bytes. Round trips unpack a package and pack the result again, while the refusal tests damage a
// good package or write a bad list and expect one message. The test for sizes beyond 4 GiB calls
// the layout and table functions directly, because only the header and table have to exist in
// memory.
const std::string kParameter =
    "FIRMWARE_VER:8.1\r\n"
    "CMDLINE:console=ttyS0 mtdparts=zt29xxnand:0x00002000@0x00002000(uboot),"
    "0x00002000@0x00004000(misc),-@0x00006000(userdata:grow)\r\n";

struct Item {
    std::string name, path;
    size_t size;  // of the pattern written, unless the path is special
};

// Writes a package directory: package-file listing the items, parameter.txt,
// and a pattern file for every other item.
void make_package_dir(const std::string& dir, const std::vector<Item>& items,
                      bool list_itself = true)
{
    fs::create_directories(dir + "/Image");
    std::string list = "# package list\n\n";
    // Without this line the package does not carry its own list, which is the input the test for a
    // newly written list needs.
    if (list_itself)
        list += "package-file\tpackage-file\n";
    // The seed grows with each pattern file, so items hold different data and a mix-up between two
    // of them would show in the comparisons.
    uint32_t seed = 10;
    for (const auto& it : items) {
        // unlist searches a packed list for exactly these two spaces, the path and the newline, so
        // this format and that search string have to change together.
        list += it.name + "  " + it.path + "\n";
        // Paths may go deeper than Image/, as in Image/x/extra0.img, so the parent of each file is
        // made here.
        fs::create_directories(fs::path(dir + "/" + it.path).parent_path());
        // The item's name decides this, not its path: {"parameter", "p.txt", 0} also gets the
        // fixed text. Its size is ignored and no seed is used up.
        if (it.name == "parameter")
            write_file(dir + "/" + it.path, kParameter);
        else
            write_file(dir + "/" + it.path, pattern(it.size, seed++));
    }
    write_file(dir + "/package-file", list);
}

// The order here is the order in the package, after package-file, so parameter has table index 2.
// The sizes include edge cases: misc is exactly one 2048-byte block and needs no padding after it,
// and rootfs is empty.
const std::vector<Item> kItems = {
    {"bootloader", "Image/loader.bin", 3000}, {"parameter", "parameter.txt", 0},
    {"uboot", "Image/uboot.img", 100},        {"misc", "Image/misc.img", 2048},
    {"userdata", "Image/userdata.img", 10},   {"rootfs", "Image/rootfs.img", 0},
};

// The table starts at byte 140 and an entry takes 112 bytes, so entry 2 is at 140 + 224 = 364. An
// entry outside the bytes is reported with EXPECT, because ASSERT can only be used in functions
// that return void.
STRUCT_ZTIMAGE_ITEM item_at(const Bytes& pkg, size_t i)
{
    STRUCT_ZTIMAGE_ITEM r{};
    EXPECT_TRUE(read_record(pkg.data(), pkg.size(), 140 + 112 * i, &r));
    return r;
}

// Expects the input in a folder named d and leaves pkg.img in dir, where callers unpack or replace
// it later. A failed pack marks the test as failed but does not stop it.
Bytes packed(const ScopedTempDir& dir)
{
    auto r = run_in(dir.path(), "parcelkit", {"-pack", "d", "pkg.img"});
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(dir / "pkg.img");
}

}  // namespace

TEST(ParcelkitPack, WritesHeaderItemTableAndAlignedData)
{
    ScopedTempDir dir;
    make_package_dir(dir / "d", kItems);
    auto r = run_in(dir.path(), "parcelkit", {"-pack", "d", "pkg.img"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "parcelkit: packed 7 items into pkg.img\n");
    Bytes pkg = read_file(dir / "pkg.img");

    EXPECT_EQ(0, std::memcmp(pkg.data(), "ZTAF", 4));
    // The package length is split into a low word at 4 and a high word at 8, which stays 0 below 4
    // GiB.
    EXPECT_EQ(get_le32(&pkg[4]), pkg.size());
    EXPECT_EQ(get_le32(&pkg[8]), 0u);
    EXPECT_EQ(Bytes(pkg.begin() + 12, pkg.begin() + 136), Bytes(124, 0));  // no "Uf"
    EXPECT_EQ(get_le32(&pkg[136]), 7u);
    EXPECT_EQ(pkg.size() % 2048, 0u);

    struct Want {
        const char* name;
        const char* path;
        // Both values come from mtdparts, written there as size@offset: misc is
        // 0x00002000@0x00004000, so flash is 0x4000 and part is 0x2000. The parameter item has no
        // entry there, yet it is expected at 0 with 0x2000, which reaches to the start of uboot.
        // Items without a partition get 0xFFFFFFFF and 0.
        uint32_t flash, part;
    } want[] = {
        {"package-file", "package-file", 0xFFFFFFFF, 0},
        {"bootloader", "Image/loader.bin", 0xFFFFFFFF, 0},
        {"parameter", "parameter.txt", 0, 0x2000},
        {"uboot", "Image/uboot.img", 0x2000, 0x2000},
        {"misc", "Image/misc.img", 0x4000, 0x2000},
        {"userdata", "Image/userdata.img", 0x6000, 0xFFFFFFFF},  // "userdata:grow", size "-"
        {"rootfs", "Image/rootfs.img", 0xFFFFFFFF, 0},           // not in mtdparts
    };
    // end is the first byte after what has been checked so far. It starts behind the table at 140
    // + 784 = 924, so the first item is expected at 2048; after that each item's end gives the
    // next item's offset.
    uint64_t end = 140 + 112 * 7;
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(want[i].name);
        STRUCT_ZTIMAGE_ITEM it = item_at(pkg, i);
        // The zero-filled arrays have the full field widths, so the comparisons also require zeros
        // in the table after the name and the path.
        char name[32] = {}, file[50] = {};
        std::strcpy(name, want[i].name);
        std::strcpy(file, want[i].path);
        EXPECT_EQ(0, std::memcmp(it.szName, name, 32));
        EXPECT_EQ(0, std::memcmp(it.szFile, file, 50));
        EXPECT_EQ(it.ucOffsetMark, 0);
        EXPECT_EQ(uint32_t{it.uiOffsetHigh}, 0u);
        EXPECT_EQ(it.ucSizeMark, 0);
        EXPECT_EQ(uint32_t{it.uiSizeHigh}, 0u);
        EXPECT_EQ(uint32_t{it.uiFlashOffset}, want[i].flash);
        EXPECT_EQ(uint32_t{it.uiPartSize}, want[i].part);
        EXPECT_EQ(uint32_t{it.uiReserved}, 0u);
        EXPECT_EQ(uint32_t{it.uiOffset}, (end + 2047) / 2048 * 2048);
        // The gap between the previous end and this item's offset has to be filled with zeros.
        EXPECT_EQ(Bytes(pkg.begin() + end, pkg.begin() + it.uiOffset), Bytes(it.uiOffset - end, 0));

        Bytes data(pkg.begin() + it.uiOffset, pkg.begin() + it.uiOffset + it.uiSize);
        // The parameter item is stored wrapped: "PARM", the text length as a little-endian word,
        // the text, then a CRC-32. That makes it 12 bytes longer than the file in d.
        if (i == 2) {
            Bytes wrapped = bytes_of("PARM");
            wrapped.resize(8);
            put_le32(&wrapped[4], static_cast<uint32_t>(kParameter.size()));
            wrapped.insert(wrapped.end(), kParameter.begin(), kParameter.end());
            wrapped.resize(wrapped.size() + 4);
            // The CRC covers the text alone, not the tag or the length word before it.
            put_le32(&wrapped[wrapped.size() - 4],
                     crc32(reinterpret_cast<const uint8_t*>(kParameter.data()),
                           static_cast<uint32_t>(kParameter.size())));
            EXPECT_EQ(data, wrapped);
        } else {
            EXPECT_EQ(data, read_file(dir / ("d/" + std::string(want[i].path))));
        }
        end = it.uiOffset + it.uiSize;
    }
    // The file is also padded with zeros to a full 2048-byte block after the last item.
    EXPECT_EQ(pkg.size(), (end + 2047) / 2048 * 2048);
    EXPECT_EQ(Bytes(pkg.begin() + end, pkg.end()), Bytes(pkg.size() - end, 0));
}

TEST(ParcelkitRoundTrip, ManyItemsUseTheExtensionAndComeBackUnchanged)
{
    ScopedTempDir dir;
    std::vector<Item> items = kItems;
    for (int i = 0; i < 14; ++i)
        items.push_back({"extra" + std::to_string(i), "Image/x/extra" + std::to_string(i) + ".img",
                         static_cast<size_t>(i * 300)});
    make_package_dir(dir / "d", items);
    Bytes pkg = packed(dir);
    // There are 21 items: package-file, the six of kItems and 14 extras. The count at 136 stops at
    // 16, and the other 21 - 16 = 5 are counted at 130 behind the "Uf" mark.
    EXPECT_EQ(0, std::memcmp(&pkg[128], "Uf", 2));
    EXPECT_EQ(get_le16(&pkg[130]), 21 - 16);
    EXPECT_EQ(get_le32(&pkg[136]), 16u);

    auto r = run_in(dir.path(), "parcelkit", {"-unpack", "pkg.img", "u"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "parcelkit: unpacked 21 items into u\n");
    EXPECT_EQ(read_text(dir / "u/package-file"), read_text(dir / "d/package-file"));
    for (const auto& it : items) {
        SCOPED_TRACE(it.path);
        EXPECT_EQ(read_file(dir / ("u/" + it.path)), read_file(dir / ("d/" + it.path)));
    }
    // Equal bytes after a second pack show that nothing was lost on the way: the list came back
    // with its comment line and order, and the parameter text came back without its wrapping.
    r = run_in(dir.path(), "parcelkit", {"-pack", "u", "pkg2.img"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "pkg2.img"), pkg);
}

TEST(ParcelkitUnpack, PackageWithoutItsListGetsOneWritten)
{
    ScopedTempDir dir;
    make_package_dir(dir / "d", {{"boot", "Image/boot.img", 5}, {"parameter", "p.txt", 0}}, false);
    packed(dir);
    auto r = run_in(dir.path(), "parcelkit", {"-unpack", "pkg.img", "u"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The list is built from the item table, so it has tabs between the fields and lacks the
    // comment line of d/package-file, which was never stored in the package.
    EXPECT_EQ(read_text(dir / "u/package-file"), "boot\tImage/boot.img\nparameter\tp.txt\n");
    EXPECT_EQ(read_text(dir / "u/p.txt"), kParameter);
}

// Turns the list's line for `path` inside a packed package into a comment
// (same length), so the stored list no longer names that item.
void unlist(Bytes& pkg, const std::string& path)
{
    // In the item table a path is followed by a zero byte, not a newline, so this string matches
    // in the stored list and not in the table.
    const std::string line = "  " + path + "\n";
    auto at = std::search(pkg.begin(), pkg.end(), line.begin(), line.end());
    ASSERT_NE(at, pkg.end());
    auto start = at;
    // Goes back to the start of the line, so that "uboot  Image/uboot.img" becomes "#boot
    // Image/uboot.img". The length is unchanged, so the offsets and sizes in the table still hold.
    while (start != pkg.begin() && *(start - 1) != '\n')
        --start;
    *start = '#';
}

TEST(ParcelkitRoundTrip, ItemsTheStoredListLeavesOutAreKept)
{
    struct Case {
        const char* name;
        std::vector<std::string> unlisted;
        // Added items follow the package's table order, not the order in unlisted: the second case
        // names uboot first, yet parameter is added before it.
        std::vector<std::string> order;  // item names after -unpack and -pack
    } cases[] = {
        {"the last item", {"Image/rootfs.img"},
         {"package-file", "bootloader", "parameter", "uboot", "misc", "rootfs"}},
        // Added at the end of the list, so they move there.
        {"two in the middle", {"Image/uboot.img", "parameter.txt"},
         {"package-file", "bootloader", "misc", "rootfs", "parameter", "uboot"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        make_package_dir(dir / "d", {{"bootloader", "Image/loader.bin", 3000},
                                     {"parameter", "parameter.txt", 0},
                                     {"uboot", "Image/uboot.img", 100},
                                     {"misc", "Image/misc.img", 2048},
                                     {"rootfs", "Image/rootfs.img", 5000}});
        Bytes pkg = packed(dir);
        for (const auto& path : c.unlisted)
            unlist(pkg, path);
        write_file(dir / "pkg.img", pkg);

        auto r = run_in(dir.path(), "parcelkit", {"-unpack", "pkg.img", "u"});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string list = read_text(dir / "u/package-file");
        std::string said;
        // The messages are expected in table order, so the outer loop has to go over the items.
        // With the loops swapped, the second case would expect uboot's message before parameter's.
        for (size_t i = 0; i < 6; ++i) {
            STRUCT_ZTIMAGE_ITEM it = item_at(pkg, i);
            for (const auto& path : c.unlisted)
                if (path == it.szFile) {
                    said += std::string("parcelkit: package-file does not list item ") + it.szName + " (" +
                            path + "); added at its end\n";
                    // Added lines have a tab between name and path, while the lines from
                    // make_package_dir have two spaces, so the line that was commented out cannot
                    // satisfy this search.
                    EXPECT_NE(list.find(std::string(it.szName) + "\t" + path + "\n"), std::string::npos) << list;
                }
        }
        EXPECT_EQ(r.out, said + "parcelkit: unpacked 6 items into u\n");

        r = run_in(dir.path(), "parcelkit", {"-pack", "u", "pkg2.img"});
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes again = read_file(dir / "pkg2.img");
        ASSERT_EQ(get_le32(&again[136]), 6u);
        for (size_t i = 0; i < 6; ++i) {
            STRUCT_ZTIMAGE_ITEM a = item_at(again, i);
            EXPECT_EQ(std::string(a.szName), c.order[i]);
            // Every item but the completed list holds the bytes it held.
            for (size_t j = 0; j < 6; ++j) {
                STRUCT_ZTIMAGE_ITEM b = item_at(pkg, j);
                // Items are paired by name because their positions may have changed. The list
                // itself is skipped, since its text has grown by the added lines.
                if (std::string(b.szName) != a.szName || c.order[i] == "package-file")
                    continue;
                // The sizes must agree before the memcmp, which reads that many bytes from both
                // packages.
                ASSERT_EQ(a.uiSize, b.uiSize);
                EXPECT_EQ(0, std::memcmp(&again[a.uiOffset], &pkg[b.uiOffset], a.uiSize)) << a.szName;
            }
        }
    }
}

TEST(ParcelkitLayout, SizesBeyond4GiBUseTheHighWords)
{
    // The offsets start as 0 and pk_layout fills them in, together with the header and table bytes
    // and the total length.
    std::vector<STRUCT_PK_ITEM> items(3);
    items[0] = {"system", "Image/system.img", 0, (5ull << 30) + 7, 0x8000, 0x1000000};
    items[1] = {"vendor", "Image/vendor.img", 0, 1, packers::PK_NOT_FLASHED, 0};
    items[2] = {"oem", "Image/oem.img", 0, 3ull << 30, 0x10, 0x20};
    Bytes head;
    uint64_t length = 0;
    std::string err;
    ASSERT_TRUE(packers::pk_layout(items, head, length, err)) << err;
    // head holds only the header and three table entries, 476 bytes; no item data is made.
    ASSERT_EQ(head.size(), 140u + 3 * 112);
    EXPECT_EQ(items[0].ullOffset, 2048u);
    // 5 GiB + 2055 rounds up to 5 GiB + 4096, which is 0x140001000. This is the first offset that
    // no longer fits in 32 bits.
    EXPECT_EQ(items[1].ullOffset, (2048 + (5ull << 30) + 7 + 2047) / 2048 * 2048);
    EXPECT_EQ(items[2].ullOffset, items[1].ullOffset + 2048);
    EXPECT_EQ(length, items[2].ullOffset + (3ull << 30));
    EXPECT_EQ(get_le32(&head[4]), static_cast<uint32_t>(length));
    // The total is 8 GiB + 6144 = 0x200001800, so the high word is 2 and the low word is 0x1800.
    EXPECT_EQ(get_le32(&head[8]), static_cast<uint32_t>(length >> 32));

    STRUCT_ZTIMAGE_ITEM r0 = item_at(head, 0), r1 = item_at(head, 1);
    EXPECT_EQ(r0.ucOffsetMark, 0);
    // The mark 'H' says that the high word is in use. The size 5 GiB + 7 is 0x140000007, split
    // into 1 and 0x40000007, while the offset 2048 needs no mark. The vendor item is the reverse:
    // a marked offset and a plain size.
    EXPECT_EQ(r0.ucSizeMark, 'H');
    EXPECT_EQ(uint32_t{r0.uiSizeHigh}, 1u);
    EXPECT_EQ(uint32_t{r0.uiSize}, (1u << 30) + 7);
    EXPECT_EQ(r1.ucOffsetMark, 'H');
    EXPECT_EQ(uint32_t{r1.uiOffsetHigh}, 1u);
    EXPECT_EQ(uint32_t{r1.uiOffset}, static_cast<uint32_t>(items[1].ullOffset));
    EXPECT_EQ(r1.ucSizeMark, 0);

    // The reader takes the same values back from a package of that length.
    CSparseSource src(head, length);
    std::vector<STRUCT_PK_ITEM> back;
    uint64_t back_length = 0;
    ASSERT_TRUE(packers::pk_read_table(src, back, back_length, err)) << err;
    EXPECT_EQ(back_length, length);
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].sName, items[i].sName);
        EXPECT_EQ(back[i].sPath, items[i].sPath);
        EXPECT_EQ(back[i].ullOffset, items[i].ullOffset);
        EXPECT_EQ(back[i].ullSize, items[i].ullSize);
        EXPECT_EQ(back[i].uiFlashOffset, items[i].uiFlashOffset);
        EXPECT_EQ(back[i].uiPartSize, items[i].uiPartSize);
    }
    // One byte short of its length, the package is truncated.
    CSparseSource short_src(head, length - 1);
    EXPECT_FALSE(packers::pk_read_table(short_src, back, back_length, err));
}

TEST(ParcelkitUnpack, RefusesBadPackages)
{
    ScopedTempDir base;
    make_package_dir(base / "d", {{"parameter", "parameter.txt", 0}, {"boot", "Image/boot.img", 3000}});
    const Bytes good = packed(base);
    // Items: 0 package-file, 1 parameter, 2 boot.
    auto field = [](Bytes p, size_t item, size_t off, const void* data, size_t n) {
        // off counts from the start of the entry: the path is at 32, after the name, and the
        // offset mark at 82, after the 50 path bytes. New paths are copied with their terminating
        // zero, except in the unterminated case, so what remains of the old path behind it does
        // not count.
        std::memcpy(&p[140 + 112 * item + off], data, n);
        return p;
    };
    // The package is passed by value in both helpers, so each case damages its own copy and good
    // stays intact.
    auto set32 = [](Bytes p, size_t pos, uint32_t v) { put_le32(&p[pos], v); return p; };
    // The stored text begins 8 bytes after this offset. The CRC case flips a bit at + 10, inside
    // the text, so the tag and length still pass and the CRC check is what fails.
    const uint32_t param_off = item_at(good, 1).uiOffset;
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    } cases[] = {
        {"wrong tag", [&] { Bytes p = good; p[3] = 'X'; return p; }(), "not a firmware package (wrong tag)"},
        {"truncated", Bytes(good.begin(), good.end() - 1),
         "truncated package (length " + std::to_string(good.size()) + ", file " +
             std::to_string(good.size() - 1) + " bytes)"},
        {"header cut", Bytes(good.begin(), good.begin() + 100), "truncated package"},
        {"three bytes", Bytes(good.begin(), good.begin() + 3), "file too short for a package"},
        {"recorded path /etc/x", field(good, 2, 32, "/etc/x", 7), "item 2: unsafe recorded path \"/etc/x\""},
        {"recorded path ../x", field(good, 2, 32, "../x", 5), "item 2: unsafe recorded path \"../x\""},
        {"unterminated path", field(good, 2, 32, std::string(50, 'a').data(), 50),
         "item 2: recorded path not terminated"},
        {"item outside", set32(good, 140 + 112 * 2 + 108, 0x7FFFFFFF), "item 2: \"boot\" outside the package"},
        {"high offset", field(good, 2, 82, "H\x01\0\0\0", 5), "item 2: \"boot\" outside the package"},
        {"table outside", set32(good, 136, 1000), "item table outside the package"},
        {"extension outside", [&] { Bytes p = good; std::memcpy(&p[128], "Uf\xff\xff", 4); return p; }(),
         "item table outside the package"},
        {"parameter CRC", [&] { Bytes p = good; p[param_off + 10] ^= 1; return p; }(), "parameter item: bad CRC"},
        {"parameter not wrapped", [&] { Bytes p = good; p[param_off] = 'X'; return p; }(),
         "parameter item is not wrapped (no \"PARM\")"},
        {"parameter length", set32(good, param_off + 4, 0xFFFFFFF0),
         "parameter item: text length outside the item"},
        {"same path, other data", field(good, 2, 32, "parameter.txt\0", 14),
         "two items with different data recorded as \"parameter.txt\""},
        {"file and directory", field(good, 1, 32, "Image\0", 6),
         "recorded path \"Image\" is both a file and a directory"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        write_file(dir / "bad.img", tc.file);
        auto r = run_in(dir.path(), "parcelkit", {"-unpack", "bad.img", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "parcelkit: bad.img: " + tc.message + "\n");
        // A refused package leaves no output folder, not even an empty one.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(ParcelkitPack, RefusesBadPackageDirectories)
{
    struct Case {
        const char* what;
        std::string list;  // package-file text
        std::string message;
    } cases[] = {
        {"long name", std::string(32, 'n') + " Image/a.img\n",
         "d/package-file: line 1: bad item name \"" + std::string(32, 'n') + "\" (at most 31 characters)"},
        {"long path", "boot Image/" + std::string(44, 'p') + "\n",
         "d/package-file: line 1: path \"Image/" + std::string(44, 'p') + "\" longer than 49 characters"},
        {"path ../x", "# comment\nboot ../x\n", "d/package-file: line 2: unsafe path \"../x\""},
        {"absolute path", "boot /etc/passwd\n", "d/package-file: line 1: unsafe path \"/etc/passwd\""},
        {"name only", "boot\n", "d/package-file: line 1: expected an item name and a path"},
        {"three fields", "boot Image/a.img x\n", "d/package-file: line 1: expected an item name and a path"},
        {"no items", "# nothing\n\n", "d/package-file: no items"},
        {"missing file", "boot Image/none.img\n",
         "d/Image/none.img: cannot open: No such file or directory"},
        {"directory", "boot Image\n", "d/Image: not a regular file"},
        {"long partition name", "parameter long.txt\n",
         "d/long.txt: partition name in mtdparts longer than 29 characters"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        fs::create_directories(dir / "d/Image");
        write_file(dir / "d/Image/a.img", std::string("a"));
        write_file(dir / "d/long.txt",
                   "mtdparts=x:0x10@0x10(" + std::string(30, 'q') + ")\n");
        write_file(dir / "d/package-file", tc.list);
        // An older package stands at the output name, so the test can see that a failed pack does
        // not replace or empty it.
        write_file(dir / "pkg.img", std::string("old"));
        auto r = run_in(dir.path(), "parcelkit", {"-pack", "d", "pkg.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "parcelkit: " + tc.message + "\n");
        EXPECT_EQ(read_text(dir / "pkg.img"), "old");
        // The two entries are d and the old pkg.img, so no temporary file remains after the
        // failure.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
    }
    struct Usage {
        std::vector<std::string> args;
        int status;
    } usages[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{}, 1}, {{"-pack", "d"}, 1}, {{"-repack", "a", "b"}, 1}};
    for (const auto& u : usages) {
        auto r = run_in("", "parcelkit", u.args);
        EXPECT_EQ(r.status, u.status);
        // rfind with position 0 tests for a prefix. The usage text appears both when asked for and
        // after wrong arguments; only the exit status tells them apart.
        EXPECT_EQ(r.out.rfind("usage: parcelkit -pack DIR PACKAGE\n", 0), 0u) << r.out;
    }
}
