#include "common/formats/idblock.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"

namespace {

constexpr uint32_t kSec = SECTOR_SIZE;
// The small-chip layout: two 8-sector DDR copies at sectors 4 and 12.
constexpr uint32_t kNanoDdrSectors = IDB_NANO_DDR_SECTORS;
// Largest L for which the small-chip image and its CRC range stay within 32 bits.
constexpr uint64_t kNanoMaxLoaderSectors = 0xFFFFFFFFull / SECTOR_SIZE - IDB_NANO_LOADER_SECTOR;

template <typename T>
void put_sector(uint8_t* pSector, const T& rec)
{
    static_assert(sizeof(T) == SECTOR_SIZE);
    write_record(pSector, kSec, 0, rec);
}

template <typename T>
T get_sector(const uint8_t* pSector)
{
    T rec;
    read_record(pSector, kSec, 0, &rec);
    return rec;
}

// Stores the CRC-16 of the plain sectors 0, 1 and 3 in sector 2.
void fill_sec2_crcs(uint8_t* sec2, const uint8_t* sec0, const uint8_t* sec1, const uint8_t* sec3)
{
    auto rec = get_sector<ZT28_IDB_SEC2>(sec2);
    rec.usSec0Crc = crc16(sec0, kSec);
    rec.usSec1Crc = crc16(sec1, kSec);
    rec.usSec3Crc = crc16(sec3, kSec);
    put_sector(sec2, rec);
}

void set_boot_code_crc(uint8_t* sec2, const uint8_t* code, uint32_t bytes)
{
    auto rec = get_sector<ZT28_IDB_SEC2>(sec2);
    rec.uiBootCodeCrc = crc32(code, bytes, nullptr);
    put_sector(sec2, rec);
}

bool images_ok(const uint8_t* pDDR, uint32_t ddrBytes, const uint8_t* pLoader, uint32_t loaderBytes,
               const uint8_t* out)
{
    return out && (pDDR || ddrBytes == 0) && (pLoader || loaderBytes == 0);
}

}  // namespace

// ---- standard layout ("ZT28") ----

bool MakeSector0(uint8_t* pSector, uint32_t usFlashDataSec, uint32_t usFlashBootSec, uint32_t uiRc4Flag)
{
    if (uint64_t(usFlashDataSec) + usFlashBootSec > IDB_MAX_BOOT_SECTORS)
        return false;
    ZT28_IDB_SEC0 rec{};
    rec.dwTag = IDB_TAG;
    rec.uiRc4Flag = uiRc4Flag;
    rec.usBootCode1Offset = 4;
    rec.usBootCode2Offset = 4;
    rec.usBootDataSize = static_cast<uint16_t>(usFlashDataSec);
    rec.usBootCodeSize = static_cast<uint16_t>(usFlashDataSec + usFlashBootSec);
    put_sector(pSector, rec);
    return true;
}

bool MakeSector1(uint8_t* pSector)
{
    ZT28_IDB_SEC1 rec{};
    rec.usSysReservedBlock = 12;
    rec.usDisk0Size = 0xFFFF;
    rec.uiChipTag = IDB_CHIP_TAG_ZT28;
    put_sector(pSector, rec);
    return true;
}

bool MakeSector2(uint8_t* pSector)
{
    ZT28_IDB_SEC2 rec{};
    std::memcpy(rec.szVcTag, "VC", 3);
    std::memcpy(rec.szCrcTag, "CRC", 4);
    put_sector(pSector, rec);
    return true;
}

bool MakeSector3(uint8_t* pSector)
{
    put_sector(pSector, ZT28_IDB_SEC3{});
    return true;
}

int MakeIDBlockData(const uint8_t* pDDR, const uint8_t* pLoader, uint8_t* lpIDBlock,
                    uint32_t usFlashDataSec, uint32_t usFlashBootSec,
                    uint32_t dwLoaderDataSize, uint32_t dwLoaderSize)
{
    return MakeIDBlockDataForm(pDDR, pLoader, lpIDBlock, usFlashDataSec, usFlashBootSec, dwLoaderDataSize,
                               dwLoaderSize, STRUCT_IDB_FORM{});
}

