// CStorage's GPT operations: the helpers of the same names delegate to the
// gpt module (ingot/gpt_writer.h); the writers take the parameter text from the
// buffered parameter data and write the table as pages.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/parm.h"
#include "common/os/linux/platform.h"
#include "common/param.h"
#include "ingot/Storage.h"
#include "ingot/gpt_writer.h"
#include "ingot/message.h"

namespace {
// Items above this limit are turned down by get_gpt_flag_from_entry, while get_gpt_flag_from_file
// reads just the first 16 MiB of a larger file.
constexpr uint64_t kMaxTextSize = 16u << 20;
constexpr uint64_t kParmWrapSize = PARM_HEAD_SIZE + PARM_CRC_SIZE;

// A parameter file as extracted from an update image is wrapped
// (common/formats/parm.h). A plain text file is taken whole.
void file_text_range(const uint8_t* data, uint64_t size, uint64_t& start, uint64_t& end)
{
    start = 0;
    end = size;
    // The size test comes first, so a tiny file is not read past its end for the magic. It also
    // keeps end from falling below start: at exactly kParmWrapSize bytes both equal PARM_HEAD_SIZE
    // and the text is empty.
    if (size >= kParmWrapSize && get_le32(data) == PARM_MAGIC) {
        start = PARM_HEAD_SIZE;
        end = size - PARM_CRC_SIZE;
    }
}
}  // namespace

bool CStorage::get_gpt_flag(const char* text) { return gpt::get_flag(text); }
bool CStorage::parse_parameter(const char* text, std::vector<STRUCT_PART_ITEM>& params)
{
    return gpt::parse_parameter(text, params);
}
bool CStorage::get_uuid_from_parameter(const char* text, std::vector<STRUCT_UUID_ITEM>& uuids)
{
    return gpt::get_uuid_from_parameter(text, uuids);
}
int CStorage::find_uuid_item(const std::vector<STRUCT_UUID_ITEM>& uuids, const std::string& name)
{
    return gpt::find_uuid_item(uuids, name);
}
void CStorage::string_to_uuid(const std::string& text, uint8_t* out) { gpt::string_to_uuid(text, out); }
void CStorage::gen_rand_uuid(uint8_t* out) { gpt::gen_rand_uuid(out); }
uint64_t CStorage::gpt_last_sector(const STRUCT_PART_ITEM& p, uint64_t diskSectors)
{
    return gpt::last_sector(p, diskSectors);
}
int CStorage::check_gpt_list(const std::vector<STRUCT_PART_ITEM>& params, std::string& line)
{
    return gpt::check_list(params, line);
}
int CStorage::create_gpt_buffer(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params,
                                const std::vector<STRUCT_UUID_ITEM>& uuids, uint32_t diskSectors)
{
    return gpt::create_buffer(buffer, params, uuids, diskSectors);
}

std::string CStorage::param_text(uint64_t start, uint64_t end) const
{
    // The first test turns a reversed range, such as the (1, 0) from write_gpt, into an empty
    // text; the second keeps a length taken from an item within the buffered bytes.
    if (start <= end && end <= m_paramBuffer.size())
        return std::string(reinterpret_cast<const char*>(m_paramBuffer.data()) + start, end - start);
    return std::string();
}

bool CStorage::get_gpt_flag_from_entry(const STRUCT_ZTIMAGE_ITEM& item)
{
    const uint64_t length = item_data_size(item);
    if (length < kParmWrapSize || length > kMaxTextSize)
        return false;
    // One zero byte more than the text, so that get_gpt_flag receives a terminated C string: 100
    // bytes of text get a buffer of 101.
    std::vector<char> text(static_cast<size_t>(length - kParmWrapSize) + 1, 0);
    if (!m_imageObject->GetData(item_source(item) + PARM_HEAD_SIZE, length - kParmWrapSize, text.data()))
        return false;
    return get_gpt_flag(text.data());
}

