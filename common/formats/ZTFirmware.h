#pragma once
// Update image and firmware package: the one description of their layout
// (fwstitch writes the update image, parcelkit the package, ingot and fwinfo
// read both). Integers little-endian, records packed.
//
// Update image: the 102-byte header, then the loader container (at the boot
// offset), the firmware package (at the firmware offset) and a trailer: a
// 32-byte digest field (the MD5 of every byte before it as lower-case
// hexadecimal), then the signature of a signed image.
//
//   0   4  uiTag            "ZTFW"
//   4   2  usSize           header size, 102
//   6   4  dwVersion        the loader container's version
//  10   4  dwMergeVersion   0
//  14   7  stReleaseTime    21  4  emSupportChip (chip code)
//  25   4  dwBootOffset     29  4  dwBootSize (bytes)
//  33   4  dwFWOffset       37  4  dwFWSize, low 32 bits
//  41  61  reserved: 45 OS type (4), 53 backup size (2), 55 "HI" mark,
//          57 firmware size high 32 bits (valid with the mark), else zero
//
// Firmware package (offsets from its start):
//   0    4  "ZTAF"
//   4    4  package length in bytes, low 32 bits
//   8    4  package length, high 32 bits
//  12  116  zero
// 128    2  "Uf" when there are more than 16 items, else zero
// 130    2  number of items beyond 16 (with "Uf"), else zero
// 132    4  zero
// 136    4  number of items, at most 16 (signed; with "Uf" the count at 130
//           adds to it)
// 140  112n item table (STRUCT_ZTIMAGE_ITEM)
// then      item data, each at a multiple of 2048 bytes; the package ends at
//           the end of the last item rounded up to 2048 (zero filled)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"

constexpr uint32_t ZTFW_TAG = 0x5746545A;  // "ZTFW"
constexpr uint32_t ZTFW_HEADER_SIZE = 102;
constexpr uint32_t ZTFW_RESERVED_SIZE = 61;
constexpr uint32_t ZTFW_MD5_SIZE = 32;
// In reserved[]: the OS type, the backup size, the "HI" mark and the high
// 32 bits of the firmware size.
constexpr size_t ZTFW_OS_TYPE = 45 - 41;
constexpr size_t ZTFW_BACKUP_SIZE = 53 - 41;
constexpr size_t ZTFW_HI_MARK = 55 - 41;
constexpr size_t ZTFW_HI_SIZE = 57 - 41;
// The package's tag and the mark of its item-count extension.
constexpr char PACKAGE_TAG[4] = {'Z', 'T', 'A', 'F'};
constexpr char PACKAGE_EXT_MARK[2] = {'U', 'f'};

#pragma pack(push, 1)
struct STRUCT_ZTFW_HEAD {
    uint32_t uiTag;
    uint16_t usSize;
    uint32_t dwVersion;
    uint32_t dwMergeVersion;
    STRUCT_RELEASE_TIME stReleaseTime;
    uint32_t emSupportChip;
    uint32_t dwBootOffset;
    uint32_t dwBootSize;
    uint32_t dwFWOffset;
    uint32_t dwFWSize;
    uint8_t reserved[ZTFW_RESERVED_SIZE];
};

struct STRUCT_PACKAGE_HEAD {
    char szTag[4];             // "ZTAF"
    uint32_t uiLengthLow;
    uint32_t uiLengthHigh;
    uint8_t reserved[116];
    char szExtMark[2];         // "Uf"
    uint16_t usExtraCount;
    uint32_t uiReserved;
    uint32_t uiItemCount;
};

struct STRUCT_ZTIMAGE_ITEM {
    char szName[32];           // NUL-terminated
    char szFile[50];           // recorded path, NUL-terminated
    uint8_t ucOffsetMark;      // 'H' when uiOffsetHigh is valid
    uint32_t uiOffsetHigh;
    uint8_t ucSizeMark;        // 'H' when uiSizeHigh is valid
    uint32_t uiSizeHigh;
    uint32_t uiPartSize;       // sectors; 0xFFFFFFFF: no fixed size
    uint32_t uiOffset;         // data offset from the package start, low 32 bits
    uint32_t uiFlashOffset;    // sectors; 0xFFFFFFFF: not written to the flash
    uint32_t uiReserved;
    uint32_t uiSize;           // data size in bytes, low 32 bits
};
#pragma pack(pop)

