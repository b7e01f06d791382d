#pragma once
// Parameter item of a firmware package: the parameter text wrapped as
//   0 "PARM"   4 text length L (32 bits)   8 the text   8 + L firmware
//   CRC-32 (crc32) of the text (32 bits).
#include <cstddef>
#include <cstdint>

constexpr uint32_t PARM_MAGIC = 0x4D524150;  // "PARM"
constexpr uint32_t PARM_HEAD_SIZE = 8;
constexpr uint32_t PARM_CRC_SIZE = 4;

#pragma pack(push, 1)
struct PARM_HEAD {
    uint32_t uiTag;
    uint32_t uiLength;
};
#pragma pack(pop)

static_assert(sizeof(PARM_HEAD) == PARM_HEAD_SIZE, "packed");
static_assert(offsetof(PARM_HEAD, uiLength) == 4);
