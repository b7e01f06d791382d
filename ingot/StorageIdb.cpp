// IDBlock placement. Two forms are built from the loader container:
//   standard: sectors 0-3 (ZT28 header), "FlashData" at sector 4, "FlashBoot"
//             after it; sectors 0, 2, 3 scrambled, the boot code only when the
//             loader's RC4-disable flag is set.
//   new:      the "FlashHead" entry as stored, then every other loader entry
//             rounded up to 2048 bytes; scrambled sector by sector only when
//             the RC4-disable flag is set.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/idblock.h"
#include "ingot/Storage.h"

namespace {

// Reads loader entry index into a zeroed buffer of at least its size.
bool read_entry(const CZTBoot& boot, uint8_t index, std::vector<uint8_t>& out, uint64_t minSize)
{
    uint32_t size = 0, offset = 0, delay = 0;
    if (!boot.GetEntryProperty(BOOT_ENTRY_LOADER, index, size, offset, delay, nullptr))
        return false;
    if (!in_bounds(boot.GetBufferLength(), offset, size))
        return false;
    out.assign(std::max<uint64_t>(size, minSize), 0);
    return size == 0 || boot.GetEntryData(BOOT_ENTRY_LOADER, index, out.data());
}

// The loader-table index of name as the 8-bit value the IDBlock code keeps;
// "not found" (-1) becomes 0xFF, which the callers test for.
int entry_index(const CZTBoot& boot, const char* name)
{
    return boot.GetIndexByName(BOOT_ENTRY_LOADER, name) & 0xFF;
}

// The standard form as ingot stores it (STRUCT_IDB_FORM in common/formats/idblock.h):
// the loader's RC4-disable flag in sector 0 and in the images' scrambling,
// sector 2 without tags or checksums.
STRUCT_IDB_FORM ingot_idb_form(const CZTBoot& boot)
{
    const bool rc4Disabled = boot.GetRc4DisableFlag();
    return STRUCT_IDB_FORM{rc4Disabled ? 1u : 0u, false, rc4Disabled};
}

}  // namespace

bool CStorage::get_loader_size_from_name(const char* name, uint32_t& sectors, uint32_t& size)
{
    const CZTBoot& boot = *m_imageObject->GetBootObject();
    int index = entry_index(boot, name);
    if (index == 0xFF)
        return false;
    uint32_t offset = 0, delay = 0;
    if (!boot.GetEntryProperty(BOOT_ENTRY_LOADER, static_cast<uint8_t>(index), size, offset, delay,
                               nullptr))
        return false;
    uint64_t s = idb_round_sectors(size);
    sectors = s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
    return true;
}

// Sector 0 and 1 as create_idblock writes them. D + L is checked by the
// caller; a larger sum leaves the sector as it was.
void CStorage::make_idb_sector0(uint8_t* sector, uint32_t dataSectors, uint32_t bootSectors)
{
    MakeSector0(sector, dataSectors, bootSectors, ingot_idb_form(*m_imageObject->GetBootObject()).uiRc4Flag);
}

void CStorage::make_idb_sector1(uint8_t* sector) { MakeSector1(sector); }

// 0 ok; -1 no "FlashBoot"; -2 it cannot be read; -3 no "FlashData"; -4 it
// cannot be read; -5 the boot code is larger than the header can describe or
// than the buffer.
int CStorage::create_idblock(uint8_t* buffer, size_t bufferSize, uint32_t dataSectors,
                             uint32_t bootSectors, uint32_t dataSize, uint32_t bootSize)
{
    const CZTBoot& boot = *m_imageObject->GetBootObject();
    int bootIndex = entry_index(boot, "FlashBoot");
    if (bootIndex == 0xFF)
        return -1;
    std::vector<uint8_t> bootData;
    if (!read_entry(boot, static_cast<uint8_t>(bootIndex), bootData, bootSize))
        return -2;
    int dataIndex = entry_index(boot, "FlashData");
    if (dataIndex == 0xFF)
        return -3;
    std::vector<uint8_t> ddrData;
    if (!read_entry(boot, static_cast<uint8_t>(dataIndex), ddrData, dataSize))
        return -4;

    uint64_t codeEnd = (4ull + dataSectors + bootSectors) * SECTOR_SIZE;
    if (static_cast<uint64_t>(dataSectors) + bootSectors > IDB_MAX_BOOT_SECTORS ||
        codeEnd > bufferSize || dataSize > 512ull * dataSectors || bootSize > 512ull * bootSectors)
        return -5;

    // The checks above are the builder's, made here first so that the
    // buffer's size is part of them.
    if (MakeIDBlockDataForm(ddrData.data(), bootData.data(), buffer, dataSectors, bootSectors, dataSize,
                        bootSize, ingot_idb_form(boot)) != IDB_OK)
        return -5;
    return 0;
}

