#pragma once
// IDBlock: the first structure the boot ROM reads from flash. Four 512-byte
// header sectors (0..3), then the boot code: the DDR init image and the loader
// image. Two layouts live here, each with its own records and builders:
//
//   standard ("ZT28")   sectors 0-3 header | DDR at 4, D sectors | loader at
//                       4 + D, L sectors. Total 4 + D + L sectors. Sectors 0, 2
//                       and 3 are scrambled (one rc4 call each), sector 1 and
//                       the boot code are plain.
//   small-chip ("NANO") sectors 0-3 header | DDR at 4 and again at 12, 8 sectors
//                       each | loader at 20, L sectors. Total 20 + L sectors.
//                       Sectors 0 and 2 are scrambled.
//
// D and L count whole 2048-byte pieces in sectors: ceil(bytes / 2048) * 4
// (idb_round_sectors). All space not covered by an image is zero. All fields
// are little-endian; records are packed.
//
// After the builders: the one reader of both layouts (idb_read_old), and the
// walk of a new-format IDBlock's item table (nidb_walk_items; its header is
// in common/formats/secure_header.h).
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/formats/secure_header.h"
#include "common/sector.h"

constexpr uint32_t IDB_TAG = 0x0FF0AA55;           // bytes 55 AA F0 0F
constexpr uint32_t IDB_CHIP_TAG_ZT28 = 0x3832545A;  // "ZT28"
constexpr uint32_t IDB_CHIP_TAG_NANO = 0x4F4E414E;  // "NANO"
constexpr uint32_t IDB_MAX_BOOT_SECTORS = 0xFFFF;   // D + L, standard layout
constexpr uint32_t IDB_NANO_DDR_MAX = 4096;         // bytes per DDR copy
constexpr uint32_t IDB_NANO_LOADER_SECTOR = 20;
constexpr uint32_t IDB_HEADER_SECTORS = 4;           // sectors 0-3; the boot code follows
constexpr uint32_t IDB_NANO_DDR_SECTORS = IDB_NANO_DDR_MAX / SECTOR_SIZE;          // each DDR copy
constexpr uint32_t IDB_NANO_DDR_COPY_SECTOR = IDB_HEADER_SECTORS + IDB_NANO_DDR_SECTORS;
// A signed standard IDBlock holds an "RSAK" header at the start of its data
// part, counted in both sizes.
constexpr uint32_t IDB_RSAK_SECTORS = SECURE_HEADER_SIZE / SECTOR_SIZE;

#pragma pack(push, 1)
struct ZT28_IDB_SEC0 {
    uint32_t dwTag;
    uint8_t reserved[4];
    uint32_t uiRc4Flag;
    uint16_t usBootCode1Offset;
    uint16_t usBootCode2Offset;
    uint8_t reserved1[490];
    uint16_t usBootDataSize;  // sectors of the DDR image
    uint16_t usBootCodeSize;  // sectors of DDR and loader together
    uint16_t usCrc;
};

struct ZT28_IDB_SEC1 {
    uint16_t usSysReservedBlock;
    uint16_t usDisk0Size;
    uint16_t usDisk1Size;
    uint16_t usDisk2Size;
    uint16_t usDisk3Size;
    uint32_t uiChipTag;
    uint32_t uiMachineId;
    uint16_t usLoaderYear;
    uint16_t usLoaderDate;
    uint16_t usLoaderVer;
    uint16_t usLastLoaderVer;
    uint16_t usReadWriteTimes;
    uint32_t dwFwVer;
    uint16_t usMachineInfoLen;
    uint8_t ucMachineInfo[30];
    uint16_t usManufactoryInfoLen;
    uint8_t ucManufactoryInfo[30];
    uint16_t usFlashInfoOffset;
    uint16_t usFlashInfoLen;
    uint8_t reserved[384];
    uint32_t uiFlashSize;
    uint8_t reserved1;
    uint8_t bAccessTime;
    uint16_t usBlockSize;
    uint8_t bPageSize;
    uint8_t bECCBits;
    uint8_t reserved2[8];
    uint16_t usIdBlock0;
    uint16_t usIdBlock1;
    uint16_t usIdBlock2;
    uint16_t usIdBlock3;
    uint16_t usIdBlock4;
};

