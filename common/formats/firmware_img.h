#pragma once
// Firmware.img: the packed flash image written by Bindery.
//
//   sector 0            STRUCT_FW_HEADER (512 bytes)
//   sectors 1..7        partition table: vendor, idblock, user entries
//                       (room for 28 entries of 128 bytes, zero after the last)
//   sectors 8..63       vendor partition, zero
//   IDBlock partition   the IDBlock image at its start and again half-way
//   user partitions     each image at its first sector, zero to the end
//   backup block        table area (3584 bytes) then the header, at
//                       uiBackupPartEntryOffset; the file ends right after it
//
// Beside it, Firmware.md5 holds the 16 raw bytes of the image's MD5 digest.
// All fields are little-endian; offsets and sizes marked "sectors" count
// 512-byte sectors from the start of the file.
#include <cstddef>
#include <cstdint>

#include "common/sector.h"

enum ENUM_PARTITION_TYPE : uint32_t {
    PART_VENDOR = 1,
    PART_IDBLOCK = 2,
    PART_KERNEL = 4,
    PART_BOOT = 8,
    PART_USER = 0x80000000u,
};

#pragma pack(push, 1)
struct STRUCT_DATETIME {
    uint16_t year;
    uint8_t month;   // 1..12
    uint8_t day;     // 1..31
    uint8_t hour;
    uint8_t min;
    uint8_t sec;
    uint8_t reserve;
};

struct STRUCT_FW_HEADER {
    uint32_t uiFwTag;                  // "ZTFP"
    STRUCT_DATETIME dtReleaseDataTime;
    uint32_t uiFwVer;                  // major 31-24, minor 23-16, build below
    uint32_t uiSize;                   // 512
    uint32_t uiPartEntryOffset;        // sector of the table: 1
    uint32_t uiBackupPartEntryOffset;  // sector of the backup block
    uint32_t uiPartEntrySize;          // 128
    uint32_t uiPartEntryCount;         // user partitions + FW_FIXED_ENTRIES
    uint32_t uiFwSize;                 // 0
    uint8_t reserved[464];
    uint32_t uiPartEntryCrc;           // firmware CRC-32 of the used entries
    uint32_t uiHeaderCrc;              // firmware CRC-32 of bytes 0..507
};

struct STRUCT_PART_ENTRY {
    char szName[32];          // NUL-terminated unless exactly 32 characters
    uint32_t emPartType;      // ENUM_PARTITION_TYPE or a configured number
    uint32_t uiPartOffset;    // sectors
    uint32_t uiPartSize;      // sectors
    uint32_t uiDataLength;    // bytes written into the partition
    uint32_t uiPartProperty;
    uint8_t reserved[76];
};
#pragma pack(pop)

static_assert(sizeof(STRUCT_DATETIME) == 8, "packed");
static_assert(sizeof(STRUCT_FW_HEADER) == 512, "packed");
static_assert(offsetof(STRUCT_FW_HEADER, uiFwVer) == 12, "packed");
static_assert(offsetof(STRUCT_FW_HEADER, uiFwSize) == 36, "packed");
static_assert(offsetof(STRUCT_FW_HEADER, uiPartEntryCrc) == 504, "packed");
static_assert(sizeof(STRUCT_PART_ENTRY) == 128, "packed");
static_assert(offsetof(STRUCT_PART_ENTRY, uiPartProperty) == 48, "packed");

constexpr uint32_t FW_TAG = 0x5046545A;          // "ZTFP"
constexpr uint32_t FW_TABLE_BYTES = 3584;         // sectors 1..7
constexpr uint32_t FW_BLOCK_BYTES = 4096;         // header + table
constexpr uint32_t FW_MAX_ENTRIES = FW_TABLE_BYTES / sizeof(STRUCT_PART_ENTRY);  // 28
// The table starts with the vendor and the IDBlock entries; the user
// partitions follow them.
constexpr uint32_t FW_FIXED_ENTRIES = 2;
constexpr uint32_t FW_MAX_USER_PARTS = FW_MAX_ENTRIES - FW_FIXED_ENTRIES;        // 26
constexpr uint32_t FW_VENDOR_OFFSET = 8;          // sectors
constexpr uint32_t FW_VENDOR_SIZE = 56;           // sectors
constexpr uint32_t FW_IDBLOCK_MIN_OFFSET = 64;    // sectors
