// GPT creation: protective MBR, primary header and a 128-entry partition
// array built from the parameter's "mtdparts" list and "uuid:" lines.
//
//   sector 0   protective MBR: one record of type 0xEE, first LBA 1, size
//              0xFFFFFFFF; 0x55 0xAA at 510
//   sector 1   header "EFI PART", revision 0x00010000, size 92, CRC-32 at 16,
//              current LBA 1, backup LBA N-1, usable 34 .. N-34, disk GUID,
//              array at LBA 2, 128 entries of 128 bytes, array CRC-32 at 88
//   sector 2+  entries: type GUID, unique GUID, first LBA, last LBA,
//              attributes (4 = bootable), name in 16-bit characters (36)
// Both CRCs are the standard CRC-32. Only the primary table is written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/param.h"
#include "ingot/Storage.h"
#include "ingot/message.h"

namespace {
constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntrySize = 128;
constexpr uint32_t kGptNameChars = 36;
constexpr uint32_t kGptSectors = 34;
constexpr uint64_t kMaxTextSize = 16u << 20;

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && lower(a) == lower(b);
}

// Calls fn(line) for every non-empty line (cut at LF, one trailing CR
// removed) of the NUL-terminated text; stops when fn returns false.
template <typename Fn>
void for_each_line(const char* text, Fn fn)
{
    if (!text)
        return;
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        std::string line(p, n);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && !fn(line))
            return;
        if (!end)
            break;
        p = end + 1;
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}
}  // namespace

bool CStorage::get_gpt_flag(const char* text)
{
    return get_parameter_gptflag(text ? text : "");
}

bool CStorage::parse_parameter(const char* text, std::vector<STRUCT_PART_ITEM>& params)
{
    params.clear();
    bool seen = false;
    for_each_line(text, [&](const std::string& line) {
        size_t pos = line.find("mtdparts");
        if (pos == std::string::npos)
            return true;
        seen = true;
        size_t colon = line.find(':', pos);
        if (colon == std::string::npos)
            return true;
        std::string list = line.substr(colon + 1);
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                              : comma - start);
            std::string name;
            uint32_t offset = 0, size = 0;
            if (ParsePartitionInfo(entry, name, offset, size))
                params.push_back({name, offset, size});
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return false;  // only the first list line counts
    });
    return seen;
}

void CStorage::string_to_uuid(const std::string& text, uint8_t* out)
{
    for (int i = 0; i < 16; ++i) {
        size_t hi = 2 * static_cast<size_t>(i), lo = hi + 1;
        int h = hi < text.size() ? hex_value(text[hi]) : 0;
        int l = lo < text.size() ? hex_value(text[lo]) : 0;
        out[i] = static_cast<uint8_t>(h << 4 | l);
    }
    std::swap(out[0], out[3]);
    std::swap(out[1], out[2]);
    std::swap(out[4], out[5]);
    std::swap(out[6], out[7]);
}

bool CStorage::get_uuid_from_parameter(const char* text, std::vector<STRUCT_UUID_ITEM>& uuids)
{
    uuids.clear();
    for_each_line(text, [&](const std::string& line) {
        size_t pos = line.find("uuid:");
        if (pos == std::string::npos)
            return true;
        std::string rest = line.substr(pos + 5);
        std::string name, guid;
        if (rest.empty() || !ParseUuidInfo(rest, name, guid))
            return true;
        STRUCT_UUID_ITEM item{name, {}};
        string_to_uuid(guid, item.guid);
        uuids.push_back(item);
        return true;
    });
    return !uuids.empty();
}

int CStorage::find_uuid_item(const std::vector<STRUCT_UUID_ITEM>& uuids, const std::string& name)
{
    for (size_t i = 0; i < uuids.size(); ++i)
        if (iequals(uuids[i].name, name))
            return static_cast<int>(i);
    return -1;
}