struct ZT28_IDB_SEC2 {
    uint16_t usInfoSize;
    uint8_t bChipInfo[16];
    uint8_t reserved[473];
    char szVcTag[3];
    uint16_t usSec0Crc;
    uint16_t usSec1Crc;
    uint32_t uiBootCodeCrc;
    uint16_t usSec3CustomDataOffset;
    uint16_t usSec3CustomDataSize;
    char szCrcTag[4];
    uint16_t usSec3Crc;
};

struct ZT28_IDB_SEC3 {
    uint16_t usSNSize;
    uint8_t sn[60];
    uint8_t reserved[382];
    uint8_t wifiSize;
    uint8_t wifiAddr[6];
    uint8_t imeiSize;
    uint8_t imei[15];
    uint8_t uidSize;
    uint8_t uid[30];
    uint8_t blueToothSize;
    uint8_t blueToothAddr[6];
    uint8_t macSize;
    uint8_t macAddr[6];
};

struct ZTNANO_IDB_SEC0 {
    uint32_t dwTag;
    uint8_t reserved[4];
    uint32_t uiRc4Flag;
    uint8_t reserved2[44];
    uint32_t dwNandBoot2Offset;    // sector of the loader
    uint32_t dwNandBoot2Size;      // sectors of the loader
    uint32_t dwNandBoot1stOffset;  // sector of the first DDR copy
    uint32_t dwNandBoot1stSize;
    uint32_t dwNandBoot2stOffset;  // sector of the second DDR copy
    uint32_t dwNandBoot2stSize;
    uint16_t usCrc[8];             // CRC-16/CCITT of each DDR sector
    uint8_t reserved1[416];
};

struct ZTNANO_IDB_SEC1 {
    uint16_t usSysReservedBlock;
    uint16_t usDisk0Size;
    uint16_t usDisk1Size;
    uint16_t usDisk2Size;
    uint16_t usDisk3Size;
    uint32_t uiChipTag;
    uint32_t uiMachineId;
    uint16_t usLoaderYear;
    uint16_t usLoaderDate;
    uint16_t usLoaderVer;
    uint16_t usFirmwareMasterVer;
    uint16_t usFirmwareSlaveVer;
    uint16_t usFirmwareSmallVer;
    uint16_t usLastLoaderVer;
    uint16_t usReadWriteTimes;
    uint16_t usMachineInfoLen;
    uint8_t ucMachineInfo[30];
    uint16_t usManufactoryInfoLen;
    uint8_t ucManufactoryInfo[30];
    uint16_t usFlashInfoOffset;
    uint16_t usFlashInfoLen;
    uint8_t Reserved2[382];
    uint32_t uiFlashSize;
    uint16_t usBlockSize;
    uint8_t bPageSize;
    uint8_t bECCBits;
    uint8_t bAccessTime;
    uint8_t reserved2[5];
    uint16_t usFirstReservedBlock;
    uint16_t usLastReservedBlock;
    uint16_t usIdBlock0;
    uint16_t usIdBlock1;
    uint16_t usIdBlock2;
    uint16_t usIdBlock3;
    uint16_t usIdBlock4;
};

using ZTNANO_IDB_SEC2 = ZT28_IDB_SEC2;

struct ZTNANO_IDB_SEC3 {
    uint16_t usSNSize;
    uint8_t sn[60];
    uint8_t reserved[405];
    uint8_t uidSize;
    uint8_t uid[30];
    uint8_t blueToothSize;
    uint8_t blueToothAddr[6];
    uint8_t macSize;
    uint8_t macAddr[6];
};
#pragma pack(pop)

static_assert(sizeof(ZT28_IDB_SEC0) == 512 && sizeof(ZT28_IDB_SEC1) == 512 &&
              sizeof(ZT28_IDB_SEC2) == 512 && sizeof(ZT28_IDB_SEC3) == 512, "packed");
static_assert(sizeof(ZTNANO_IDB_SEC0) == 512 && sizeof(ZTNANO_IDB_SEC1) == 512 &&
              sizeof(ZTNANO_IDB_SEC3) == 512, "packed");