static_assert(sizeof(STRUCT_ZTFW_HEAD) == ZTFW_HEADER_SIZE, "packed");
static_assert(offsetof(STRUCT_ZTFW_HEAD, stReleaseTime) == 14);
static_assert(offsetof(STRUCT_ZTFW_HEAD, emSupportChip) == 21);
static_assert(offsetof(STRUCT_ZTFW_HEAD, dwFWOffset) == 33);
static_assert(offsetof(STRUCT_ZTFW_HEAD, dwFWSize) == 37);
static_assert(offsetof(STRUCT_ZTFW_HEAD, reserved) == 41);
static_assert(sizeof(STRUCT_PACKAGE_HEAD) == 140, "packed");
static_assert(offsetof(STRUCT_PACKAGE_HEAD, szExtMark) == 128);
static_assert(offsetof(STRUCT_PACKAGE_HEAD, usExtraCount) == 130);
static_assert(offsetof(STRUCT_PACKAGE_HEAD, uiItemCount) == 136);
static_assert(sizeof(STRUCT_ZTIMAGE_ITEM) == 112, "packed");
static_assert(offsetof(STRUCT_ZTIMAGE_ITEM, ucOffsetMark) == 82);
static_assert(offsetof(STRUCT_ZTIMAGE_ITEM, uiSizeHigh) == 88);
static_assert(offsetof(STRUCT_ZTIMAGE_ITEM, uiPartSize) == 92);
static_assert(offsetof(STRUCT_ZTIMAGE_ITEM, uiFlashOffset) == 100);
static_assert(offsetof(STRUCT_ZTIMAGE_ITEM, uiSize) == 108);

// The firmware package's 64-bit size: the low 32 bits, and the high ones
// when the "HI" mark says they are there.
inline uint64_t ztfw_firmware_size(const STRUCT_ZTFW_HEAD& head)
{
    uint64_t size = head.dwFWSize;
    if (head.reserved[ZTFW_HI_MARK] == 'H' && head.reserved[ZTFW_HI_MARK + 1] == 'I')
        size |= uint64_t{get_le32(head.reserved + ZTFW_HI_SIZE)} << 32;
    return size;
}

// Stores a package size; the "HI" mark and high bits only when it needs them.
inline void ztfw_set_firmware_size(STRUCT_ZTFW_HEAD& head, uint64_t size)
{
    head.dwFWSize = static_cast<uint32_t>(size);
    if (size >> 32) {
        head.reserved[ZTFW_HI_MARK] = 'H';
        head.reserved[ZTFW_HI_MARK + 1] = 'I';
        put_le32(head.reserved + ZTFW_HI_SIZE, static_cast<uint32_t>(size >> 32));
    }
}

// The item's name, up to its NUL (at most 32 characters).
inline std::string item_name(const STRUCT_ZTIMAGE_ITEM& item)
{
    return std::string(item.szName, strnlen(item.szName, sizeof(item.szName)));
}

// 64-bit data offset (from the package start) and data size of an item.
inline uint64_t item_data_offset(const STRUCT_ZTIMAGE_ITEM& item)
{
    uint64_t high = item.ucOffsetMark == 'H' ? item.uiOffsetHigh : 0;
    return high << 32 | item.uiOffset;
}

inline uint64_t item_data_size(const STRUCT_ZTIMAGE_ITEM& item)
{
    uint64_t high = item.ucSizeMark == 'H' ? item.uiSizeHigh : 0;
    return high << 32 | item.uiSize;
}

// ---- reading the header --------------------------------------------------------
//
// The checks every reader of an update image makes on its header, in this
// order: the tag (a file shorter than the tag is told apart), the whole
// header, the loader and the package inside the file, and the digest field
// after the package. Each failed check goes to problem(); true stops the
// read. A failed tag or header ends it whatever problem() answers.
enum ENUM_ZTFW_PROBLEM {
    ZTFW_SHORT,             // shorter than the tag
    ZTFW_WRONG_TAG,         // no "ZTFW" tag (or it cannot be read)
    ZTFW_HEADER_CUT,        // the file ends inside the header
    ZTFW_BOOT_OUTSIDE,      // the loader does not lie inside the file
    ZTFW_PACKAGE_OUTSIDE,   // the package does not lie inside the file
    ZTFW_NO_DIGEST,         // no room for the digest field after the package
};

