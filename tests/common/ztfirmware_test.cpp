// The header checks every reader of an update image makes (ingot's image
// reader, fwstitch -unpack): their order, and a reader that lets the
// missing digest field pass.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/formats/ZTFirmware.h"
#include "support/fixtures.h"

namespace {

using testfix::Bytes;

// What one call gave back: the reader's return value and the problems in the order they were
// reported.
struct Outcome {
    bool read;
    std::vector<ENUM_ZTFW_PROBLEM> problems;
};

// Serves the image from memory and records each reported problem. The second callback's answer
// decides what follows: true ends the read as failed, false lets the problem pass, which happens
// only for a missing digest with tolerateDigest set.
Outcome read_head(const Bytes& file, bool tolerateDigest = false)
{
    Outcome o{};
    STRUCT_ZTFW_HEAD head{};
    o.read = ztfw_read_head(
        file.size(),
        [&](uint64_t off, void* buf, size_t n) {
            // Cut images can lead to reads past their end; refusing those here keeps memcpy inside
            // the buffer.
            if (!in_bounds(file.size(), off, n))
                return false;
            std::memcpy(buf, file.data() + off, n);
            return true;
        },
        head,
        [&](ENUM_ZTFW_PROBLEM what) {
            o.problems.push_back(what);
            return !(tolerateDigest && what == ZTFW_NO_DIGEST);
        });
    return o;
}

TEST(UpdateImageHead, ChecksInOrder)
{
    const Bytes loader(100, 1), package(300, 2);
    const Bytes good = testfix::make_update(loader, package);
    // Patches a fresh copy, so no case sees another's change. The low byte is stored first:
    // 0x5846545A at offset 0 becomes 5A 54 46 58.
    auto with = [&](size_t off, uint32_t v) {
        Bytes b = good;
        put_le32(b.data() + off, v);
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::vector<ENUM_ZTFW_PROBLEM> problems;
    } cases[] = {
        {"whole", good, {}},
        {"shorter than the tag", Bytes(good.begin(), good.begin() + 3), {ZTFW_SHORT}},
        {"wrong tag", with(0, 0x5846545A), {ZTFW_WRONG_TAG}},
        {"header cut", Bytes(good.begin(), good.begin() + 101), {ZTFW_HEADER_CUT}},
        {"package outside", with(offsetof(STRUCT_ZTFW_HEAD, dwFWOffset), 0xFFFFFFF0u), {ZTFW_PACKAGE_OUTSIDE}},
        // The loader is checked before the package, though both are outside.
        {"loader and package outside", [&] {
             // 0xFFFFFFF0 is 16 short of 2^32, so an offset plus this size, added in 32 bits,
             // could wrap to a small number that seems in range.
             Bytes b = with(offsetof(STRUCT_ZTFW_HEAD, dwBootSize), 0xFFFFFFF0u);
             put_le32(b.data() + offsetof(STRUCT_ZTFW_HEAD, dwFWSize), 0xFFFFFFF0u);
             return b;
         }(),
         {ZTFW_BOOT_OUTSIDE}},
        {"no digest field", Bytes(good.begin(), good.end() - 1), {ZTFW_NO_DIGEST}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = read_head(c.file);
        EXPECT_EQ(o.read, c.problems.empty());
        EXPECT_EQ(o.problems, c.problems);
    }
    // The same cut file as the last case: the problem is still reported, but the read now
    // succeeds.
    Outcome tolerant = read_head(Bytes(good.begin(), good.end() - 1), true);
    EXPECT_TRUE(tolerant.read);
    EXPECT_EQ(tolerant.problems, std::vector<ENUM_ZTFW_PROBLEM>{ZTFW_NO_DIGEST});
}

}  // namespace