int MakeIDBlockDataForm(const uint8_t* pDDR, const uint8_t* pLoader, uint8_t* lpIDBlock,
                    uint32_t usFlashDataSec, uint32_t usFlashBootSec,
                    uint32_t dwLoaderDataSize, uint32_t dwLoaderSize, const STRUCT_IDB_FORM& form)
{
    if (!images_ok(pDDR, dwLoaderDataSize, pLoader, dwLoaderSize, lpIDBlock))
        return IDB_ERR_ARGUMENT;
    if (uint64_t(usFlashDataSec) + usFlashBootSec > IDB_MAX_BOOT_SECTORS)
        return IDB_ERR_TOO_BIG;
    if (dwLoaderDataSize > uint64_t(usFlashDataSec) * kSec || dwLoaderSize > uint64_t(usFlashBootSec) * kSec)
        return IDB_ERR_SIZE;

    uint8_t sec[4][SECTOR_SIZE] = {};
    MakeSector0(sec[0], usFlashDataSec, usFlashBootSec, form.uiRc4Flag);
    MakeSector1(sec[1]);
    MakeSector3(sec[3]);
    if (form.bSector2Checks) {
        MakeSector2(sec[2]);
        fill_sec2_crcs(sec[2], sec[0], sec[1], sec[3]);
    }

    std::memcpy(lpIDBlock, sec[0], kSec);
    std::memcpy(lpIDBlock + kSec, sec[1], kSec);
    std::memcpy(lpIDBlock + 3 * kSec, sec[3], kSec);

    uint8_t* code = lpIDBlock + 4 * kSec;
    uint8_t* loader = code + size_t(usFlashDataSec) * kSec;
    if (dwLoaderDataSize)
        std::memcpy(code, pDDR, dwLoaderDataSize);
    if (dwLoaderSize)
        std::memcpy(loader, pLoader, dwLoaderSize);
    if (form.bScrambleImages) {
        rc4_blocks(code, dwLoaderDataSize, RC4_TAIL::SCRAMBLE);
        rc4_blocks(loader, dwLoaderSize, RC4_TAIL::SCRAMBLE);
    }

    if (form.bSector2Checks)
        set_boot_code_crc(sec[2], code, (usFlashDataSec + usFlashBootSec) * kSec);
    std::memcpy(lpIDBlock + 2 * kSec, sec[2], kSec);

    rc4(lpIDBlock, kSec);
    rc4(lpIDBlock + 2 * kSec, kSec);
    rc4(lpIDBlock + 3 * kSec, kSec);
    return IDB_OK;
}

// ---- small-chip layout ("NANO") ----

bool MakeNanoSector0(uint8_t* pSector, const uint8_t* pDDR, uint32_t dwDDRSize,
                     uint32_t /*usFlashDataSec*/, uint32_t usFlashBootSec)
{
    if (dwDDRSize > IDB_NANO_DDR_MAX || (!pDDR && dwDDRSize))
        return false;
    uint8_t ddr[IDB_NANO_DDR_MAX] = {};
    if (dwDDRSize)
        std::memcpy(ddr, pDDR, dwDDRSize);

    ZTNANO_IDB_SEC0 rec{};
    rec.dwTag = IDB_TAG;
    rec.uiRc4Flag = 1;
    rec.dwNandBoot2Offset = IDB_NANO_LOADER_SECTOR;
    rec.dwNandBoot2Size = usFlashBootSec;
    rec.dwNandBoot1stOffset = 4;
    rec.dwNandBoot1stSize = kNanoDdrSectors;
    rec.dwNandBoot2stOffset = 4 + kNanoDdrSectors;
    rec.dwNandBoot2stSize = kNanoDdrSectors;
    for (uint32_t i = 0; i < kNanoDdrSectors; ++i)
        rec.usCrc[i] = crc_ccitt(ddr + i * kSec, kSec);
    put_sector(pSector, rec);
    return true;
}

bool MakeNanoSector1(uint8_t* pSector)
{
    ZTNANO_IDB_SEC1 rec{};
    rec.usSysReservedBlock = 12;
    rec.usDisk1Size = 0xFFFF;
    rec.uiChipTag = IDB_CHIP_TAG_NANO;
    put_sector(pSector, rec);
    return true;
}

bool MakeNanoSector2(uint8_t* pSector) { return MakeSector2(pSector); }