static_assert(offsetof(ZT28_IDB_SEC0, uiRc4Flag) == 8);
static_assert(offsetof(ZT28_IDB_SEC0, usBootDataSize) == 506);
static_assert(offsetof(ZT28_IDB_SEC1, uiChipTag) == 10);
static_assert(offsetof(ZT28_IDB_SEC1, uiFlashSize) == 484);
static_assert(offsetof(ZT28_IDB_SEC1, usIdBlock0) == 502);
static_assert(offsetof(ZT28_IDB_SEC2, szVcTag) == 491);
static_assert(offsetof(ZT28_IDB_SEC2, uiBootCodeCrc) == 498);
static_assert(offsetof(ZT28_IDB_SEC2, szCrcTag) == 506);
static_assert(offsetof(ZT28_IDB_SEC3, wifiSize) == 444);
static_assert(offsetof(ZT28_IDB_SEC3, macAddr) == 506);
static_assert(offsetof(ZTNANO_IDB_SEC0, dwNandBoot2Offset) == 56);
static_assert(offsetof(ZTNANO_IDB_SEC0, usCrc) == 80);
static_assert(offsetof(ZTNANO_IDB_SEC1, usFirmwareMasterVer) == 24);
static_assert(offsetof(ZTNANO_IDB_SEC1, uiFlashSize) == 484);
static_assert(offsetof(ZTNANO_IDB_SEC1, usFirstReservedBlock) == 498);
static_assert(offsetof(ZTNANO_IDB_SEC3, uidSize) == 467);

// Sectors taken by an image of the given byte length: whole 2048-byte pieces.
constexpr uint64_t idb_round_sectors(uint64_t bytes) { return (bytes + 2047) / 2048 * 4; }

// Where the copies of an IDBlock go, in 512-byte sectors from the start of
// the medium: NAND (SLC and SPI) holds one copy at sector 0; eMMC two, at 64
// and 1088; SPI NOR two, at 64 and at the first multiple of 128 sectors at or
// past the end of the first copy. Writers and readers both take the positions
// from here.
enum ENUM_IDB_MEDIUM { IDB_MEDIUM_NAND, IDB_MEDIUM_SPINOR, IDB_MEDIUM_EMMC };

constexpr uint32_t IDB_FIRST_COPY_SECTOR = 64;         // eMMC and SPI NOR
constexpr uint32_t IDB_EMMC_SECOND_COPY_SECTOR = 1088;
constexpr uint32_t IDB_NOR_COPY_ALIGN_SECTORS = 128;

// Second SPI NOR copy for a first copy of idbSectors sectors at sector 64.
constexpr uint64_t idb_nor_second_copy_sector(uint64_t idbSectors)
{
    return (IDB_FIRST_COPY_SECTOR + idbSectors + IDB_NOR_COPY_ALIGN_SECTORS - 1) /
           IDB_NOR_COPY_ALIGN_SECTORS * IDB_NOR_COPY_ALIGN_SECTORS;
}

struct STRUCT_IDB_PLACEMENT {
    uint8_t copies;
    uint64_t sectors[2];  // first sector of each copy; unused entries 0
};

constexpr STRUCT_IDB_PLACEMENT idb_placement(ENUM_IDB_MEDIUM medium, uint64_t idbSectors)
{
    switch (medium) {
    case IDB_MEDIUM_SPINOR:
        return {2, {IDB_FIRST_COPY_SECTOR, idb_nor_second_copy_sector(idbSectors)}};
    case IDB_MEDIUM_EMMC:
        return {2, {IDB_FIRST_COPY_SECTOR, IDB_EMMC_SECOND_COPY_SECTOR}};
    case IDB_MEDIUM_NAND:
        break;
    }
    return {1, {0, 0}};
}

// Builder results.
constexpr int IDB_OK = 0;
constexpr int IDB_ERR_TOO_BIG = -1;     // D + L over 65535, or a small-chip DDR image over 4096 bytes
constexpr int IDB_ERR_SIZE = -2;        // an image is longer than the sectors given for it
constexpr int IDB_ERR_ARGUMENT = -3;    // null output, or a null image with a non-zero length

// Standard sectors. Each fills one 512-byte buffer from zero. MakeSector0
// writes uiRc4Flag (1 unless given) and fails (false, nothing written) when
// D + L > 65535.
// MakeSector2 writes the tags only; the CRC fields are filled by the builder.
bool MakeSector0(uint8_t* pSector, uint32_t usFlashDataSec, uint32_t usFlashBootSec,
                 uint32_t uiRc4Flag = 1);