// The C library's generator, unseeded: the same GUIDs on every run.
void CStorage::gen_rand_uuid(uint8_t* out)
{
    for (int w = 0; w < 4; ++w) {
        uint32_t a = static_cast<uint32_t>(std::rand());
        uint32_t b = static_cast<uint32_t>(std::rand());
        uint32_t c = static_cast<uint32_t>(std::rand());
        uint32_t d = static_cast<uint32_t>(std::rand());
        uint32_t word = (a >> 24 & 0xFF) | (b >> 16 & 0xFF) << 8 | (c >> 8 & 0xFF) << 16 |
                        (d & 0xFF) << 24;
        put_le32(out + 4 * w, word);
    }
    put_le16(out + 6, static_cast<uint16_t>((get_le16(out + 6) & 0x0FFF) | 0x4000));
    out[8] |= 0x80;
}

int CStorage::create_gpt_buffer(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params,
                                const std::vector<STRUCT_UUID_ITEM>& uuids, uint32_t diskSectors)
{
    if (params.size() > kGptEntries) {
        std::printf("too many partitions for gpt: %zu (at most %u)\n", params.size(), kGptEntries);
        return -1;
    }
    for (const STRUCT_PART_ITEM& p : params) {
        std::string name = p.name.substr(0, p.name.find(':'));
        if (name.size() > kGptNameChars) {
            std::printf("partition name is too long for gpt: %s\n", name.c_str());
            return -2;
        }
    }

    const uint64_t N = diskSectors;
    uint8_t* mbr = buffer;
    std::memset(mbr, 0, SECTOR_SIZE);
    mbr[450] = 0xEE;
    put_le32(mbr + 454, 1);
    put_le32(mbr + 458, 0xFFFFFFFF);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    uint8_t* hdr = buffer + SECTOR_SIZE;
    std::memset(hdr, 0, SECTOR_SIZE);
    std::memcpy(hdr, "EFI PART", 8);
    put_le32(hdr + 8, 0x00010000);
    put_le32(hdr + 12, 92);
    put_le64(hdr + 24, 1);
    put_le64(hdr + 32, N - 1);
    put_le64(hdr + 40, 34);
    put_le64(hdr + 48, N - 34);
    gen_rand_uuid(hdr + 56);
    put_le64(hdr + 72, 2);
    put_le32(hdr + 80, kGptEntries);
    put_le32(hdr + 84, kGptEntrySize);

    uint8_t* array = buffer + 2 * SECTOR_SIZE;
    std::memset(array, 0, kGptEntries * kGptEntrySize);
    for (size_t i = 0; i < params.size(); ++i) {
        STRUCT_PART_ITEM& p = params[i];
        uint8_t* e = array + i * kGptEntrySize;
        gen_rand_uuid(e);
        gen_rand_uuid(e + 16);
        put_le64(e + 32, p.offset);
        const uint64_t last = gpt_last_sector(p, N);
        uint64_t attributes = 0;
        size_t colon = p.name.find(':');
        if (colon != std::string::npos) {
            std::string marks = lower(p.name);
            if (marks.find("bootable") != std::string::npos)
                attributes = 4;
            p.name = marks.substr(0, colon);
        }
        put_le64(e + 40, last);
        put_le64(e + 48, attributes);
        for (size_t c = 0; c < p.name.size(); ++c)
            put_le16(e + 56 + 2 * c, static_cast<uint8_t>(p.name[c]));
        int match = find_uuid_item(uuids, p.name);
        if (match >= 0)
            std::memcpy(e + 16, uuids[static_cast<size_t>(match)].guid, 16);
    }
    put_le32(hdr + 88, crc32_le(array, kGptEntries * kGptEntrySize, 0));
    put_le32(hdr + 16, crc32_le(hdr, 92, 0));
    return 0;
}

uint64_t CStorage::gpt_last_sector(const STRUCT_PART_ITEM& p, uint64_t diskSectors)
{
    const size_t colon = p.name.find(':');
    if (colon != std::string::npos && lower(p.name).find("grow") != std::string::npos)
        return diskSectors - 34;
    return static_cast<uint64_t>(p.offset) + p.size - 1;
}