bool MakeNanoSector3(uint8_t* pSector)
{
    put_sector(pSector, ZTNANO_IDB_SEC3{});
    return true;
}

int MakeNanoIDBlockData(const uint8_t* pDDR, const uint8_t* pLoader, uint8_t* lpIDBlock,
                        uint32_t usFlashDataSec, uint32_t usFlashBootSec,
                        uint32_t dwLoaderDataSize, uint32_t dwLoaderSize)
{
    if (!images_ok(pDDR, dwLoaderDataSize, pLoader, dwLoaderSize, lpIDBlock))
        return IDB_ERR_ARGUMENT;
    if (dwLoaderDataSize > IDB_NANO_DDR_MAX || usFlashBootSec > kNanoMaxLoaderSectors)
        return IDB_ERR_TOO_BIG;
    if (dwLoaderSize > uint64_t(usFlashBootSec) * kSec)
        return IDB_ERR_SIZE;

    uint8_t sec[4][SECTOR_SIZE];
    MakeNanoSector0(sec[0], pDDR, dwLoaderDataSize, usFlashDataSec, usFlashBootSec);
    MakeNanoSector1(sec[1]);
    MakeNanoSector2(sec[2]);
    MakeNanoSector3(sec[3]);
    fill_sec2_crcs(sec[2], sec[0], sec[1], sec[3]);

    std::memcpy(lpIDBlock, sec[0], kSec);
    std::memcpy(lpIDBlock + kSec, sec[1], kSec);
    std::memcpy(lpIDBlock + 3 * kSec, sec[3], kSec);

    uint8_t* code = lpIDBlock + 4 * kSec;
    if (dwLoaderDataSize) {
        std::memcpy(code, pDDR, dwLoaderDataSize);
        std::memcpy(code + kNanoDdrSectors * kSec, pDDR, dwLoaderDataSize);
    }
    if (dwLoaderSize)
        std::memcpy(lpIDBlock + IDB_NANO_LOADER_SECTOR * kSec, pLoader, dwLoaderSize);

    set_boot_code_crc(sec[2], code, (usFlashBootSec + 2 * kNanoDdrSectors) * kSec);
    std::memcpy(lpIDBlock + 2 * kSec, sec[2], kSec);

    rc4(lpIDBlock, kSec);
    rc4(lpIDBlock + 2 * kSec, kSec);
    return IDB_OK;
}

// ---- reading ----

namespace {

// Where the parts lie, by the layout's sector 0.
void find_parts(STRUCT_IDB_OLD& r)
{
    if (r.bNano) {
        r.ullDdrSector = r.nano0.dwNandBoot1stOffset;
        r.ullDdrSectors = r.nano0.dwNandBoot1stSize;
        r.ullLoaderSector = r.nano0.dwNandBoot2Offset;
        r.ullLoaderSectors = r.nano0.dwNandBoot2Size;
        r.ullTotalSectors = r.ullLoaderSector + r.ullLoaderSectors;
        r.ullCodeSectors = r.ullTotalSectors >= IDB_HEADER_SECTORS ? r.ullTotalSectors - IDB_HEADER_SECTORS : 0;
        return;
    }
    const uint16_t data = r.sec0.usBootDataSize, code = r.sec0.usBootCodeSize;
    r.ullDdrSector = IDB_HEADER_SECTORS;
    r.ullDdrSectors = data;
    r.ullLoaderSector = IDB_HEADER_SECTORS + uint64_t(data);
    r.ullLoaderSectors = code >= data ? code - data : 0;
    r.ullCodeSectors = code;
    r.ullTotalSectors = IDB_HEADER_SECTORS + uint64_t(code);
}

}  // namespace

