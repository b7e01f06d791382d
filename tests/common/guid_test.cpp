// GPT GUIDs: the stored byte order against the text, the digits the
// parameter file may hold, and the random ones' version and variant.
#include <gtest/gtest.h>

#include <vector>

#include "common/formats/guid.h"

namespace {

std::vector<uint8_t> stored(const STRUCT_GUID& g)
{
    std::vector<uint8_t> b(16);
    guid_store(g, b.data());
    return b;
}

TEST(Guid, TextAndStoredBytes)
{
    const STRUCT_GUID g = guid_from_hex("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d");
    EXPECT_EQ(stored(g), (std::vector<uint8_t>{0x3d, 0x2c, 0x1b, 0x0a, 0x5f, 0x4e, 0x6b, 0x4a, 0x8c, 0x7d, 0x9e,
                                               0x0f, 0x1a, 0x2b, 0x3c, 0x4d}));
    EXPECT_EQ(guid_text(g), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(guid_text(guid_load(stored(g).data())), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // Upper case reads the same; a short text and other characters count as 0.
    EXPECT_EQ(guid_text(guid_from_hex("0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D")), guid_text(g));
    EXPECT_EQ(guid_text(guid_from_hex("12zz")), "12000000-0000-0000-0000-000000000000");
    EXPECT_EQ(stored(guid_from_hex("")), std::vector<uint8_t>(16, 0));
}

TEST(Guid, RandomOnesAreVersion4)
{
    for (int i = 0; i < 64; ++i) {
        const STRUCT_GUID g = guid_random();
        EXPECT_EQ(g.data3 >> 12, 4);
        EXPECT_EQ(g.data4[0] & 0x80, 0x80);
    }
}

}  // namespace