bool CStorage::get_gpt_flag_from_file(const std::string& path)
{
    int64_t size = get_file_size(path);
    if (size < 0) {
        std::printf("failed to get size %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        std::printf("failed to open %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    std::vector<uint8_t> data(static_cast<size_t>(std::min<int64_t>(size, kMaxTextSize)));
    size_t got = std::fread(data.data(), 1, data.size(), f.get());
    f.reset();
    uint64_t start = 0, end = 0;
    // The range is worked out from the bytes really read, not from the file size, so a short read
    // cannot carry the text past the data.
    file_text_range(data.data(), got, start, end);
    std::string text(reinterpret_cast<const char*>(data.data()) + start, end - start);
    return get_gpt_flag(text.c_str());
}

int CStorage::write_gpt_text(uint64_t start, uint64_t end)
{
    const uint64_t pages = (gpt::kTableSectors + m_pageSectors - 1) / m_pageSectors;
    std::printf("writing gpt...\n");
    std::vector<uint8_t> table(static_cast<size_t>(pages * m_pageSize), 0);

    const std::string text = param_text(start, end);
    std::vector<STRUCT_PART_ITEM> params;
    if (!parse_parameter(text.c_str(), params)) {
        std::printf("failed to parse gpt parameter file\n");
        return -2;
    }
    std::string fault;
    if (int r = gpt::check_list(params, fault, gpt_disk_sectors()); r != 0) {
        std::printf("%s\n", fault.c_str());
        return r;
    }
    std::vector<STRUCT_UUID_ITEM> uuids;
    get_uuid_from_parameter(text.c_str(), uuids);
    if (m_deviceSectors == 0) {
        if (create_gpt_buffer(table.data(), params, uuids, GPT_DISK_SECTORS) != 0)
            return -3;
    } else {
        if (gpt::create_device_buffer(table.data(), params, uuids, m_deviceSectors) != 0)
            return -3;
        m_gptBackup.assign(size_t{gpt::kBackupSectors} * SECTOR_SIZE, 0);
        gpt::create_backup(table.data(), m_gptBackup.data(), m_deviceSectors);
    }
    for (uint64_t i = 0; i < pages; ++i)
        if (!write_page(table.data() + i * m_pageSize, m_pageSize))
            return WRITE_ERR_OUTPUT;
    m_partPages = pages;
    CProgress::finish("writing gpt...OK");
    return 0;
}

bool CStorage::write_gpt_backup()
{
    // Everything written so far lies before the backup table: the
    // partitions were checked against the last usable sector, but the
    // IDBlock copies and the layout's padding were not.
    const uint64_t backupStart = (m_deviceSectors - gpt::kBackupSectors) * SECTOR_SIZE;
    const uint64_t size = m_outFile.size();
    if (size > backupStart) {
        print_error("the image needs %llu bytes, more than the %llu bytes before the backup gpt of the device",
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(backupStart));
        return false;
    }
    // The space up to it is what the layout fills gaps with: 0x00 on eMMC
    // (left as a hole of the output file), 0xFF on SPI NOR.
    std::printf("writing backup gpt...\n");
    if (!fill_output_file(backupStart) || !m_outFile.write(m_gptBackup.data(), m_gptBackup.size())) {
        print_error("failed to write image,ret=%d", WRITE_ERR_OUTPUT);
        return false;
    }
    CProgress::finish("writing backup gpt...OK");
    return true;
}

// The item's data is the wrapped text; an item too short for the wrapper
// gives an empty range.
int CStorage::write_gpt(const STRUCT_ZTIMAGE_ITEM& item)
{
    // The offsets count from the start of m_paramBuffer, so the buffer must already hold this
    // item's data.
    uint64_t length = item.uiSize;
    return length >= kParmWrapSize ? write_gpt_text(PARM_HEAD_SIZE, length - PARM_CRC_SIZE)
                                   : write_gpt_text(1, 0);
}

int CStorage::write_gpt()
{
    uint64_t start = 0, end = 0;
    // m_paramSize is the true length. The buffer itself is padded with zeros to a whole page, and
    // its size would put the checksum cut in the wrong place.
    file_text_range(m_paramBuffer.data(), m_paramSize, start, end);
    return write_gpt_text(start, end);
}
