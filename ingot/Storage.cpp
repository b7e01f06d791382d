/*
 * Turns an input image into flash output, laid out in pages and blocks. Callers run storage_init
 * first, which settles the geometry, loads an update package and opens out_image.bin where the
 * layout needs it, and then create_image. For a package with an item table, create_image
 * classifies and checks the items, writes the IDBlock unless an env item is present, and then
 * writes the partitions in table order. The steps share the open output file, the parameter buffer
 * and the GPT and env flags, which decide where partitions land. Subclasses can hold pages back,
 * so finish_pages runs before the file is measured, moved in or closed.
 */
#include "ingot/Storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>

#include "common/bytes.h"
#include "common/formats/idblock.h"
#include "common/formats/parm.h"
#include "common/param.h"
#include "common/os/linux/platform.h"
#include "ingot/message.h"


// Sizes arrive in KiB and are kept both in bytes and in 512-byte sectors: a 128 KiB block becomes
// 131072 bytes and 256 sectors. Both forms must stay in step, as use_sector_geometry keeps them.
CStorage::CStorage(ENUM_FLASH_TYPE flashType, INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB,
                   uint32_t pageKiB, uint32_t oobBytes, std::string inputPath,
                   std::string outputDir, bool twoKData)
    : m_strInputFile(std::move(inputPath)),
      m_imageObject(std::make_unique<CZTImage>()),
      m_twoKData(twoKData),
      m_strOutputDir(std::move(outputDir)),
      m_flashType(flashType),
      m_inputFormat(inputFormat),
      m_blockSize(blockKiB * 1024),
      m_pageSize(pageKiB * 1024),
      m_oobSize(oobBytes),
      m_blockSectors(blockKiB * 2),
      m_pageSectors(pageKiB * 2)
{
}

CStorage::~CStorage() = default;

std::string CStorage::output_path(const std::string& fileName) const
{
    std::string path = m_strOutputDir;
    if (path.empty() || path.back() != '/')
        path += "/";
    return path + fileName;
}