// Reads the header of an update image of size bytes through read (off,
// buffer, n: true when all n bytes were read) into head. Returns true when
// every check passed or problem() let it pass.
bool ztfw_read_head(uint64_t size, const std::function<bool(uint64_t, void*, size_t)>& read,
                    STRUCT_ZTFW_HEAD& head, const std::function<bool(ENUM_ZTFW_PROBLEM)>& problem);

// ---- walking the package -------------------------------------------------------
//
// One walk of the package header and its item table for every reader
// (parcelkit's unpacker and vellum's repacking through it, ingot's item
// list, fwinfo's listing). The checks, in this order:
//   - the tag: a package shorter than it ends the walk;
//   - the 140-byte header can be read (else the walk ends);
//   - the length in the header is no more than the bytes there are;
//   - the item count at 136 is not negative (it is signed; else the walk
//     ends), and the count is that plus, with "Uf", the one at 130;
//   - the table lies inside the package (else the walk ends);
//   - then per item record: it can be read (else the walk ends), and its
//     data lie inside the package.
// The package is the length in the header, or the bytes there are when they
// are fewer. Each failed check goes to problem(what, index: the item's, 0 for
// the header and the table); a reader that stops at the first problem
// answers true, one that tolerates it answers false and the walk goes on
// (with the item, for data outside: item() is told so).

enum ENUM_PACKAGE_PROBLEM {
    PACKAGE_SHORT,            // shorter than the tag
    PACKAGE_WRONG_TAG,        // no "ZTAF" tag (or it cannot be read)
    PACKAGE_HEADER_CUT,       // the package ends inside the header
    PACKAGE_LENGTH_PAST_END,  // the length in the header is more than the bytes there are
    PACKAGE_NEGATIVE_COUNT,   // the item count at 136 has its high bit set
    PACKAGE_TABLE_OUTSIDE,    // the item table does not lie inside the package
    PACKAGE_ITEM_CUT,         // an item record cannot be read
    PACKAGE_ITEM_OUTSIDE,     // an item's data do not lie inside the package
};

// The package as its header describes it; filled as far as the walk got.
struct STRUCT_PACKAGE_TABLE {
    STRUCT_PACKAGE_HEAD head{};
    uint64_t length = 0;  // the length in the header, bytes
    uint64_t extent = 0;  // bytes the table and the items lie in (the package)
    uint64_t count = 0;   // item records (the two count fields added; 0 when negative)
};

// An item record as the walk sees it.
struct STRUCT_PACKAGE_STEP {
    uint64_t index = 0;
    STRUCT_ZTIMAGE_ITEM item{};
    uint64_t offset = 0;  // of its data from the package start, bytes
    uint64_t size = 0;    // of its data, bytes
    bool inside = false;  // the data lie inside the package
};

// Reads through (off from the package start, buffer, n): true when all n
// bytes were read.
using PackageReadFn = std::function<bool(uint64_t, void*, size_t)>;
using PackageProblemFn = std::function<bool(ENUM_PACKAGE_PROBLEM, uint64_t)>;
// Takes an item; false stops the walk (the reader has noted why).
using PackageItemFn = std::function<bool(const STRUCT_PACKAGE_STEP&)>;

// The header and the table's place, over a package of size bytes (the
// bytes there are). Returns true when the items can be walked.
bool package_read_table(uint64_t size, const PackageReadFn& read, STRUCT_PACKAGE_TABLE& table,
                        const PackageProblemFn& problem);
// The item records of a table package_read_table passed, in table order.
// Returns true when every record was walked.
bool package_walk_items(const STRUCT_PACKAGE_TABLE& table, const PackageReadFn& read, const PackageItemFn& item,
                        const PackageProblemFn& problem);
// Both: the whole walk.
bool package_walk(uint64_t size, const PackageReadFn& read, STRUCT_PACKAGE_TABLE& table, const PackageItemFn& item,
                  const PackageProblemFn& problem);
