#pragma once
// Loader container: the file that ships the DDR init code, the USB download
// loader ("471" and "472" entries) and the flash loader images ("loader"
// entries). CZTBoot is a read-only view of one container held in memory.
//
// Layout (all integers little-endian, packed):
//
//   header, at offset 0 (STRUCT_ZTBOOT_HEAD, the first 46 bytes are read)
//     0   4  uiTag           "BOOT" (0x544F4F42) or "LDR " (0x2052444C)
//     4   2  usSize          header size in bytes (kept, not interpreted)
//     6   4  dwVersion       byte 1 = major, byte 0 = minor
//    10   4  dwMergeVersion  for "LDR " at most 0x1000000
//    14   7  stReleaseTime   STRUCT_RELEASE_TIME
//    21   4  emSupportChip   ENUM_ZTDEVICE_TYPE
//    25   1  uc471EntryCount     26 4 dw471EntryOffset     30 1 uc471EntrySize
//    31   1  uc472EntryCount     32 4 dw472EntryOffset     36 1 uc472EntrySize
//    37   1  ucLoaderEntryCount  38 4 dwLoaderEntryOffset  42 1 ucLoaderEntrySize
//    43   1  ucSignFlag      'S' (0x53) when the container carries signatures
//    44   1  ucRc4Flag       non-zero: entry data are stored unscrambled
//    45   1  ucBootRc4Off    non-zero: 471/472 entries are stored unscrambled
//    46 ...  rest of the header (written by the packer, not read)
//
//   entry record (STRUCT_ZTBOOT_ENTRY); record i of a table starts at
//   table offset + i * record size
//     0   1  ucSize          record size (not read)
//     1   4  emType          table kind (not read)
//     5  40  szName          20 UTF-16LE units, zero padded
//    45   4  dwDataOffset    from the start of the file
//    49   4  dwDataSize      bytes
//    53   4  dwDataDelay     stored by the packer, handed out as is
//
//   last 4 bytes of the file: firmware CRC-32 (crc32) of every byte before them.
//
// Names are narrowed to 8-bit text by keeping the low byte of each unit.
#include <cstddef>
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/Property.h"

enum ENUM_ZTBOOTENTRY : uint32_t {
    BOOT_ENTRY_471 = 1,
    BOOT_ENTRY_472 = 2,
    BOOT_ENTRY_LOADER = 4,
};

// 32-bit chip code. 0x80 is the one named value; every other value holds four
// ASCII characters, most significant byte first when read as a number.
enum ENUM_ZTDEVICE_TYPE : uint32_t {
    ZT32_DEVICE = 0x80,
};

// Chip tag of the packers' command lines: "-ZT32" stands for 0x80, "-ZT"
// followed by exactly four characters for them as a number, the first one
// most significant. parse_chip_tag is false for anything else;
// chip_tag_of(code) gives the tag back for any code.
bool parse_chip_tag(const std::string& tag, uint32_t& code);
std::string chip_tag_of(uint32_t code);

#pragma pack(push, 1)
struct STRUCT_RELEASE_TIME {
    uint16_t usYear;
    uint8_t ucMonth;
    uint8_t ucDay;
    uint8_t ucHour;
    uint8_t ucMinute;
    uint8_t ucSecond;
};

struct STRUCT_ZTBOOT_HEAD {
    uint32_t uiTag;
    uint16_t usSize;
    uint32_t dwVersion;
    uint32_t dwMergeVersion;
    STRUCT_RELEASE_TIME stReleaseTime;
    uint32_t emSupportChip;
    uint8_t uc471EntryCount;
    uint32_t dw471EntryOffset;
    uint8_t uc471EntrySize;
    uint8_t uc472EntryCount;
    uint32_t dw472EntryOffset;
    uint8_t uc472EntrySize;
    uint8_t ucLoaderEntryCount;
    uint32_t dwLoaderEntryOffset;
    uint8_t ucLoaderEntrySize;
    uint8_t ucSignFlag;
    uint8_t ucRc4Flag;
    uint8_t ucBootRc4Off;
};

struct STRUCT_ZTBOOT_ENTRY {
    uint8_t ucSize;
    uint32_t emType;
    uint8_t szName[40];  // 20 UTF-16LE units
    uint32_t dwDataOffset;
    uint32_t dwDataSize;
    uint32_t dwDataDelay;
};
#pragma pack(pop)

static_assert(sizeof(STRUCT_RELEASE_TIME) == 7, "packed");
static_assert(sizeof(STRUCT_ZTBOOT_HEAD) == 46, "packed");
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, dwMergeVersion) == 10);
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, stReleaseTime) == 14);
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, emSupportChip) == 21);
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, uc471EntryCount) == 25);
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, uc472EntryCount) == 31);
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, ucLoaderEntryCount) == 37);
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, ucSignFlag) == 43);
static_assert(offsetof(STRUCT_ZTBOOT_HEAD, ucBootRc4Off) == 45);
static_assert(sizeof(STRUCT_ZTBOOT_ENTRY) == 57, "packed");
static_assert(offsetof(STRUCT_ZTBOOT_ENTRY, szName) == 5);
static_assert(offsetof(STRUCT_ZTBOOT_ENTRY, dwDataOffset) == 45);
static_assert(offsetof(STRUCT_ZTBOOT_ENTRY, dwDataDelay) == 53);

