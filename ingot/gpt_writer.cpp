#include "ingot/gpt_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/gpt.h"
#include "common/formats/guid.h"
#include "common/param.h"

namespace {

// The table: the protective MBR, the header, then the entry array.
constexpr uint64_t kEntriesLba = GPT_PRIMARY_HEADER_LBA + 1;
constexpr size_t kHeaderOffset = size_t{GPT_PRIMARY_HEADER_LBA} * SECTOR_SIZE;
constexpr size_t kEntriesOffset = size_t{kEntriesLba} * SECTOR_SIZE;
static_assert(gpt::kTableSectors == kEntriesLba + GPT_ENTRY_COUNT * GPT_ENTRY_SIZE / SECTOR_SIZE);
constexpr size_t kTableBytes = size_t{gpt::kTableSectors} * SECTOR_SIZE;

bool iequals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string name_before_marks(const std::string& name) { return name.substr(0, name.find(':')); }

}  // namespace

namespace gpt {

bool get_flag(const char* text) { return get_parameter_gptflag(text ? text : ""); }

bool parse_parameter(const char* text, std::vector<STRUCT_PART_ITEM>& params)
{
    params.clear();
    return for_each_param_partition(text, [&](const std::string& name, uint32_t offset, uint32_t size) {
        params.push_back({name, offset, size});
        return true;
    });
}

bool get_uuid_from_parameter(const char* text, std::vector<STRUCT_UUID_ITEM>& uuids)
{
    uuids.clear();
    for_each_param_uuid(text, [&](const std::string& name, const std::string& guid) {
        STRUCT_UUID_ITEM item{name, {}};
        string_to_uuid(guid, item.guid);
        uuids.push_back(item);
        return true;
    });
    return !uuids.empty();
}

int find_uuid_item(const std::vector<STRUCT_UUID_ITEM>& uuids, const std::string& name)
{
    for (size_t i = 0; i < uuids.size(); ++i)
        if (iequals(uuids[i].name, name))
            return static_cast<int>(i);
    return -1;
}

void string_to_uuid(const std::string& text, uint8_t* out)
{
    guid_store(guid_from_hex(text), out);
}

void gen_rand_uuid(uint8_t* out)
{
    guid_store(guid_random(), out);
}

uint64_t last_sector(const STRUCT_PART_ITEM& p, uint64_t diskSectors)
{
    if (split_name_marks(p.name).grow)
        return diskSectors - kTableSectors;
    return static_cast<uint64_t>(p.offset) + p.size - 1;
}

int check_list(const std::vector<STRUCT_PART_ITEM>& params, std::string& line, uint64_t diskSectors)
{
    char text[96];
    if (params.size() > GPT_ENTRY_COUNT) {
        std::snprintf(text, sizeof text, "too many partitions for gpt: %zu (at most %u)", params.size(),
                      GPT_ENTRY_COUNT);
        line = text;
        return -3;
    }
    std::vector<STRUCT_PARTITION_EXTENT> extents;
    for (const STRUCT_PART_ITEM& p : params) {
        const std::string name = name_before_marks(p.name);
        if (name.size() > GPT_NAME_UNITS) {
            line = "partition name is too long for gpt: " + name;
            return -3;
        }
        extents.push_back({p.name, p.offset, last_sector(p, diskSectors)});
    }
    const std::string fault = check_gpt_extents(extents, diskSectors - kTableSectors);
    if (fault.empty())
        return 0;
    line = "invalid gpt partition list: " + fault;
    return WRITE_ERR_GPT_LIST;
}

namespace {

// Partitions that partitioning tools make start and end on 1 MiB
// boundaries; sgdisk cautions about any that does not.
constexpr uint64_t kAlignSectors = 2048;

// The table of create_buffer and create_device_buffer: they differ in the
// sector count of the protective MBR, and a table for a known device ends a
// "grow" partition on the last 1 MiB boundary of the usable sectors (when
// one lies inside it) rather than on the last usable sector.
int fill_table(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params, const std::vector<STRUCT_UUID_ITEM>& uuids,
               uint64_t diskSectors, uint32_t mbrSectors, bool alignGrowEnd)
{
    if (params.size() > GPT_ENTRY_COUNT) {
        std::printf("too many partitions for gpt: %zu (at most %u)\n", params.size(), GPT_ENTRY_COUNT);
        return -1;
    }
    for (const STRUCT_PART_ITEM& p : params) {
        const std::string name = name_before_marks(p.name);
        if (name.size() > GPT_NAME_UNITS) {
            std::printf("partition name is too long for gpt: %s\n", name.c_str());
            return -2;
        }
    }
    std::memset(buffer, 0, kTableBytes);
    const uint64_t diskLast = diskSectors - 1;

    GPT_MBR mbr{};
    mbr.records[0].ucType = GPT_MBR_TYPE_PROTECTIVE;
    mbr.records[0].uiFirstLba = 1;
    mbr.records[0].uiSectors = mbrSectors;
    mbr.usBootSignature = 0xAA55;
    write_record(buffer, kTableBytes, 0, mbr);

    GPT_HEADER hdr{};
    hdr.ullSignature = GPT_SIGNATURE;
    hdr.uiRevision = GPT_REVISION;
    hdr.uiHeaderSize = GPT_HEADER_SIZE;
    hdr.ullCurrentLba = GPT_PRIMARY_HEADER_LBA;
    hdr.ullBackupLba = diskLast;
    hdr.ullFirstUsableLba = kTableSectors;
    hdr.ullLastUsableLba = diskSectors - kTableSectors;
    gen_rand_uuid(hdr.diskGuid);
    hdr.ullEntriesLba = kEntriesLba;
    hdr.uiEntryCount = GPT_ENTRY_COUNT;
    hdr.uiEntrySize = GPT_ENTRY_SIZE;

    for (size_t i = 0; i < params.size(); ++i) {
        STRUCT_PART_ITEM& p = params[i];
        GPT_ENTRY e{};
        gen_rand_uuid(e.typeGuid);
        gen_rand_uuid(e.uniqueGuid);
        e.ullFirstLba = p.offset;
        e.ullLastLba = last_sector(p, diskSectors);
        const STRUCT_NAME_MARKS marks = split_name_marks(p.name);
        const uint64_t alignedEnd = (diskSectors - kTableSectors + 1) / kAlignSectors * kAlignSectors;
        if (alignGrowEnd && marks.grow && alignedEnd > p.offset)
            e.ullLastLba = alignedEnd - 1;
        e.ullAttributes = marks.bootable ? GPT_ATTR_BOOTABLE : 0;
        p.name = marks.name;
        for (size_t c = 0; c < p.name.size(); ++c)
            e.name[c] = static_cast<uint8_t>(p.name[c]);
        int match = find_uuid_item(uuids, p.name);
        if (match >= 0)
            std::memcpy(e.uniqueGuid, uuids[static_cast<size_t>(match)].guid, 16);
        write_record(buffer, kTableBytes, kEntriesOffset + i * GPT_ENTRY_SIZE, e);
    }
    hdr.uiEntriesCrc = crc32_le(buffer + kEntriesOffset, GPT_ENTRY_COUNT * GPT_ENTRY_SIZE, 0);
    hdr.uiHeaderCrc = crc32_le(reinterpret_cast<const uint8_t*>(&hdr), GPT_HEADER_SIZE, 0);
    write_record(buffer, kTableBytes, kHeaderOffset, hdr);
    return 0;
}

}  // namespace

int create_buffer(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params,
                  const std::vector<STRUCT_UUID_ITEM>& uuids, uint32_t diskSectors)
{
    return fill_table(buffer, params, uuids, diskSectors, 0xFFFFFFFF, false);
}

int create_device_buffer(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params,
                         const std::vector<STRUCT_UUID_ITEM>& uuids, uint64_t deviceSectors)
{
    const uint32_t mbrSectors = static_cast<uint32_t>(std::min<uint64_t>(deviceSectors - 1, 0xFFFFFFFF));
    return fill_table(buffer, params, uuids, deviceSectors, mbrSectors, true);
}

void create_backup(const uint8_t* table, uint8_t* backup, uint64_t deviceSectors)
{
    const size_t arrayBytes = size_t{GPT_ENTRY_COUNT} * GPT_ENTRY_SIZE;
    const size_t backupBytes = size_t{kBackupSectors} * SECTOR_SIZE;
    static_assert(GPT_ENTRY_COUNT * GPT_ENTRY_SIZE + SECTOR_SIZE == kBackupSectors * SECTOR_SIZE);
    std::memset(backup, 0, backupBytes);
    std::memcpy(backup, table + kEntriesOffset, arrayBytes);
    GPT_HEADER hdr{};
    read_record(table, kTableBytes, kHeaderOffset, &hdr);
    hdr.ullBackupLba = hdr.ullCurrentLba;
    hdr.ullCurrentLba = deviceSectors - 1;
    hdr.ullEntriesLba = deviceSectors - kBackupSectors;
    hdr.uiHeaderCrc = 0;
    hdr.uiHeaderCrc = crc32_le(reinterpret_cast<const uint8_t*>(&hdr), GPT_HEADER_SIZE, 0);
    write_record(backup, backupBytes, arrayBytes, hdr);
}

}  // namespace gpt
