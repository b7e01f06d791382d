#pragma once
// DDR test config: a "CFG" container whose record table names one boot test
// item. The first 65 bytes are the header; the file ends with the firmware
// CRC-32 (crc32) of every byte before it. A signed file carries a 2048-byte
// secure header ("RSAK", or "ZTSS" for new-format chips) right before that
// CRC, so the header of a signed file always starts at length - 2052.
//
//   0   4  "CFG\0"           17  1  record size (at least 10)
//  20   4  record table offset (from the file start)
//  24   2  index of the boot test item's record
//  32   1  sign mark 'S'
//
// Record of the boot test item: 2 item size (4), 6 item offset (4).
#include <cstddef>
#include <cstdint>

constexpr uint32_t DDR_CFG_MAGIC = 0x00474643;  // "CFG\0"
constexpr uint32_t DDR_CFG_HEAD_SIZE = 65;
constexpr uint32_t DDR_CFG_MIN_RECORD = 10;
constexpr uint8_t DDR_CFG_SIGN_MARK = 0x53;     // 'S'
// Secure header and CRC at the end of a signed file.
constexpr uint32_t DDR_CFG_SIGNED_TRAILER = 2048 + 4;

#pragma pack(push, 1)
struct DDR_CFG_HEAD {
    uint32_t uiTag;
    uint8_t reserved[13];
    uint8_t ucRecordSize;
    uint8_t reserved1[2];
    uint32_t uiTableOffset;
    uint16_t usItemIndex;
    uint8_t reserved2[6];
    uint8_t ucSignMark;
    uint8_t reserved3[32];
};

struct DDR_CFG_ITEM_RECORD {
    uint16_t usReserved;
    uint32_t uiItemSize;
    uint32_t uiItemOffset;
};
#pragma pack(pop)

static_assert(sizeof(DDR_CFG_HEAD) == DDR_CFG_HEAD_SIZE, "packed");
static_assert(offsetof(DDR_CFG_HEAD, ucRecordSize) == 17);
static_assert(offsetof(DDR_CFG_HEAD, uiTableOffset) == 20);
static_assert(offsetof(DDR_CFG_HEAD, usItemIndex) == 24);
static_assert(offsetof(DDR_CFG_HEAD, ucSignMark) == 32);
static_assert(sizeof(DDR_CFG_ITEM_RECORD) == DDR_CFG_MIN_RECORD, "packed");
static_assert(offsetof(DDR_CFG_ITEM_RECORD, uiItemOffset) == 6);