// ---- release time -------------------------------------------------------------
//
// A new container or update image is stamped with the time of the build:
// SOURCE_DATE_EPOCH (seconds since the epoch, taken as UTC) when it is set
// and valid (release_tm in common/source_date.h), else the local time.

// The record of a broken-down time: year tm_year + 1900, month tm_mon + 1,
// then day, hour, minute and second as they are.
STRUCT_RELEASE_TIME release_time_of(const struct tm& t);
// The record of the SOURCE_DATE_EPOCH value text; false, out unchanged, when
// text is no valid value.
bool release_time_from_epoch(const char* text, STRUCT_RELEASE_TIME& out);
// The release time of a new image at the time of the call; all zero when
// the local time cannot be had.
STRUCT_RELEASE_TIME release_time_now();
// The seconds since the epoch of a stored release time read as UTC; false
// for a year before 1970 or a field out of its range (month 1-12, day 1-31,
// hour 0-23, minute and second 0-59).
bool release_time_epoch(const STRUCT_RELEASE_TIME& t, time_t& when);

constexpr uint32_t ZTBOOT_TAG_BOOT = 0x544F4F42;  // "BOOT"
constexpr uint32_t ZTBOOT_TAG_LDR = 0x2052444C;   // "LDR "
constexpr uint32_t ZTBOOT_MAX_LDR_MERGE_VERSION = 0x1000000;
constexpr uint8_t ZTBOOT_SIGN_FLAG = 0x53;        // 'S'
constexpr int ZTBOOT_NAME_UNITS = 20;

// ObjectInit results.
constexpr int ZTBOOT_OK = 0;
constexpr int ZTBOOT_ERR_NO_BUFFER = -1;
constexpr int ZTBOOT_ERR_CRC = -2;
constexpr int ZTBOOT_ERR_TAG = -3;
constexpr int ZTBOOT_ERR_MERGE_VERSION = -4;
// Header, an entry table or an entry's data lies outside the container (or a
// table's record size is too small to hold an entry record).
constexpr int ZTBOOT_ERR_BOUNDS = -5;

// ---- walking the entry tables ------------------------------------------------
//
// One entry table as the header describes it.
struct ZTBootTable {
    ENUM_ZTBOOTENTRY kind = BOOT_ENTRY_471;
    uint32_t uiOffset = 0;
    uint8_t ucRecordSize = 0;
    uint8_t ucCount = 0;
};

// The header's three tables in the order they are walked: 471, 472, loader.
std::array<ZTBootTable, 3> ztboot_tables(const STRUCT_ZTBOOT_HEAD& head);

// The entry's name narrowed to 8-bit text, up to its first NUL (at most 20
// characters), as stored.
std::string ztboot_entry_name(const STRUCT_ZTBOOT_ENTRY& entry);

enum ENUM_ZTBOOT_PROBLEM {
    // A table with entries lies outside the body, its record size cannot hold
    // an entry record, or one of its records cannot be read; its entries are
    // not walked.
    ZTBOOT_TABLE_OUTSIDE,
    // An entry's data lie outside the body.
    ZTBOOT_DATA_OUTSIDE,
};

// Walks the entry tables of head over a container whose bytes before the
// checksum number body, reading each record through read (off, buffer, n:
// true when all n bytes were read). Each failed check goes to problem(kind,
// table, entry: null for a table); true stops the walk. entry(), when given,
// gets every record that was read, after the check of its data, with its
// index in its table. Returns false when problem() stopped the walk.
bool ztboot_walk_entries(
    const STRUCT_ZTBOOT_HEAD& head, uint64_t body, const std::function<bool(uint64_t, void*, size_t)>& read,
    const std::function<void(const ZTBootTable&, unsigned, const STRUCT_ZTBOOT_ENTRY&)>& entry,
    const std::function<bool(ENUM_ZTBOOT_PROBLEM, const ZTBootTable&, const STRUCT_ZTBOOT_ENTRY*)>& problem);

// Clears count bytes of dst, then copies the low byte of each of the first
// count UTF-16 units.
void wchar_To_char(const uint16_t* src, char* dst, int32_t count);

class CZTBoot {
public:
    property<CZTBoot, bool, READ_ONLY> BootRc4Off;
    property<CZTBoot, bool, READ_ONLY> Rc4DisableFlag;
    property<CZTBoot, bool, READ_ONLY> SignFlag;
    property<CZTBoot, uint32_t, READ_ONLY> Version;
    property<CZTBoot, uint32_t, READ_ONLY> MergeVersion;
    property<CZTBoot, STRUCT_RELEASE_TIME, READ_ONLY> ReleaseTime;
    property<CZTBoot, ENUM_ZTDEVICE_TYPE, READ_ONLY> SupportDevice;
    property<CZTBoot, uint8_t, READ_ONLY> Entry471Count;
    property<CZTBoot, uint8_t, READ_ONLY> Entry472Count;
    property<CZTBoot, uint8_t, READ_ONLY> EntryLoaderCount;