bool MakeSector1(uint8_t* pSector);
bool MakeSector2(uint8_t* pSector);
bool MakeSector3(uint8_t* pSector);

// Small-chip sectors. MakeNanoSector0 takes the DDR image and its byte length
// (usCrc covers it padded with zeros to 4096 bytes) and fails when that length
// is over 4096. usFlashDataSec is not stored: both DDR copies take 8 sectors.
bool MakeNanoSector0(uint8_t* pSector, const uint8_t* pDDR, uint32_t dwDDRSize,
                     uint32_t usFlashDataSec, uint32_t usFlashBootSec);
bool MakeNanoSector1(uint8_t* pSector);
bool MakeNanoSector2(uint8_t* pSector);
bool MakeNanoSector3(uint8_t* pSector);

// Builds a whole standard IDBlock into lpIDBlock, which holds (4 + D + L) * 512
// zero bytes. D = usFlashDataSec, L = usFlashBootSec; dwLoaderDataSize is the
// DDR image's byte length, dwLoaderSize the loader's.
// 0 ok; -1 D + L > 65535; -2 an image does not fit its sectors; -3 bad pointer.
int MakeIDBlockData(const uint8_t* pDDR, const uint8_t* pLoader, uint8_t* lpIDBlock,
                    uint32_t usFlashDataSec, uint32_t usFlashBootSec,
                    uint32_t dwLoaderDataSize, uint32_t dwLoaderSize);

// The two standard IDBlocks the tool set writes differ in three points. The
// merger's (the defaults, MakeIDBlockData above) stores uiRc4Flag 1, fills
// sector 2 with its tags and checksums and leaves the images plain. ingot's
// stores the loader's RC4-disable flag as uiRc4Flag, leaves sector 2 all
// zero and, when that flag is set, scrambles both images with
// rc4_blocks(RC4_TAIL::SCRAMBLE). With sector-2 checks and scrambled images
// together, the boot-code CRC covers the images as stored.
struct STRUCT_IDB_FORM {
    uint32_t uiRc4Flag = 1;
    bool bSector2Checks = true;
    bool bScrambleImages = false;
};
int MakeIDBlockDataForm(const uint8_t* pDDR, const uint8_t* pLoader, uint8_t* lpIDBlock,
                    uint32_t usFlashDataSec, uint32_t usFlashBootSec,
                    uint32_t dwLoaderDataSize, uint32_t dwLoaderSize, const STRUCT_IDB_FORM& form);

// Builds a whole small-chip IDBlock into lpIDBlock, which holds (20 + L) * 512
// zero bytes. 0 ok; -1 DDR image over 4096 bytes; -2 the loader does not fit
// L sectors; -3 bad pointer.
int MakeNanoIDBlockData(const uint8_t* pDDR, const uint8_t* pLoader, uint8_t* lpIDBlock,
                        uint32_t usFlashDataSec, uint32_t usFlashBootSec,
                        uint32_t dwLoaderDataSize, uint32_t dwLoaderSize);

// ---- reading -------------------------------------------------------------------
//
// One reader for every program that takes an IDBlock apart (vellum's signer
// and verifier, fwinfo). Each failed check goes to problem(); a strict
// reader answers true and the read stops there, a listing answers false and
// the read goes on where it can. The problems marked "ends" end the read
// whatever problem() answers.

enum ENUM_IDB_PROBLEM {
    IDB_NO_TAG,          // ends: sector 0 is not in the file or carries the tag in neither form
    IDB_HEADER_CUT,      // ends: the file ends inside the four header sectors
    IDB_DATA_OVER_CODE,  // standard layout: usBootDataSize is larger than usBootCodeSize
    IDB_PARTS_OUTSIDE,   // ends: the DDR or loader part runs past the end of the file
    IDB_LENGTH,          // the file is not the whole sectors the header describes
    IDB_ITEM_COUNT,      // ends: a new-format header with more than NIDB_MAX_ITEMS items
    IDB_ITEM_OUTSIDE,    // a new-format item lies outside the image (beyond the zero padding
                         // of its last 2048-byte piece)
};