// 0 ok; -1 no "FlashHead"; -2 it cannot be read; -3 another entry cannot be
// read or does not fit the buffer.
int CStorage::create_new_dblock(uint8_t* buffer, size_t bufferSize, uint32_t /*headSectors*/,
                                uint32_t headSize)
{
    const CZTBoot& boot = *m_imageObject->GetBootObject();
    const bool scramble = boot.GetRc4DisableFlag();
    int headIndex = entry_index(boot, "FlashHead");
    if (headIndex == 0xFF)
        return -1;
    std::vector<uint8_t> data;
    if (!read_entry(boot, static_cast<uint8_t>(headIndex), data, headSize) || headSize > bufferSize)
        return -2;
    if (scramble)
        rc4_blocks(data.data(), headSize, RC4_TAIL::SCRAMBLE);
    if (headSize)
        std::memcpy(buffer, data.data(), headSize);

    uint64_t offset = headSize;
    uint8_t count = boot.GetEntryLoaderCount();
    for (int i = 0; i < count; ++i) {
        if (i == headIndex)
            continue;
        uint32_t size = 0, entryOffset = 0, delay = 0;
        if (!boot.GetEntryProperty(BOOT_ENTRY_LOADER, static_cast<uint8_t>(i), size, entryOffset,
                                   delay, nullptr))
            return -3;
        uint64_t rounded = (static_cast<uint64_t>(size) + 2047) / 2048 * 2048;
        if (!read_entry(boot, static_cast<uint8_t>(i), data, rounded) ||
            !in_bounds(bufferSize, offset, rounded))
            return -3;
        if (scramble)
            rc4_blocks(data.data(), size, RC4_TAIL::SCRAMBLE);
        if (rounded)
            std::memcpy(buffer + offset, data.data(), rounded);
        offset += rounded;
    }
    return 0;
}

// 0 ok; -1 no "FlashBoot"; -2 no "FlashData"; -3 the IDBlock output cannot be
// prepared; -4 building failed; -5 writing the output failed.
void CStorage::use_idb_placement(ENUM_IDB_MEDIUM medium)
{
    const STRUCT_IDB_PLACEMENT p = idb_placement(medium, m_idbSectors);
    m_idbCopies = p.copies;
    m_idbFirstSector = static_cast<uint32_t>(p.sectors[0]);
    m_idbSecondSector = static_cast<uint32_t>(p.sectors[1]);
}

int CStorage::write_idblock()
{
    std::printf("writing idblock...\n");
    uint32_t headSectors = 0, headSize = 0, dataSectors = 0, dataSize = 0, bootSectors = 0,
             bootSize = 0;
    bool newForm = get_loader_size_from_name("FlashHead", headSectors, headSize);
    if (newForm) {
        std::printf("creating new idblock...\n");
        if (headSectors == 0)
            headSectors = 1;  // marks the new form even for an empty header entry
    } else {
        if (!get_loader_size_from_name("FlashBoot", bootSectors, bootSize))
            return -1;
        if (!get_loader_size_from_name("FlashData", dataSectors, dataSize))
            return -2;
    }
    m_idbSectors = compute_idb_total_sector(dataSectors, bootSectors, headSectors);
    if (!prepare_write_idblock())
        return -3;

    std::vector<uint8_t> buffer(static_cast<size_t>(m_idbSectors) * SECTOR_SIZE, 0);
    int r = newForm ? create_new_dblock(buffer.data(), buffer.size(), headSectors, headSize)
                    : create_idblock(buffer.data(), buffer.size(), dataSectors, bootSectors,
                                     dataSize, bootSize);
    if (r != 0) {
        std::printf("Failed to create idblock,ret=%d\n", r);
        return -4;
    }

    const uint64_t pages = (static_cast<uint64_t>(m_idbSectors) + m_pageSectors - 1) / m_pageSectors;
    buffer.resize(pages * m_pageSize, 0);
    const uint32_t firstSectors[2] = {m_idbFirstSector, m_idbSecondSector};
    for (int copy = 0; copy < m_idbCopies && copy < 2; ++copy) {
        if (!fill_output_file(static_cast<uint64_t>(firstSectors[copy]) * SECTOR_SIZE))
            return -5;
        for (uint64_t i = 0; i < pages; ++i)
            if (!write_page(buffer.data() + i * m_pageSize, m_pageSize))
                return -5;
    }
    if (!post_write_idblock())
        return -5;
    return 0;
}
