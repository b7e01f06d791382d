// String helpers and the chip-list splitter.
#include <gtest/gtest.h>

#include "signing/settings.h"
#include "signing/strutil.h"

namespace {

// The prefix is optional, but once there it needs at least one digit after it: "0x" fails while
// the empty text passes.
TEST(Strutil, IsHexString)
{
    const struct {
        const char* text;
        bool hex;
    } cases[] = {
        {"", true},        {"0x", false},  {"0x1F", true}, {"0X1f", true}, {"1a", true},
        {"xyz", false},    {"0x1g", false}, {"00", true},   {"0", true},    {" 1", false},
        {"0xx", false},    {"x1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_hex_string(c.text), c.hex);
    }
}

TEST(Strutil, Trim)
{
    const std::string ws = " \n\r\t\f\v";
    EXPECT_EQ(ltrim(ws + "a b" + ws), "a b" + ws);
    EXPECT_EQ(rtrim(ws + "a b" + ws), ws + "a b");
    EXPECT_EQ(trim(ws + "a b" + ws), "a b");
    EXPECT_EQ(trim(ws), "");
    EXPECT_EQ(ltrim(ws), "");
    EXPECT_EQ(rtrim(""), "");
}

// Pieces are trimmed, and an empty one is kept unless it comes last: "a|" gives only "a", while "
// |" keeps the blank piece before its separator.
TEST(Strutil, SplitString)
{
    const struct {
        const char* text;
        std::vector<std::string> parts;
    } cases[] = {
        {"a||b", {"a", "", "b"}},
        {"a|", {"a"}},
        {"|a", {"", "a"}},
        {"", {}},
        {" A | B ", {"A", "B"}},
        {"x", {"x"}},
        {"  |", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand to show that split_string replaces the old contents; the empty text
        // must leave no parts, not "stale".
        std::vector<std::string> parts{"stale"};
        split_string(c.text, "|", parts);
        EXPECT_EQ(parts, c.parts);
    }
}

}  // namespace
