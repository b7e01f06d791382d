// Shared packer pieces: chip tags, name checks, outputs.
#include <gtest/gtest.h>

#include <filesystem>

#include "packers_fixture.h"

using namespace pktest;
using testutil::ScopedTempDir;
namespace fs = std::filesystem;

// Calls the shared packer helpers directly in the test process, without running a packer program.
// Two tests send tables of inputs through the chip tag parser and the path and name checks. The
// last one takes a single target file through a write that is dropped and then one that is
// committed, so its steps depend on their order.
TEST(PackCommon, ChipTags)
{
    struct Case {
        const char* tag;
        bool ok;
        // Four characters after "-ZT" become the code as big-endian ASCII: '3' '3' '0' '8' gives
        // 0x33333038. The two-character tag "32" maps to 0x80 instead.
        uint32_t code;
    } cases[] = {
        {"-ZT32", true, 0x80},       {"-ZT3308", true, 0x33333038}, {"-ZTABCD", true, 0x41424344},
        {"-ZT330", false, 0},        {"-ZT33080", false, 0},        {"ZT3308", false, 0},
        {"-zt3308", false, 0},       {"", false, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.tag);
        uint32_t code = 0;
        EXPECT_EQ(packers::parse_chip_tag(tc.tag, code), tc.ok);
        if (tc.ok) {
            EXPECT_EQ(code, tc.code);
        }
    }
}

TEST(PackCommon, NamesFromContainers)
{
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"Image/boot.img", true}, {"package-file", true}, {"a..b", true}, {".hidden", true},
        {"", false},              {"/etc/x", false},      {"../x", false}, {"Image/../../x", false},
        {"a\\b", false},          {"a\tb", false},        {"a\x7f", false}, {"Image/", false},
        {"a//b", false},          {"./a", false},         {"..", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        EXPECT_EQ(packers::is_safe_relative_path(tc.path), tc.ok);
    }
    EXPECT_FALSE(packers::is_safe_name("a/b"));
    EXPECT_TRUE(packers::is_safe_name("UsbHead"));
}

TEST(PackCommon, OutputAppearsOnlyOnCommit)
{
    ScopedTempDir dir;
    const std::string target = dir / "out.img";
    testutil::write_file(target, std::string("old"));
    std::string err;
    {
        packers::CAtomicFile f;
        ASSERT_TRUE(f.Open(target, err)) << err;
        ASSERT_TRUE(f.Write("new", 3, err));
        EXPECT_EQ(testutil::read_text(target), "old");
    }  // dropped without Commit
    EXPECT_EQ(testutil::read_text(target), "old");
    // One entry means the target alone: the dropped write left no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

    packers::CAtomicFile f;
    ASSERT_TRUE(f.Open(target, err));
    ASSERT_TRUE(f.Write("new", 3, err) && f.WriteZeros(2, err) && f.Commit(err)) << err;
    EXPECT_EQ(testutil::read_file(target), (Bytes{'n', 'e', 'w', 0, 0}));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_read, fs::perms::owner_read);

    // The same object is opened again after its commit, and a missing parent folder is an error
    // rather than something Open creates.
    EXPECT_FALSE(f.Open(dir / "missing/out.img", err));
    EXPECT_NE(err.find("missing/out.img: cannot create"), std::string::npos) << err;
}