bool CStorage::open_output(const std::string& path)
{
    // Pages still pending belong to the previous file, so it is flushed and closed before the path
    // and the handle change.
    if (!close_output())
        return false;  // the previous file has reported its failure
    m_strOutputFile = path;
    // Creating an output truncates it: when it is the input, that would
    // destroy the input and write an empty or garbled image.
    if (same_file(path, m_strInputFile)) {
        std::printf("failed to create %s,it is the input file\n", path.c_str());
        return false;
    }
    if (!m_outFile.open(path)) {
        std::printf("failed to create %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    return true;
}

bool CStorage::close_output()
{
    // The flush result is kept rather than returned at once, so the file is closed even when a
    // pending write failed, and either failure makes the result false.
    const bool ok = finish_pages();
    return m_outFile.close() && ok;
}

bool CStorage::finish_output()
{
    // The backup table goes in before the block padding, because the padding must follow the last
    // data in the file. With no file open, both steps are skipped and the call succeeds.
    if (m_outFile.is_open() && !m_gptBackup.empty() && !write_gpt_backup())
        return false;
    if (m_outFile.is_open() && (!align_to_block() || !close_output())) {
        print_error("failed to write image,ret=%d", WRITE_ERR_OUTPUT);
        return false;
    }
    return true;
}

bool CStorage::partition_file_name(const std::string& name, std::string& file)
{
    // Without a colon, find returns npos and substr keeps the whole name. "system:grow" becomes
    // "system.img". The file name is set even when the base name is refused, so callers must test
    // the result first.
    const std::string base = name.substr(0, name.find(':'));
    file = base + ".img";
    return is_safe_name(base);
}

bool CStorage::open_partition_file(const STRUCT_ZTIMAGE_ITEM& item)
{
    const std::string name = item_name(item);
    std::string file;
    if (!partition_file_name(name, file)) {
        std::printf("invalid partition name %s\n", name.c_str());
        return false;
    }
    const std::string path = output_path(file);
    if (!open_output(path))
        return false;
    std::printf("preparing %s saving at %s\n", name.c_str(), path.c_str());
    return true;
}

// SLC and SPI NAND: partitions are addressed in 32-bit sector counts, so the
// device the geometry describes has as many whole blocks (of block / page
// pages of the page size) as fit in 2^32 sectors. SPI NOR and eMMC: the
// device ends after the last usable sector of the GPT written for it; on a
// device of known size, at its end, or before its backup table with a GPT.
uint64_t CStorage::device_bytes_from(uint64_t startSector, bool gpt) const
{
    // The default end is exclusive, one past the last usable sector, so the subtraction below
    // gives a sector count without a correction.
    uint64_t endSector = GPT_LAST_USABLE_SECTOR + 1;
    if (m_deviceSectors != 0)
        endSector = gpt ? m_deviceSectors - gpt::kBackupSectors : m_deviceSectors;
    if (m_flashType == FLASH_SLC || m_flashType == FLASH_SPINAND) {
        endSector = 1ull << 32;
        // Drops the partial block at the end of the 32-bit sector range. With 384-sector blocks,
        // 4294967296 is cut to 4294967040; with 256-sector blocks it stays as it is.
        if (m_blockSectors != 0)
            endSector = endSector / m_blockSectors * m_blockSectors;
    }
    // A start at or past the end gives 0. The unsigned subtraction would otherwise wrap to a huge
    // room and let every item pass check_item_room.
    return startSector < endSector ? (endSector - startSector) * SECTOR_SIZE : 0;
}

void CStorage::use_sector_geometry(uint8_t fillByte)
{
    // Page and block are both one sector, so padding to a block never adds more than the rest of a
    // sector. The fill byte must be set before storage_init builds m_fillPage from it.
    m_blockSize = m_pageSize = SECTOR_SIZE;
    m_blockSectors = m_pageSectors = 1;
    m_fillByte = fillByte;
}

bool CStorage::storage_init()
{
    if (!check_geometry())
        return false;
    // Built once the geometry has been accepted, since it depends on the page size and fill byte.
    // The padding code below hands this buffer out as a page of data.
    m_fillPage.assign(m_pageSize, m_fillByte);
    if (m_inputFormat == INPUT_UPDATE) {
        int r = m_imageObject->ObjectInit(m_strInputFile);
        if (r != 0) {
            std::printf("failed to load firmware,ret=%d\n", r);
            return false;
        }
        // These layouts write one file per piece and open them later.
        if (!m_padToPartition)
            return true;
    }
    return open_output(output_path("out_image.bin"));
}

// Without the 2K layout a page is appended as it is. In the 2K layout the data
// of one page is spread over ceil(page / 2048) pages, each holding 2048 data
// bytes followed by fill bytes. A page smaller than 2048 bytes holds its own
// size of data, so a call never reads past the page it was given.
bool CStorage::write_page(const uint8_t* data, uint32_t length)
{
    // Only this branch honours length, which lets fill_output_file append part of a page. The 2K
    // branch reads a full m_pageSize bytes from data whatever length says.
    if (!m_twoKData)
        return m_outFile.write(data, length);
    std::vector<uint8_t> page(m_pageSize);
    uint32_t used = 0;
    while (used < m_pageSize) {
        // A 4096-byte page gives two output pages, each with 2048 data bytes and 2048 fill bytes.
        // A 512-byte page gives one page of 512 data bytes and no fill.
        uint32_t piece = std::min<uint32_t>(2048, m_pageSize - used);
        std::memset(page.data(), m_fillByte, page.size());
        std::memcpy(page.data(), data + used, piece);
        if (!m_outFile.write(page.data(), page.size()))
            return false;
        used += piece;
    }
    return true;
}

bool CStorage::write_pages(const uint8_t* data, uint64_t count)
{
    // Contiguous pages go out in a single write here; the 2K layout has to spread each one
    // separately through write_page.
    if (!m_twoKData)
        return m_outFile.write(data, count * m_pageSize);
    for (uint64_t i = 0; i < count; ++i)
        if (!write_page(data + i * m_pageSize, m_pageSize))
            return false;
    return true;
}

bool CStorage::write_fill_pages(uint64_t count)
{
    if (!m_twoKData)
        return m_outFile.fill(m_fillByte, count * m_pageSize);
    for (uint64_t i = 0; i < count; ++i)
        if (!write_page(m_fillPage.data(), m_pageSize))
            return false;
    return true;
}

bool CStorage::fill_output_file(uint64_t offset)
{
    // Pages still held by the layout are not yet counted in the file size, so measuring without
    // this flush would make the gap too large.
    if (!finish_pages())
        return false;
    uint64_t size = m_outFile.size();
    // An offset inside the file only moves the position, and the following write replaces what is
    // there. This lets items be written out of offset order.
    if (offset <= size)
        return m_outFile.seek(offset);
    // An earlier seek may have left the position in the middle of the file, so it returns to the
    // end before fill is appended.
    if (!m_outFile.seek(size))
        return false;
    uint64_t gap = offset - size;
    // With 512-byte pages, a file of 1000 bytes and an offset of 3000, the gap of 2000 becomes 3
    // whole pages (1536 bytes) and a partial page of 464.
    uint64_t whole = gap / m_pageSize;
    if (whole && !write_fill_pages(whole))
        return false;
    if (gap % m_pageSize)
        return write_page(m_fillPage.data(), static_cast<uint32_t>(gap % m_pageSize));
    return true;
}

bool CStorage::align_to_block()
{
    if (!m_outFile.is_open())
        return true;
    if (!finish_pages())
        return false;
    uint64_t size = m_outFile.size();
    if (!m_outFile.seek(size))
        return false;
    if (size % m_blockSize == 0)
        return true;
    // With 128 KiB blocks and 2 KiB pages, a file of 133120 bytes lacks 129024 bytes to reach
    // 262144, which is 63 pages.
    uint64_t pad = (size + m_blockSize - 1) / m_blockSize * m_blockSize - size;
    uint64_t pages = (pad + m_pageSize - 1) / m_pageSize;
    if (m_twoKData) {
        // In the 2K layout one write_page call emits k pages, so the page count is turned into a
        // number of calls. For 4096-byte pages k is 2, and 30 missing pages take 15 calls.
        uint64_t k = (m_pageSize + 2047) / 2048;
        pages = (pages + k - 1) / k;
    }
    for (uint64_t i = 0; i < pages; ++i)
        if (!write_page(m_fillPage.data(), m_pageSize))
            return false;
    return true;
}

uint32_t CStorage::partition_pages(const STRUCT_ZTIMAGE_ITEM& item) const
{
    // Rounds up, so 9 sectors at 4 sectors per page need 3 pages. The sum is made in 64 bits
    // because a partition size near the 32-bit limit would wrap.
    return static_cast<uint32_t>((static_cast<uint64_t>(item.uiPartSize) + m_pageSectors - 1) /
                                 m_pageSectors);
}

uint64_t CStorage::item_source(const STRUCT_ZTIMAGE_ITEM& item) const
{
    // Item offsets count from the start of the firmware inside the input file, so its own offset
    // is added to get a position in that file. The 64-bit cast keeps the sum from wrapping.
    return static_cast<uint64_t>(m_imageObject->GetFWOffset()) + item_data_offset(item);
}

bool CStorage::prepare_write_partition(const STRUCT_ZTIMAGE_ITEM& item)
{
    uint64_t offset = item.uiFlashOffset;
    if (!m_gptFlag && !m_envFlag)
        offset += 0x2000;  // a non-GPT parameter layout counts from 4 MiB into the device
    // For example, an item at sector 0x2000 in a non-GPT parameter layout lands at sector 0x4000,
    // which is byte 0x800000.
    if (!fill_output_file(offset * SECTOR_SIZE))
        return false;
    std::printf("preparing %s at 0x%08llx\n", item_name(item).c_str(),
                static_cast<unsigned long long>(offset));
    return true;
}

uint32_t CStorage::compute_idb_total_sector(uint32_t dataSectors, uint32_t bootSectors,
                                            uint32_t headSectors)
{
    uint64_t total = 0;
    // headSectors only selects the form here; its value does not enter the sum. The new form adds
    // up the loader entries, each rounded on its own, and an entry whose properties cannot be read
    // adds nothing.
    if (headSectors != 0) {
        const CZTBoot* boot = m_imageObject->GetBootObject();
        uint8_t count = boot->GetEntryLoaderCount();
        for (uint8_t i = 0; i < count; ++i) {
            uint32_t size = 0, offset = 0, delay = 0;
            if (boot->GetEntryProperty(BOOT_ENTRY_LOADER, i, size, offset, delay, nullptr))
                total += idb_round_sectors(size);
        }
        // Zero tells the caller that no loader entry gave a size.
        if (total == 0)
            return 0;
    } else {
        total = static_cast<uint64_t>(dataSectors) + bootSectors + IDB_HEADER_SECTORS;
    }
    // Rounds up to whole pages, then caps the 64-bit result at the 32-bit maximum so that an
    // oversized total cannot wrap to a small one.
    total = (total + m_pageSectors - 1) / m_pageSectors * m_pageSectors;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

bool CStorage::check_gpt_item(const STRUCT_ZTIMAGE_ITEM* param, bool& gpt)
{
    // The GPT is built from the parameter item's text, inside its wrapper
    // (common/formats/parm.h).
    gpt = false;
    // Passing here does not mean the parameter is usable: a missing item or an unreadable buffer
    // is reported later by begin_partitions. The call also fills the parameter buffer that
    // param_text reads below.
    if (m_envFlag || !param || !make_param_buffer_from_entry(*param))
        return true;
    gpt = get_gpt_flag_from_entry(*param);
    const uint64_t length = item_data_size(*param);
    std::vector<STRUCT_PART_ITEM> params;
    // The length test comes first because length - PARM_CRC_SIZE is unsigned and would wrap for a
    // short item. Text that does not parse is not refused at this point.
    if (gpt && length >= PARM_HEAD_SIZE + PARM_CRC_SIZE &&
        parse_parameter(param_text(PARM_HEAD_SIZE, length - PARM_CRC_SIZE).c_str(), params)) {
        std::string fault;
        if (gpt::check_list(params, fault, gpt_disk_sectors()) != 0) {
            print_error("%s", fault.c_str());
            return false;
        }
    }
    return true;
}

bool CStorage::check_item_room(const STRUCT_ZTIMAGE_ITEM& item, bool sparse, const std::string& name,
                               bool gpt)
{
    // What the item expands to, against its partition, or for the
    // partition that takes the rest of the device, against the device.
    uint64_t need = item_data_size(item);
    // A sparse item is measured by its expanded size, not its stored size: 4096-byte blocks times
    // 262144 blocks need 1 GiB. The cast makes the product 64 bits wide.
    if (sparse) {
        STRUCT_SPARSE_HEADER header{};
        if (!m_imageObject->GetData(item_source(item), sizeof(header), &header))
            return true;  // the writer reports it
        need = static_cast<uint64_t>(header.blk_sz) * header.total_blks;
    }
    // The codes match those of the partition writers for a partition that is too small, so the
    // error line reads the same whichever check refuses the item.
    const int code = sparse ? -2 : -1;
    if (item.uiPartSize != ITEM_NO_FIXED_SIZE) {
        if (need > static_cast<uint64_t>(item.uiPartSize) * SECTOR_SIZE) {
            std::printf("partition size is too small\n");
            print_error("failed to write %s,ret=%d", name.c_str(), code);
            return false;
        }
        return true;
    }
    const bool nand = m_flashType == FLASH_SLC || m_flashType == FLASH_SPINAND;
    // Applies the same 0x2000 shift as prepare_write_partition for SPI NOR and eMMC. The two must
    // agree, or the room is measured from a place other than where the item is written.
    uint64_t start = item.uiFlashOffset;
    if (!nand && !gpt && !m_envFlag)
        start += 0x2000;
    const uint64_t room = device_bytes_from(start, gpt);
    if (need > room) {
        std::printf("%s needs %llu bytes, more than the %llu bytes from sector 0x%llx to the end "
                    "of the device\n",
                    name.c_str(), static_cast<unsigned long long>(need),
                    static_cast<unsigned long long>(room), static_cast<unsigned long long>(start));
        print_error("failed to write %s,ret=%d", name.c_str(), code);
        return false;
    }
    return true;
}

bool CStorage::check_update_items(const std::vector<STRUCT_ZTIMAGE_ITEM>& items,
                                  const std::vector<bool>& sparse, const STRUCT_ZTIMAGE_ITEM* param)
{
    bool gpt = false;
    if (!check_gpt_item(param, gpt))
        return false;

    const bool nand = m_flashType == FLASH_SLC || m_flashType == FLASH_SPINAND;
    // NAND layouts write one file per piece: two pieces must not share one.
    std::map<std::string, std::string> writers;  // file name -> what writes it
    // An env layout writes no IDBlock, so the name is reserved only without one.
    if (nand && !m_envFlag)
        writers["idblock.img"] = "the idblock";
    for (size_t i = 0; i < items.size(); ++i) {
        const STRUCT_ZTIMAGE_ITEM& item = items[i];
        if (item.uiFlashOffset == ITEM_NOT_ON_FLASH)
            continue;
        std::string name = item_name(item);
        // Decided before the name may change to "gpt" below, because the room check at the end of
        // the loop still has to recognise this item.
        const bool isParam = name == "parameter";
        // Items without data are skipped here just as write_partitions skips them, so they cannot
        // cause a refusal or claim a file name.
        if (!isParam && item_data_size(item) == 0)
            continue;
        // Data past the package would be taken from the digest field, the
        // signature or whatever follows: refused as the writers refuse data
        // past the end of the file.
        if (!m_imageObject->InPackage(item_source(item), item_data_size(item))) {
            std::printf("failed to get data from firmware\n");
            print_error("failed to write %s,ret=%d", name.c_str(), -2);
            return false;
        }
        if (isParam && gpt)
            name = "gpt";
        if (nand) {
            std::string file;
            if (!partition_file_name(name, file)) {
                std::printf("invalid partition name %s\n", name.c_str());
                print_error("failed to prepare %s", name.c_str());
                return false;
            }
            // emplace keeps the first entry, so the message can name both writers. "data:a" and
            // "data:b" both map to data.img and are refused, as the second would replace the
            // first.
            auto [it, fresh] = writers.emplace(file, "partition " + name);
            if (!fresh) {
                print_error("%s and partition %s would both be saved as %s", it->second.c_str(),
                            name.c_str(), output_path(file).c_str());
                return false;
            }
        }
        // The parameter and GPT writers check their own room.
        if (!isParam && !check_item_room(item, sparse[i], name, gpt))
            return false;
    }
    return true;
}

bool CStorage::create_image()
{
    // Inputs other than an update package have no item table: one writer does the whole job, and
    // padding and commit follow.
    if (m_inputFormat != INPUT_UPDATE) {
        int r = write_non_update_image();
        if (r != 0) {
            print_error("failed to write image,ret=%d", r);
            return false;
        }
        if (!finish_output())
            return false;
        return report_done();
    }

    // With the single flag set, only the IDBlock is written and the item table is never read.
    if (m_imageObject->GetSingleFlag()) {
        int r = write_idblock();
        if (r == 0 && m_outFile.is_open() && !close_output())
            r = -5;
        if (r != 0) {
            print_error("failed to write idblock,ret=%d", r);
            return false;
        }
        return report_done();
    }

    std::vector<STRUCT_ZTIMAGE_ITEM> items;
    if (!read_item_table(items))
        return false;
    std::vector<bool> sparse;
    const STRUCT_ZTIMAGE_ITEM* param = classify_items(items, sparse);
    // The order matters: every item is checked before begin_partitions writes the IDBlock, so a
    // refused package leaves no partial output.
    if (!check_update_items(items, sparse, param) || !begin_partitions(param))
        return false;
    // The 2K page layout applies to the IDBlock only.
    m_twoKData = false;
    if (!write_partitions(items, sparse) || !finish_output())
        return false;
    return report_done();
}

bool CStorage::read_item_table(std::vector<STRUCT_ZTIMAGE_ITEM>& items)
{
    switch (m_imageObject->ReadItems(items)) {
    case ZTIMAGE_ITEMS_OK:
        return true;
    case ZTIMAGE_ITEMS_NO_HEADER:
        print_error("failed to get header of firmware");
        return false;
    case ZTIMAGE_ITEMS_NONE:
        print_error("not found any of partition items in the firmware");
        return false;
    default:
        print_error("failed to get extended info of firmware");
        return false;
    }
}

const STRUCT_ZTIMAGE_ITEM* CStorage::classify_items(const std::vector<STRUCT_ZTIMAGE_ITEM>& items,
                                                   std::vector<bool>& sparse)
{
    // Holds one flag per item at the same index as the table, with skipped, parameter and env
    // items left false. The later steps index both vectors together, so neither may be reordered.
    sparse.assign(items.size(), false);
    const STRUCT_ZTIMAGE_ITEM* param = nullptr;
    m_envFlag = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const STRUCT_ZTIMAGE_ITEM& item = items[i];
        if (item.uiFlashOffset == ITEM_NOT_ON_FLASH)
            continue;
        std::string name = item_name(item);
        // The result points into items, so the table must stay alive and unchanged while it is
        // used. If several items carry this name, the last one on the flash is returned.
        if (name == "parameter")
            param = &item;
        else if (name == "env")
            m_envFlag = true;
        else
            sparse[i] = is_sparse_image(item);
    }
    return param;
}

bool CStorage::begin_partitions(const STRUCT_ZTIMAGE_ITEM* param)
{
    // An env layout needs neither an IDBlock nor a parameter item, and its partition offsets are
    // used unshifted.
    if (m_envFlag) {
        m_gptFlag = false;
        std::printf("start to write partitions...env\n");
        return true;
    }
    int r = write_idblock();
    if (r != 0) {
        print_error("failed to write idblock,ret=%d", r);
        return false;
    }
    if (!param) {
        print_error("not found parameter in the firmware");
        return false;
    }
    if (!make_param_buffer_from_entry(*param)) {
        print_error("failed to create param buffer");
        return false;
    }
    // Must be set before write_partitions runs: it chooses between the GPT and parameter writers
    // and decides whether prepare_write_partition shifts the offsets.
    m_gptFlag = get_gpt_flag_from_entry(*param);
    std::printf("start to write partitions...gpt=%d\n", m_gptFlag ? 1 : 0);
    return true;
}

bool CStorage::write_partitions(const std::vector<STRUCT_ZTIMAGE_ITEM>& items, const std::vector<bool>& sparse)
{
    for (size_t i = 0; i < items.size(); ++i) {
        // Works on a copy, because the parameter item may be renamed below while the caller's
        // table stays unchanged.
        STRUCT_ZTIMAGE_ITEM item = items[i];
        if (item.uiFlashOffset == ITEM_NOT_ON_FLASH)
            continue;
        ENUM_IMAGE_TYPE type;
        if (item_name(item) == "parameter") {
            type = IMAGE_PARAMETER;
            if (m_gptFlag) {
                // Clearing the field first matters: copying three bytes over "parameter" alone
                // would leave "gptameter".
                std::memset(item.szName, 0, sizeof(item.szName));
                std::memcpy(item.szName, "gpt", 3);
                type = IMAGE_GPT;
            }
        } else {
            if (item_data_size(item) == 0)
                continue;
            type = sparse[i] ? IMAGE_SPARSE : IMAGE_RAW;
        }
        // Read after the renaming, so the messages below say "gpt", as does the name in the item
        // given to prepare_write_partition.
        std::string name = item_name(item);
        // Each item goes through prepare, write and post in this order. The first failure stops
        // the run before report_done, so nothing is committed.
        if (!prepare_write_partition(item)) {
            print_error("failed to prepare %s", name.c_str());
            return false;
        }
        int r = write_partition(item, type);
        if (r != 0) {
            print_error("failed to write %s,ret=%d", name.c_str(), r);
            return false;
        }
        if (!post_write_partition()) {
            print_error("failed to write %s,ret=%d", name.c_str(), WRITE_ERR_OUTPUT);
            return false;
        }
    }
    return true;
}

bool CStorage::report_done()
{
    // Pending pages must reach the file before commit puts the outputs in place, and success is
    // printed only once both have worked.
    if (!finish_pages() || !m_outFile.commit()) {
        print_error("failed to write image,ret=%d", WRITE_ERR_OUTPUT);
        return false;
    }
    std::printf("creating programming image ok.\n");
    return true;
}