// Which layout the old header sectors are read in: the one sector 1's chip
// tag names, or the standard one whatever the tag (vellum signs and
// verifies standard IDBlocks only).
enum ENUM_IDB_READ_AS { IDB_READ_BY_CHIP_TAG, IDB_READ_STANDARD };

// An old-layout IDBlock as the reader found it; sector numbers and counts
// from the start of the IDBlock.
struct STRUCT_IDB_OLD {
    uint8_t sec[IDB_HEADER_SECTORS][SECTOR_SIZE] = {};  // the header sectors in plain form
    ZT28_IDB_SEC0 sec0{};                               // sector 0 of the standard layout
    ZTNANO_IDB_SEC0 nano0{};                            // sector 0 of the small-chip layout
    ZT28_IDB_SEC1 sec1{};
    ZT28_IDB_SEC2 sec2{};
    bool bNano = false;
    bool bScrambledHeader = false;  // sector 0 was stored scrambled (and 2, and 3 when standard)
    bool bScrambledParts = false;   // uiRc4Flag low byte 0: the boot code is scrambled per sector
    uint64_t ullDdrSector = IDB_HEADER_SECTORS, ullDdrSectors = 0;
    uint64_t ullLoaderSector = 0, ullLoaderSectors = 0;
    uint64_t ullCodeSectors = 0;    // the boot code after the header sectors
    uint64_t ullTotalSectors = 0;   // the whole IDBlock
};

using IdbProblem = std::function<bool(ENUM_IDB_PROBLEM, const STRUCT_IDB_OLD&)>;

// Reads the header sectors of an old-layout IDBlock of fileBytes bytes from
// head (its first headBytes bytes as stored) and checks, in this order:
// IDB_NO_TAG, IDB_HEADER_CUT, IDB_DATA_OVER_CODE, IDB_PARTS_OUTSIDE,
// IDB_LENGTH (only when wholeFile: the IDBlock is all of the file). True
// when nothing stopped the read.
bool idb_read_old(const uint8_t* head, size_t headBytes, uint64_t fileBytes, bool wholeFile, ENUM_IDB_READ_AS as,
                  STRUCT_IDB_OLD& out, const IdbProblem& problem);

// Whether a standard IDBlock is signed: its data part holds at least the
// "RSAK" header and starts with it. data is the first SECURE_HEADER_SIZE
// bytes of the data part as stored (null when the file ends before them).
bool idb_old_signed(const STRUCT_IDB_OLD& idb, const uint8_t* data);

// Sector 0 of a signed standard IDBlock as it was before signing: both
// sizes without the header's sectors (the CRCs of sector 2 describe that
// form).
ZT28_IDB_SEC0 idb_unsigned_sec0(const ZT28_IDB_SEC0& sec0);

// ---- the new format's item table --------------------------------------------------
//
// A new-format IDBlock (and every stage with a "ZTSS"/"ZTNS" header) lists
// its items in the header; each lies at offset and size in sectors from the
// start of the header.

// Bytes [off, off + len) of an image of imageBytes hold an item: the zero
// padding of its last 2048-byte piece need not be stored.
inline bool nidb_item_in_image(uint64_t off, uint64_t len, uint64_t imageBytes)
{
    return off <= imageBytes && (off + len <= imageBytes || off + len - imageBytes < 2048);
}

// The certificate area behind the header: there when item 0 starts at
// sector 8.
constexpr uint32_t NIDB_CERT_ITEM_SECTOR = 2 * SECURE_HEADER_SIZE / SECTOR_SIZE;
bool nidb_cert_area(const NIDB_HEADER& h);

// An item's place: its index in the table and its bytes from the start of
// the header.
struct STRUCT_NIDB_PLACE {
    size_t index = 0;
    uint64_t off = 0, len = 0;
};

// Walks the items of h over an image of imageBytes (the header at offset
// 0): IDB_ITEM_COUNT first (place null), then for each item IDB_ITEM_OUTSIDE
// when it lies outside the image (true stops), then item(); false from
// item() stops. True when every item was walked.
bool nidb_walk_items(const NIDB_HEADER& h, uint64_t imageBytes,
                     const std::function<bool(const STRUCT_NIDB_PLACE&)>& item,
                     const std::function<bool(ENUM_IDB_PROBLEM, const STRUCT_NIDB_PLACE*)>& problem);
