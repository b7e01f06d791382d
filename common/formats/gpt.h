#pragma once
// GUID partition table as the programmer images carry it (512-byte sectors).
//
//   sector 0        protective MBR: partition record 0 at 446 (type 0xEE at
//                   450, first LBA at 454, sector count at 458), 0x55 0xAA at 510
//   sector 1        header (GPT_HEADER, 92 bytes used)
//   sector 2..33    partition array: 128 entries of 128 bytes (GPT_ENTRY)
//   last 33 sectors backup array, then the backup header in the last sector
//
// Both CRCs are the standard reflected CRC-32 (crc32_le): the header CRC over
// the header's size bytes with the CRC field taken as zero, the array CRC
// over entry count * entry size bytes. GUIDs are stored mixed-endian: the
// first three groups little-endian, the last two as bytes.
#include <cstddef>
#include <cstdint>

#include "common/sector.h"

constexpr uint64_t GPT_SIGNATURE = 0x5452415020494645ull;  // "EFI PART"
constexpr uint32_t GPT_REVISION = 0x00010000;
constexpr uint32_t GPT_HEADER_SIZE = 92;
constexpr uint32_t GPT_ENTRY_SIZE = 128;
constexpr uint32_t GPT_ENTRY_COUNT = 128;
constexpr uint32_t GPT_NAME_UNITS = 36;
constexpr uint64_t GPT_ATTR_BOOTABLE = 4;
constexpr uint8_t GPT_MBR_TYPE_PROTECTIVE = 0xEE;

#pragma pack(push, 1)
struct GPT_MBR_RECORD {
    uint8_t ucStatus;
    uint8_t ucFirstChs[3];
    uint8_t ucType;
    uint8_t ucLastChs[3];
    uint32_t uiFirstLba;
    uint32_t uiSectors;
};

struct GPT_MBR {
    uint8_t bootCode[440];
    uint32_t uiDiskSignature;
    uint16_t usReserved;
    GPT_MBR_RECORD records[4];
    uint16_t usBootSignature;  // 0xAA55
};

struct GPT_HEADER {
    uint64_t ullSignature;          // "EFI PART"
    uint32_t uiRevision;            // 0x00010000
    uint32_t uiHeaderSize;          // 92
    uint32_t uiHeaderCrc;
    uint32_t uiReserved;
    uint64_t ullCurrentLba;
    uint64_t ullBackupLba;
    uint64_t ullFirstUsableLba;
    uint64_t ullLastUsableLba;
    uint8_t diskGuid[16];
    uint64_t ullEntriesLba;
    uint32_t uiEntryCount;
    uint32_t uiEntrySize;
    uint32_t uiEntriesCrc;
};

struct GPT_ENTRY {
    uint8_t typeGuid[16];
    uint8_t uniqueGuid[16];
    uint64_t ullFirstLba;
    uint64_t ullLastLba;            // inclusive
    uint64_t ullAttributes;
    uint16_t name[GPT_NAME_UNITS];  // UTF-16LE, zero padded
};
#pragma pack(pop)

static_assert(sizeof(GPT_MBR_RECORD) == 16, "packed");
static_assert(sizeof(GPT_MBR) == 512, "packed");
static_assert(offsetof(GPT_MBR, records) == 446);
static_assert(offsetof(GPT_MBR, usBootSignature) == 510);
static_assert(sizeof(GPT_HEADER) == GPT_HEADER_SIZE, "packed");
static_assert(offsetof(GPT_HEADER, uiHeaderCrc) == 16);
static_assert(offsetof(GPT_HEADER, ullBackupLba) == 32);
static_assert(offsetof(GPT_HEADER, diskGuid) == 56);
static_assert(offsetof(GPT_HEADER, ullEntriesLba) == 72);
static_assert(offsetof(GPT_HEADER, uiEntriesCrc) == 88);
static_assert(sizeof(GPT_ENTRY) == GPT_ENTRY_SIZE, "packed");
static_assert(offsetof(GPT_ENTRY, ullFirstLba) == 32);
static_assert(offsetof(GPT_ENTRY, ullAttributes) == 48);
static_assert(offsetof(GPT_ENTRY, name) == 56);