    // Takes ownership of lpData, which must come from new uint8_t[]; the
    // destructor releases it. A null pointer is kept as null. Nothing is parsed
    // here: call ObjectInit next.
    CZTBoot(uint8_t* lpData, uint32_t uiLength);
    CZTBoot(std::unique_ptr<uint8_t[]> data, uint32_t uiLength);
    ~CZTBoot() = default;
    CZTBoot(const CZTBoot&) = delete;
    CZTBoot& operator=(const CZTBoot&) = delete;

    // Checks and decodes the container; call once before anything else.
    //  0 ok; -1 no buffer; -2 checksum mismatch (tested before the tag);
    //  -3 unknown tag; -4 "LDR " with merge version above 0x1000000;
    //  -5 header, a table or an entry's data outside the container.
    // Until it returns 0 every entry operation answers false / -1.
    int ObjectInit();

    // True when the firmware CRC-32 of all but the last 4 bytes equals them.
    bool CrcCheck() const;

    bool GetBootRc4Off() const { return m_bBootRc4Off; }
    bool GetRc4DisableFlag() const { return m_bRc4DisableFlag; }
    bool GetSignFlag() const { return m_bSignFlag; }
    uint32_t GetVersion() const { return m_uiVersion; }
    uint32_t GetMergeVersion() const { return m_uiMergeVersion; }
    STRUCT_RELEASE_TIME GetReleaseTime() const { return m_stReleaseTime; }
    ENUM_ZTDEVICE_TYPE GetSupportDevice() const { return m_emSupportDevice; }
    uint8_t GetEntry471Count() const { return m_table471.ucCount; }
    uint8_t GetEntry472Count() const { return m_table472.ucCount; }
    uint8_t GetEntryLoaderCount() const { return m_tableLoader.ucCount; }
    uint16_t GetHeaderSize() const { return m_usHeaderSize; }
    uint32_t GetStoredCrc() const { return m_uiCrc; }

    // False, writing nothing, for an unknown kind or index >= count. Otherwise
    // writes size, offset and delay and, when name is not null, 20 bytes of
    // narrowed name with the 20th forced to 0 (name must hold 20 bytes).
    bool GetEntryProperty(ENUM_ZTBOOTENTRY kind, uint8_t index, uint32_t& size,
                          uint32_t& offset, uint32_t& delay, char* name) const;

    // Copies record index of the table, its name in all 20 units (unlike
    // GetEntryProperty, which forces the 20th to NUL); false for an unknown
    // kind, index >= count, or a record no longer inside the buffer (callers
    // may have patched the bytes after init).
    bool ReadEntry(ENUM_ZTBOOTENTRY kind, uint8_t index, STRUCT_ZTBOOT_ENTRY& entry) const;

    // Copies the entry's data into dst, which must hold its size (see
    // GetEntryProperty). Same refusals.
    bool GetEntryData(ENUM_ZTBOOTENTRY kind, uint8_t index, uint8_t* dst) const;

    // Index of the first record whose whole narrowed name equals name exactly
    // (case-sensitive), or -1 for an unknown kind, an empty table or no match.
    int32_t GetIndexByName(ENUM_ZTBOOTENTRY kind, const char* name) const;

    // Writes the entry's data to a new or truncated file. False for the same
    // refusals and when the file cannot be created or written completely.
    bool SaveEntryFile(ENUM_ZTBOOTENTRY kind, uint8_t index, const char* path) const;
    bool SaveEntryFile(ENUM_ZTBOOTENTRY kind, uint8_t index, const std::string& path) const
    {
        return SaveEntryFile(kind, index, path.c_str());
    }

    // The container bytes, for callers that patch entry data or the sign flag
    // in place (the decoded header does not follow such changes).
    uint8_t* GetBuffer() { return m_lpData.get(); }
    const uint8_t* GetBuffer() const { return m_lpData.get(); }
    uint32_t GetBufferLength() const { return m_uiLength; }

private:
    using Table = ZTBootTable;

    void BindProperties();
    const Table* SelectTable(ENUM_ZTBOOTENTRY kind) const;
    bool EntryDataInBounds(const STRUCT_ZTBOOT_ENTRY& entry) const;

    bool m_bBootRc4Off = false;
    bool m_bRc4DisableFlag = false;
    bool m_bSignFlag = false;
    uint32_t m_uiVersion = 0;
    uint32_t m_uiMergeVersion = 0;
    STRUCT_RELEASE_TIME m_stReleaseTime{};
    ENUM_ZTDEVICE_TYPE m_emSupportDevice{};
    Table m_table471;
    Table m_table472;
    Table m_tableLoader;
    uint32_t m_uiCrc = 0;

    std::unique_ptr<uint8_t[]> m_lpData;
    uint32_t m_uiLength = 0;
    uint16_t m_usHeaderSize = 0;
};
