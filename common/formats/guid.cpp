#include "common/formats/guid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

}  // namespace

STRUCT_GUID guid_from_hex(const std::string& digits)
{
    uint8_t b[16];
    for (size_t i = 0; i < sizeof(b); ++i) {
        const size_t hi = 2 * i, lo = hi + 1;
        const int h = hi < digits.size() ? hex_digit(digits[hi]) : 0;
        const int l = lo < digits.size() ? hex_digit(digits[lo]) : 0;
        b[i] = static_cast<uint8_t>(h << 4 | l);
    }
    // The text gives the first three groups most significant byte first.
    STRUCT_GUID g{};
    g.data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
              static_cast<uint32_t>(b[2]) << 8 | b[3];
    g.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    g.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    std::memcpy(g.data4, b + 8, sizeof(g.data4));
    return g;
}

STRUCT_GUID guid_random()
{
    uint8_t b[16];
    for (int w = 0; w < 4; ++w) {
        const uint32_t a = static_cast<uint32_t>(std::rand());
        const uint32_t bb = static_cast<uint32_t>(std::rand());
        const uint32_t c = static_cast<uint32_t>(std::rand());
        const uint32_t d = static_cast<uint32_t>(std::rand());
        put_le32(b + 4 * w, (a >> 24 & 0xFF) | (bb >> 16 & 0xFF) << 8 | (c >> 8 & 0xFF) << 16 | (d & 0xFF) << 24);
    }
    STRUCT_GUID g = guid_load(b);
    g.data3 = static_cast<uint16_t>((g.data3 & 0x0FFF) | 0x4000);  // version 4
    g.data4[0] |= 0x80;                                             // the variant bit
    return g;
}

std::string guid_text(const STRUCT_GUID& g)
{
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

STRUCT_GUID guid_load(const uint8_t* p)
{
    STRUCT_GUID g;
    std::memcpy(&g, p, sizeof(g));
    return g;
}

void guid_store(const STRUCT_GUID& g, uint8_t* p)
{
    std::memcpy(p, &g, sizeof(g));
}
