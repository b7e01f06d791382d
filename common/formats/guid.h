#pragma once
// A GUID as GPT stores it: 16 bytes whose first three groups are
// little-endian and whose last eight bytes keep their text order, so the
// text 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d is stored as
// 3d 2c 1b 0a  5f 4e  6b 4a  8c 7d 9e 0f 1a 2b 3c 4d.
#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct STRUCT_GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;     // its top four bits: the version
    uint8_t data4[8];   // data4[0]'s top bits: the variant
};
#pragma pack(pop)
static_assert(sizeof(STRUCT_GUID) == 16 && offsetof(STRUCT_GUID, data4) == 8, "packed");

// The GUID of 32 hexadecimal digits in text order (dashes already removed);
// a missing or non-hexadecimal digit counts as 0.
STRUCT_GUID guid_from_hex(const std::string& digits);
// A version-4 GUID from the C library's rand(): four 32-bit words, each from
// one byte of four calls (bits 24-31 of the first, 16-23 of the second,
// 8-15 of the third, 0-7 of the fourth, low byte first).
STRUCT_GUID guid_random();
// The usual lower-case text, 8-4-4-4-12 digits.
std::string guid_text(const STRUCT_GUID& g);

// The 16 stored bytes at p, and the GUID stored there.
STRUCT_GUID guid_load(const uint8_t* p);
void guid_store(const STRUCT_GUID& g, uint8_t* p);