bool idb_read_old(const uint8_t* head, size_t headBytes, uint64_t fileBytes, bool wholeFile, ENUM_IDB_READ_AS as,
                  STRUCT_IDB_OLD& r, const IdbProblem& problem)
{
    r = STRUCT_IDB_OLD{};
    const size_t have = static_cast<size_t>(std::min<uint64_t>(headBytes, fileBytes));
    if (have < kSec) {
        problem(IDB_NO_TAG, r);
        return false;
    }
    std::memcpy(r.sec[0], head, kSec);
    r.bScrambledHeader = get_le32(r.sec[0]) != IDB_TAG;
    if (r.bScrambledHeader)
        rc4(r.sec[0], kSec);
    if (get_le32(r.sec[0]) != IDB_TAG) {
        problem(IDB_NO_TAG, r);
        return false;
    }
    r.sec0 = get_sector<ZT28_IDB_SEC0>(r.sec[0]);
    r.nano0 = get_sector<ZTNANO_IDB_SEC0>(r.sec[0]);
    r.bScrambledParts = (r.sec0.uiRc4Flag & 0xFF) == 0;
    if (have < IDB_HEADER_SECTORS * kSec) {
        problem(IDB_HEADER_CUT, r);
        return false;
    }
    std::memcpy(r.sec[1], head + kSec, 3 * kSec);
    r.sec1 = get_sector<ZT28_IDB_SEC1>(r.sec[1]);
    r.bNano = as == IDB_READ_BY_CHIP_TAG && r.sec1.uiChipTag == IDB_CHIP_TAG_NANO;
    // Sector 1 is always plain; the small-chip layout keeps sector 3 plain too.
    if (r.bScrambledHeader) {
        rc4(r.sec[2], kSec);
        if (!r.bNano)
            rc4(r.sec[3], kSec);
    }
    r.sec2 = get_sector<ZT28_IDB_SEC2>(r.sec[2]);
    find_parts(r);
    if (!r.bNano && r.sec0.usBootDataSize > r.sec0.usBootCodeSize && problem(IDB_DATA_OVER_CODE, r))
        return false;
    const uint64_t fileSectors = fileBytes / kSec;
    if (r.ullDdrSector < IDB_HEADER_SECTORS || !in_bounds(fileSectors, r.ullDdrSector, r.ullDdrSectors) ||
        !in_bounds(fileSectors, r.ullLoaderSector, r.ullLoaderSectors) || r.ullTotalSectors < IDB_HEADER_SECTORS) {
        problem(IDB_PARTS_OUTSIDE, r);
        return false;
    }
    if (wholeFile && fileBytes != r.ullTotalSectors * kSec && problem(IDB_LENGTH, r))
        return false;
    return true;
}

bool idb_old_signed(const STRUCT_IDB_OLD& r, const uint8_t* data)
{
    if (r.bNano || r.ullDdrSectors < IDB_RSAK_SECTORS || !data)
        return false;
    uint8_t h[SECURE_HEADER_SIZE];
    std::memcpy(h, data, sizeof(h));
    if (r.bScrambledParts)
        rc4_blocks(h, sizeof(h), RC4_TAIL::KEEP_PLAIN);
    return get_le32(h) == RSAK_MAGIC;
}

ZT28_IDB_SEC0 idb_unsigned_sec0(const ZT28_IDB_SEC0& sec0)
{
    ZT28_IDB_SEC0 s = sec0;
    s.usBootDataSize = static_cast<uint16_t>(sec0.usBootDataSize - IDB_RSAK_SECTORS);
    s.usBootCodeSize = static_cast<uint16_t>(sec0.usBootCodeSize - IDB_RSAK_SECTORS);
    return s;
}

// ---- the new format's item table ----

bool nidb_cert_area(const NIDB_HEADER& h)
{
    return h.usItemCount > 0 && h.items[0].usOffset == NIDB_CERT_ITEM_SECTOR;
}

bool nidb_walk_items(const NIDB_HEADER& h, uint64_t imageBytes,
                     const std::function<bool(const STRUCT_NIDB_PLACE&)>& item,
                     const std::function<bool(ENUM_IDB_PROBLEM, const STRUCT_NIDB_PLACE*)>& problem)
{
    if (h.usItemCount > NIDB_MAX_ITEMS) {
        problem(IDB_ITEM_COUNT, nullptr);
        return false;
    }
    for (size_t i = 0; i < h.usItemCount; ++i) {
        STRUCT_NIDB_PLACE p;
        p.index = i;
        p.off = uint64_t{h.items[i].usOffset} * kSec;
        p.len = uint64_t{h.items[i].usSize} * kSec;
        if (!nidb_item_in_image(p.off, p.len, imageBytes) && problem(IDB_ITEM_OUTSIDE, &p))
            return false;
        if (!item(p))
            return false;
    }
    return true;
}