int CStorage::check_gpt_list(const std::vector<STRUCT_PART_ITEM>& params, std::string& line)
{
    char text[96];
    if (params.size() > kGptEntries) {
        std::snprintf(text, sizeof text, "too many partitions for gpt: %zu (at most %u)", params.size(),
                      kGptEntries);
        line = text;
        return -3;
    }
    std::vector<STRUCT_PARTITION_EXTENT> extents;
    for (const STRUCT_PART_ITEM& p : params) {
        const std::string name = p.name.substr(0, p.name.find(':'));
        if (name.size() > kGptNameChars) {
            line = "partition name is too long for gpt: " + name;
            return -3;
        }
        extents.push_back({p.name, p.offset, gpt_last_sector(p, GPT_DISK_SECTORS)});
    }
    const std::string fault = check_gpt_extents(extents);
    if (fault.empty())
        return 0;
    line = "invalid gpt partition list: " + fault;
    return WRITE_ERR_GPT_LIST;
}

std::string CStorage::param_text(uint64_t start, uint64_t end) const
{
    if (start <= end && end <= m_paramBuffer.size())
        return std::string(reinterpret_cast<const char*>(m_paramBuffer.data()) + start, end - start);
    return std::string();
}

bool CStorage::get_gpt_flag_from_entry(const STRUCT_ZTIMAGE_ITEM& item)
{
    const uint64_t length = item_data_size(item);
    if (length < 12 || length > kMaxTextSize)
        return false;
    std::vector<char> text(static_cast<size_t>(length - 12) + 1, 0);
    if (!m_imageObject->GetData(item_source(item) + 8, length - 12, text.data()))
        return false;
    return get_gpt_flag(text.data());
}

// A parameter file as extracted from an update image is wrapped: "PARM", the
// text length, the text, a CRC. A plain text file is taken whole.
static void file_text_range(const uint8_t* data, uint64_t size, uint64_t& start, uint64_t& end)
{
    start = 0;
    end = size;
    if (size >= 12 && std::memcmp(data, "PARM", 4) == 0) {
        start = 8;
        end = size - 4;
    }
}

bool CStorage::get_gpt_flag_from_file(const std::string& path)
{
    int64_t size = get_file_size(path);
    if (size < 0) {
        std::printf("failed to get size %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::printf("failed to open %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    std::vector<uint8_t> data(static_cast<size_t>(std::min<int64_t>(size, kMaxTextSize)));
    size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    uint64_t start = 0, end = 0;
    file_text_range(data.data(), got, start, end);
    std::string text(reinterpret_cast<const char*>(data.data()) + start, end - start);
    return get_gpt_flag(text.c_str());
}

int CStorage::write_gpt_text(uint64_t start, uint64_t end)
{
    const uint64_t pages = (kGptSectors + m_pageSectors - 1) / m_pageSectors;
    std::printf("writing gpt...\n");
    std::vector<uint8_t> gpt(static_cast<size_t>(pages * m_pageSize), 0);

    const std::string text = param_text(start, end);
    std::vector<STRUCT_PART_ITEM> params;
    if (!parse_parameter(text.c_str(), params)) {
        std::printf("failed to parse gpt parameter file\n");
        return -2;
    }
    std::string fault;
    if (int r = check_gpt_list(params, fault); r != 0) {
        std::printf("%s\n", fault.c_str());
        return r;
    }
    std::vector<STRUCT_UUID_ITEM> uuids;
    get_uuid_from_parameter(text.c_str(), uuids);
    if (create_gpt_buffer(gpt.data(), params, uuids, GPT_DISK_SECTORS) != 0)
        return -3;
    for (uint64_t i = 0; i < pages; ++i)
        if (!write_page(gpt.data() + i * m_pageSize, m_pageSize))
            return WRITE_ERR_OUTPUT;
    m_partPages = pages;
    CProgress::finish("writing gpt...OK");
    return 0;
}

// The item's data: the text lies between its first 8 and its last 4 bytes.
int CStorage::write_gpt(const STRUCT_ZTIMAGE_ITEM& item)
{
    uint64_t length = item.uiSize;
    return length >= 12 ? write_gpt_text(8, length - 4) : write_gpt_text(1, 0);
}

int CStorage::write_gpt()
{
    uint64_t start = 0, end = 0;
    file_text_range(m_paramBuffer.data(), m_paramSize, start, end);
    return write_gpt_text(start, end);
}
