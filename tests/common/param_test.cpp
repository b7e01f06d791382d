/*
 * Runs tables of short texts through the parsers for a parameter file: the partition list, the
 * unique ids, the GPT flag and the marks in partition names. The list parsers empty and refill a
 * vector passed in by the caller, and parts_of and guids_of turn it into plain structs that can be
 * compared and printed as a whole. A name that is too long makes the whole parse fail, with a flag
 * to tell this from an absent list. The final test chains parsing, conversion to extents and the
 * check for faults in the layout.
 */
#include "common/param.h"

#include <gtest/gtest.h>

#include <string>

#include "support/testutil.h"

namespace {

// Holds copies of an item's fields so that whole lists compare with one EXPECT_EQ; the PrintTo
// overload below makes a mismatch readable.
struct Part {
    std::string name;
    uint32_t offset;
    uint32_t size;
    bool operator==(const Part&) const = default;
};

std::vector<Part> parts_of(const PARAM_ITEM_VECTOR& items)
{
    std::vector<Part> out;
    for (const auto& it : items)
        out.push_back({it.szItemName, it.uiItemOffset, it.uiItemSize});
    return out;
}

void PrintTo(const Part& p, std::ostream* os)
{
    *os << p.name << "@" << std::hex << p.offset << "+" << p.size;
}

// The size given to an entry with "-", meaning the rest of the device. A written size of
// 0xFFFFFFFF parses to the same value, so the two cannot be told apart afterwards.
constexpr uint32_t kGrow = 0xFFFFFFFFu;

TEST(ParamEntry, Grammar)
{
    // An entry reads size@offset(name), with both numbers in hex after a lower-case "0x". A number
    // ends at the first character that is no hex digit, so "0x1g" is 1, while a value over 32 bits
    // is refused rather than cut. Only spaces are trimmed from the name, and text after ")" is
    // ignored.
    struct Case {
        const char* entry;
        bool ok;
        const char* name;
        uint32_t offset;
        uint32_t size;
    } cases[] = {
        {"0x00002000@0x00004000(boot)", true, "boot", 0x4000, 0x2000},
        {"-@0x0001A000(userdata:grow)", true, "userdata:grow", 0x1A000, kGrow},
        {"x-y@0x0(a)", true, "a", 0, kGrow},                      // any "-" in the size
        {"  0x10 @  0x20 (  name  ) tail", true, "name", 0x20, 0x10},
        {"0x10@0x20(\tname)", true, "\tname", 0x20, 0x10},         // tabs stay
        {"0x1g@0xAbc(a)", true, "a", 0xABC, 1},                    // digits end at 'g'
        {"0xFFFFFFFF@0x0()", true, "", 0, 0xFFFFFFFF},
        {"8192@0x20(a)", false, "", 0, 0},                         // decimal size
        {"0x10@32(a)", false, "", 0, 0},                           // decimal offset
        {"0X10@0x20(a)", false, "", 0, 0},                         // upper-case X
        {"0x10@-(a)", false, "", 0, 0},                            // "-" offset
        {"0x@0x20(a)", false, "", 0, 0},                           // no digits
        {"0x100000000@0x0(a)", false, "", 0, 0},                   // over 32 bits
        {"0x10@0x1000000000(a)", false, "", 0, 0},
        {"0x10@0x20", false, "", 0, 0},                            // no "("
        {"0x10@0x20(a", false, "", 0, 0},                          // no ")"
        {"0x10(a)", false, "", 0, 0},                              // no "@"
        {"(a)@0x10", false, "", 0, 0},                             // "(" before "@"
        {"", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Values that no row expects, so that an output left unwritten is noticed.
        std::string name = "unset";
        uint32_t offset = 7, size = 7;
        ASSERT_EQ(ParsePartitionInfo(c.entry, name, offset, size), c.ok);
        if (c.ok) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(size, c.size);
        } else {
            // On failure the name and offset keep their old values. Nothing is checked for the
            // size, so callers should not count on it.
            EXPECT_EQ(name, "unset");
            EXPECT_EQ(offset, 7u);
        }
    }
}

TEST(ParamList, Lines)
{
    // The text between "mtdparts=" and the colon is skipped; the entries start after the colon.
    const std::string kList =
        "mtdparts=dev:0x00002000@0x00002000(uboot),0x00002000@0x00004000(misc),"
        "-@0x00006000(userdata:grow)";
    const std::vector<Part> kThree = {
        {"uboot", 0x2000, 0x2000}, {"misc", 0x4000, 0x2000}, {"userdata:grow", 0x6000, kGrow}};
    struct Case {
        const char* name;
        std::string text;
        bool seen;
        std::vector<Part> parts;
    } cases[] = {
        {"plain list", "FIRMWARE_VER:8.1\nCMDLINE:console=ttyS2 " + kList + "\n", true, kThree},
        {"CRLF and commented line", "#" + kList + "\r\n", true, kThree},
        {"malformed entries are skipped",
         "mtdparts=d:8192@0x10(dec),0x1@0x2(a),0X1@0x2(upper),,0x3@0x4(b),", true,
         {{"a", 2, 1}, {"b", 4, 3}}},
        {"text after the list ends in the last entry", "mtdparts=d:0x1@0x2(a) rootwait,0x1@0x3(b) ro", true,
         {{"a", 2, 1}, {"b", 3, 1}}},
        {"no colon after mtdparts", "mtdparts=0x1@0x2(a)\n", true, {}},
        {"a later line with the colon is used", "mtdparts\nmtdparts=d:0x1@0x2(a)\n", true, {{"a", 2, 1}}},
        {"colon before mtdparts does not count", "x:mtdparts\n", true, {}},
        {"only the first list line", "mtdparts=d:0x1@0x2(a)\nmtdparts=d:0x1@0x3(b)\n", true, {{"a", 2, 1}}},
        {"case-sensitive marker", "MTDPARTS=d:0x1@0x2(a)\n", false, {}},
        {"no mtdparts", "uuid:a=0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d\n", false, {}},
        {"empty text", "", false, {}},
        {"29-character name fits", "mtdparts=d:0x1@0x2(" + std::string(29, 'n') + ")", true,
         {{std::string(29, 'n'), 2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three old items and the flag set to true show that a call resets both outputs, even
        // when it finds no list.
        PARAM_ITEM_VECTOR items(3);  // filled before: must be emptied
        bool tooLong = true;
        // The result says that a line with the marker was seen, not that any entry was usable:
        // "mtdparts=0x1@0x2(a)" has no colon, so it gives true and an empty list. A leading "#"
        // does not hide the line either.
        EXPECT_EQ(parse_parameter(c.text, items, &tooLong), c.seen);
        EXPECT_EQ(parts_of(items), c.parts);
        EXPECT_FALSE(tooLong);
    }
}

TEST(ParamList, OverlongNameIsRefusedNotCut)
{
    // 30 characters are one more than the longest name that fits.
    const std::string text = "mtdparts=d:0x1@0x2(a)," "0x1@0x3(" + std::string(30, 'n') + "),0x1@0x4(b)\n";
    PARAM_ITEM_VECTOR items;
    bool tooLong = false;
    EXPECT_FALSE(parse_parameter(text.c_str(), items, &tooLong));
    EXPECT_TRUE(tooLong);
    // The valid entry before the long one is dropped too, so a caller never works with half a
    // list.
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(parse_parameter(text, items));  // the flag is optional
}

TEST(ParamName, Marks)
{
    // Marks count only in a name with a ":", and the part before it becomes the name in lower
    // case. They are then searched for in the whole text, so "growfs:x" is marked as growing
    // although "grow" stands before the colon.
    struct Case {
        const char* in;
        const char* name;
        bool bootable, grow;
    } cases[] = {
        {"System", "System", false, false},            // no ":": case kept, no marks
        {"bootable", "bootable", false, false},        // a mark needs the ":"
        {"Boot:BOOTABLE", "boot", true, false},
        {"Userdata:grow", "userdata", false, true},
        {"growfs:x", "growfs", false, true},           // searched in the whole name
        {"a:bootable:grow", "a", true, true},
        {":grow", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const STRUCT_NAME_MARKS m = split_name_marks(c.in);
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.bootable, c.bootable);
        EXPECT_EQ(m.grow, c.grow);
    }
}

TEST(ParamList, TextEndsAtTheFirstNul)
{
    // The explicit length of 41 carries the text past the NUL after the first line. Both a list
    // and a GPT line follow it, so reading on would make either check fail.
    const std::string text("TYPE: x\n\0mtdparts=d:0x1@0x2(a)\nTYPE: GPT\n", 41);
    PARAM_ITEM_VECTOR items;
    EXPECT_FALSE(parse_parameter(text, items));
    EXPECT_FALSE(get_parameter_gptflag(text));
}

TEST(ParamGpt, Flag)
{
    // The flag needs "type" and "gpt" within one line, in any case and even inside other words.
    // Unlike in the partition list, a "#" as the very first character hides the line here.
    struct Case {
        const char* text;
        bool gpt;
    } cases[] = {
        {"TYPE: GPT\n", true},
        {"FIRMWARE_VER:1\r\ngpt type\r\n", true},   // any order, any case
        {"xtypexgptx", true},
        {"#TYPE: GPT\n", false},                   // comment
        {" #TYPE: GPT\n", true},                   // not a comment: "#" is not first
        {"TYPE\nGPT\n", false},                    // both on one line
        {"TYPE: MTD\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(get_parameter_gptflag(c.text), c.gpt);
    }
    // The cast selects the overload for C strings; a null text counts as one without the flag.
    EXPECT_FALSE(get_parameter_gptflag(static_cast<const char*>(nullptr)));
}

struct Guid {
    std::string name;
    std::string value;
    bool operator==(const Guid&) const = default;
};

std::vector<Guid> guids_of(const CONFIG_ITEM_VECTOR& items)
{
    std::vector<Guid> out;
    for (const auto& it : items)
        out.push_back({it.szItemName, it.szItemValue});
    return out;
}

void PrintTo(const Guid& g, std::ostream* os) { *os << g.name << "=" << g.value; }

TEST(ParamUuid, Lines)
{
    const std::string kG = "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d";
    // A value is taken when 32 characters remain after the dashes are removed and the outer blanks
    // trimmed. They need not be hex digits, but 31 of them make the line count for nothing.
    const std::string text =
        "uuid:rootfs=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n"
        "#uuid: boot  =  " + kG + "  \r\n"               // comments do not count here
        "uuid:short=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4\n"  // 31 characters
        "uuid:\n"
        "uuid:noequals" + kG + "\n"
        "x uuid:=" + kG + "\n"                            // empty name
        "uuid:rootfs=ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZZZZZZZZZ\n"  // any characters, name twice
        "uuid:" + std::string(19, 'n') + "=" + kG + "\n";
    CONFIG_ITEM_VECTOR items(2);
    bool tooLong = true;
    EXPECT_TRUE(get_uuid_from_parameter(text, items, &tooLong));
    EXPECT_FALSE(tooLong);
    // Items keep the order of their lines, and a repeated name is stored twice instead of
    // replacing the first.
    const std::vector<Guid> expected = {
        {"rootfs", kG}, {"boot", kG}, {"", kG}, {"rootfs", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {std::string(19, 'n'), kG}};
    EXPECT_EQ(guids_of(items), expected);

    // The result is an index into the vector, so 0 is a hit and -1 means not found. With a
    // repeated name the earlier line wins, and the case of the name does not matter.
    EXPECT_EQ(find_uuid_item(items, "ROOTFS"), 0);  // first of two
    EXPECT_EQ(find_uuid_item(items, "Boot"), 1);
    EXPECT_EQ(find_uuid_item(items, ""), 2);
    // The whole name must match; a leading part of "boot" is not enough.
    EXPECT_EQ(find_uuid_item(items, "boo"), -1);
    EXPECT_EQ(find_uuid_item(items, static_cast<const char*>(nullptr)), -1);

    // A value of the wrong length leaves no usable id, so the call fails, and the items from the
    // earlier call are gone.
    EXPECT_FALSE(get_uuid_from_parameter("uuid:a=123\n", items));
    EXPECT_TRUE(items.empty());
}

TEST(ParamUuid, OverlongNameIsRefusedNotCut)
{
    // 20 characters are one too many here, fewer than a partition name may have. The good id on
    // the first line is given up as well.
    const std::string text = "uuid:a=0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d\nuuid:" + std::string(20, 'n') +
                             "=0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d\n";
    CONFIG_ITEM_VECTOR items;
    bool tooLong = false;
    EXPECT_FALSE(get_uuid_from_parameter(text, items, &tooLong));
    EXPECT_TRUE(tooLong);
    EXPECT_TRUE(items.empty());
}

TEST(ParamFile, ReadWholeFile)
{
    testutil::ScopedTempDir dir;
    // The length of 15 counts the NUL and the four characters behind it. Reading must keep them
    // all, although the parsers stop at the NUL.
    const std::string content("TYPE: GPT\n\0tail", 15);
    testutil::write_file(dir / "parameter.txt", content);
    testutil::write_file(dir / "empty.txt", std::string());

    std::string text = "old";
    ASSERT_TRUE(ReadFileToBuffer(dir / "parameter.txt", text));
    EXPECT_EQ(text, content);
    EXPECT_TRUE(get_parameter_gptflag(text));

    // An empty file is read successfully; it is the parsers that then find nothing in it.
    ASSERT_TRUE(ReadFileToBuffer(dir / "empty.txt", text));
    EXPECT_EQ(text, "");
    PARAM_ITEM_VECTOR items;
    EXPECT_FALSE(get_parameter_gptflag(text));
    EXPECT_FALSE(parse_parameter(text, items));

    for (const std::string& bad : {dir / "missing.txt", dir.path()}) {
        SCOPED_TRACE(bad);
        text = "old";
        EXPECT_FALSE(ReadFileToBuffer(bad, text));
        // A failed read clears the old text, so an empty string alone does not tell a missing file
        // from an empty one; only the return value does.
        EXPECT_EQ(text, "");
    }
}

// The one check of a GPT list that ingot and lectern share.
TEST(ParamGpt, PartitionListCheck)
{
    // Sectors 0x0 to 0x21 belong to the table, so 0x22 is the first usable one. At the other end
    // 0xFFFFFFBC + 0x22 - 1 = 0xFFFFFFDD just fits, and a size of 0x23 ends one sector too far.
    // The wrap row ends at 0xFFFF0000 + 0x20000 - 1 = 0x10000FFFF, so the end has to be computed
    // in more than 32 bits.
    struct Case {
        const char* name;
        std::string list;  // mtdparts entries
        // One fault is reported per list, even if there are more: big overlaps both mid and small,
        // but only mid is named. In an overlap the partition listed later comes first in the
        // message, whatever their start sectors are.
        std::string fault; // "" for a sound list
    } cases[] = {
        {"sound, rest of device last", "0x2000@0x2000(uboot),0x2000@0x4000(boot),-@0x6000(userdata)", ""},
        {"first usable and last usable sectors", "0x1@0x22(a),0x22@0xFFFFFFBC(z)", ""},
        {"out of order but disjoint", "0x10@0x100(b),0x10@0x40(a)", ""},
        {"neighbours overlap by one sector", "0x2000@0x2000(uboot),0x2000@0x3FFF(boot)",
         "partition boot overlaps partition uboot"},
        // The first partition covers the third; the second lies between.
        {"a large partition covers a later one", "0x1000@0x100(big),0x10@0x200(mid),0x10@0x400(small)",
         "partition mid overlaps partition big"},
        {"listed before the one it overlaps", "0x10@0x500(late),0x1000@0x100(big)",
         "partition big overlaps partition late"},
        {"rest of device before another", "-@0x1000(grow),0x10@0x8000(after)",
         "partition after overlaps partition grow"},
        {"size 0", "0x0@0x100(misc)", "partition misc has size 0: its end lies before its start"},
        {"at sector 0", "0x20@0x0(idb)", "partition idb starts at sector 0x0, inside the partition table (sectors 0x0-0x21)"},
        {"inside the table", "0x20@0x21(idb)", "partition idb starts at sector 0x21, inside the partition table (sectors 0x0-0x21)"},
        {"one sector past the last usable", "0x23@0xFFFFFFBC(z)",
         "partition z ends at sector 0xffffffde, beyond the last usable sector 0xffffffdd"},
        {"start plus size passes 2^32", "0x20000@0xFFFF0000(wrap)",
         "partition wrap ends at sector 0x10000ffff, beyond the last usable sector 0xffffffdd"},
        {"rest of device starting past the end", "-@0xFFFFFFF0(tail)",
         "partition tail starts at sector 0xfffffff0, beyond the last usable sector 0xffffffdd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PARAM_ITEM_VECTOR parts;
        // Parsing must accept each of these lists, even one with a size of 0 or an overlap; such
        // faults are found only by the check that follows.
        ASSERT_TRUE(parse_parameter("mtdparts=x:" + c.list + "\n", parts));
        EXPECT_EQ(check_gpt_extents(gpt_extents(parts)), c.fault);
    }
}

}  // namespace
