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
#include <string>

#include "common/sector.h"

constexpr uint64_t GPT_SIGNATURE = 0x5452415020494645ull;  // "EFI PART"
constexpr uint32_t GPT_REVISION = 0x00010000;
constexpr uint32_t GPT_HEADER_SIZE = 92;
constexpr uint32_t GPT_ENTRY_SIZE = 128;
constexpr uint32_t GPT_ENTRY_COUNT = 128;
constexpr uint32_t GPT_NAME_UNITS = 36;
constexpr uint64_t GPT_ATTR_BOOTABLE = 4;
constexpr uint8_t GPT_MBR_TYPE_PROTECTIVE = 0xEE;
constexpr uint16_t GPT_MBR_BOOT_SIGNATURE = 0xAA55;
constexpr uint64_t GPT_PRIMARY_HEADER_LBA = 1;
// The most entries a reader takes from a header: enough for any table a
// partitioning tool makes, few enough that a hostile count stays quick.
constexpr uint32_t GPT_MAX_READ_ENTRIES = 4096;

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

// ---- reading a table -----------------------------------------------------------
//
// One reader for every program that looks into a GPT (fwinfo's listing and
// its NAND folders, the tests). gpt_read_header reads the header at an LBA
// and checks, in this order: the sector is in the medium; the signature;
// the header size is 92..512; the header CRC-32; the entry size is at least
// 128, there are at most GPT_MAX_READ_ENTRIES entries and the array lies in
// the medium. gpt_walk_entries then reads every entry of the array and hands
// over the used ones (type GUID not zero), each after the check of its
// sectors. gpt_check_array_crc is the array's CRC-32, for readers that do
// not compute it on their own pass over the bytes.
//
// Each failed check goes to problem(); a strict reader answers true and the
// walk stops there, a listing answers false and the walk goes on where it
// can. The problems marked "ends" end the walk whatever problem() answers.

enum ENUM_GPT_PROBLEM {
    GPT_CUT,              // ends: the medium ends inside the header sector
    GPT_NO_SIGNATURE,     // ends: the header does not start with "EFI PART"
    GPT_BAD_HEADER_SIZE,  // ends: the header size is not 92..512
    GPT_BAD_HEADER_CRC,   // the header CRC-32 is not the one computed
    GPT_ARRAY_OUTSIDE,    // ends: entries under 128 bytes, too many of them, or the array past the medium
    GPT_BAD_ARRAY_CRC,    // the array CRC-32 is not the one computed (or the array cannot be read)
    GPT_ENTRY_CUT,        // ends: an entry of the array cannot be read
    GPT_ENTRY_RANGE,      // a used entry ends before it starts, lies outside the usable sectors,
                          // or its byte range does not fit 64 bits
};

// A header as the reader found it.
struct STRUCT_GPT_TABLE {
    uint64_t ullMediumBytes = 0;
    uint64_t ullHeaderLba = 0;
    GPT_HEADER header{};         // as stored
    uint32_t uiComputedCrc = 0;  // of the header; 0 while its size is out of range
    uint64_t ullArrayOffset = 0; // bytes from the start of the medium
    uint64_t ullArrayBytes = 0;  // entry count * entry size
};

// A used entry and its place in the array.
struct STRUCT_GPT_SLOT {
    uint32_t uiIndex = 0;
    GPT_ENTRY entry{};
};

class CGptWalker {
public:
    virtual ~CGptWalker() = default;
    // n bytes at byte offset off of the medium; false when they are not all there.
    virtual bool read(uint64_t off, void* buf, size_t n) = 0;
    // A failed check (slot: the entry it is about, or null); true stops the walk.
    virtual bool problem(ENUM_GPT_PROBLEM what, const STRUCT_GPT_TABLE& table, const STRUCT_GPT_SLOT* slot) = 0;
    // A used entry; false stops the walk.
    virtual bool entry(const STRUCT_GPT_SLOT&) { return true; }
};

// Reads and checks the header at lba of a medium of mediumBytes into table.
// True when its array can be walked.
bool gpt_read_header(uint64_t mediumBytes, uint64_t lba, CGptWalker& walker, STRUCT_GPT_TABLE& table);
// Walks the entries of a table gpt_read_header accepted. True when every
// entry was walked.
bool gpt_walk_entries(const STRUCT_GPT_TABLE& table, CGptWalker& walker);
// Reads the array of a table gpt_read_header accepted and checks its CRC-32.
// True when it matches, or when problem() let a mismatch pass.
bool gpt_check_array_crc(const STRUCT_GPT_TABLE& table, CGptWalker& walker);
// The primary table at LBA 1: the header, the array CRC-32, the entries.
// True when everything was walked.
bool gpt_walk(uint64_t mediumBytes, CGptWalker& walker);

// The header CRC-32 of a header sector: over size bytes (92..512) with the
// CRC field taken as zero.
uint32_t gpt_header_crc(const uint8_t* sector, uint32_t size);
// Whether sector 0 is a protective MBR: the boot signature, and record 0 of
// type 0xEE.
bool gpt_mbr_protective(const GPT_MBR& mbr);
// Sectors of a used entry, 0 when it ends before it starts.
uint64_t gpt_entry_sectors(const GPT_ENTRY& entry);
// The partition name, up to its first NUL; characters outside printable
// ASCII read as '?'.
std::string gpt_entry_name(const GPT_ENTRY& entry);
