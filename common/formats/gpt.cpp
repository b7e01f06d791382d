#include "common/formats/gpt.h"

#include <algorithm>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"

namespace {

// The array CRC is read in pieces of this many bytes.
constexpr size_t kCrcPiece = 64 * 1024;

bool zero_guid(const uint8_t* g)
{
    for (int i = 0; i < 16; ++i)
        if (g[i])
            return false;
    return true;
}

// Sectors in order, each in range, and the bytes they take fit 64 bits.
bool entry_in_range(const GPT_HEADER& h, const GPT_ENTRY& e)
{
    const uint64_t sectors = gpt_entry_sectors(e);
    return e.ullLastLba >= e.ullFirstLba && e.ullFirstLba >= h.ullFirstUsableLba &&
           e.ullLastLba <= h.ullLastUsableLba && e.ullFirstLba <= UINT64_MAX / SECTOR_SIZE &&
           sectors <= UINT64_MAX / SECTOR_SIZE;
}

}  // namespace

uint32_t gpt_header_crc(const uint8_t* sector, uint32_t size)
{
    std::vector<uint8_t> h(sector, sector + size);
    put_le32(h.data() + offsetof(GPT_HEADER, uiHeaderCrc), 0);
    return crc32_le(h.data(), size, 0);
}

bool gpt_mbr_protective(const GPT_MBR& mbr)
{
    return mbr.usBootSignature == GPT_MBR_BOOT_SIGNATURE && mbr.records[0].ucType == GPT_MBR_TYPE_PROTECTIVE;
}

uint64_t gpt_entry_sectors(const GPT_ENTRY& e)
{
    return e.ullLastLba >= e.ullFirstLba ? e.ullLastLba - e.ullFirstLba + 1 : 0;
}

std::string gpt_entry_name(const GPT_ENTRY& e)
{
    std::string s;
    for (uint32_t i = 0; i < GPT_NAME_UNITS && e.name[i]; ++i)
        s += e.name[i] >= 0x20 && e.name[i] < 0x7F ? static_cast<char>(e.name[i]) : '?';
    return s;
}

bool gpt_read_header(uint64_t mediumBytes, uint64_t lba, CGptWalker& w, STRUCT_GPT_TABLE& t)
{
    t = STRUCT_GPT_TABLE{};
    t.ullMediumBytes = mediumBytes;
    t.ullHeaderLba = lba;
    uint8_t sector[SECTOR_SIZE];
    if (lba >= mediumBytes / SECTOR_SIZE || !w.read(lba * SECTOR_SIZE, sector, SECTOR_SIZE)) {
        w.problem(GPT_CUT, t, nullptr);
        return false;
    }
    read_record(sector, sizeof(sector), 0, &t.header);
    const GPT_HEADER& h = t.header;
    if (h.ullSignature != GPT_SIGNATURE) {
        w.problem(GPT_NO_SIGNATURE, t, nullptr);
        return false;
    }
    if (h.uiHeaderSize < GPT_HEADER_SIZE || h.uiHeaderSize > SECTOR_SIZE) {
        w.problem(GPT_BAD_HEADER_SIZE, t, nullptr);
        return false;
    }
    t.uiComputedCrc = gpt_header_crc(sector, h.uiHeaderSize);
    if (t.uiComputedCrc != h.uiHeaderCrc && w.problem(GPT_BAD_HEADER_CRC, t, nullptr))
        return false;
    // Compared in sectors first, so that the byte offset cannot wrap.
    t.ullArrayBytes = uint64_t(h.uiEntryCount) * h.uiEntrySize;
    if (h.uiEntrySize < sizeof(GPT_ENTRY) || h.uiEntryCount > GPT_MAX_READ_ENTRIES ||
        h.ullEntriesLba > mediumBytes / SECTOR_SIZE ||
        !in_bounds(mediumBytes, h.ullEntriesLba * SECTOR_SIZE, t.ullArrayBytes)) {
        w.problem(GPT_ARRAY_OUTSIDE, t, nullptr);
        return false;
    }
    t.ullArrayOffset = h.ullEntriesLba * SECTOR_SIZE;
    return true;
}

bool gpt_walk_entries(const STRUCT_GPT_TABLE& t, CGptWalker& w)
{
    const GPT_HEADER& h = t.header;
    for (uint32_t i = 0; i < h.uiEntryCount; ++i) {
        STRUCT_GPT_SLOT s;
        s.uiIndex = i;
        if (!w.read(t.ullArrayOffset + uint64_t(i) * h.uiEntrySize, &s.entry, sizeof(s.entry))) {
            w.problem(GPT_ENTRY_CUT, t, &s);
            return false;
        }
        if (zero_guid(s.entry.typeGuid))
            continue;
        if (!entry_in_range(h, s.entry) && w.problem(GPT_ENTRY_RANGE, t, &s))
            return false;
        if (!w.entry(s))
            return false;
    }
    return true;
}

bool gpt_check_array_crc(const STRUCT_GPT_TABLE& t, CGptWalker& w)
{
    std::vector<uint8_t> piece(kCrcPiece);
    uint32_t crc = 0;
    bool readable = true;
    for (uint64_t done = 0; readable && done < t.ullArrayBytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCrcPiece, t.ullArrayBytes - done));
        readable = w.read(t.ullArrayOffset + done, piece.data(), n);
        crc = crc32_le(piece.data(), static_cast<uint32_t>(n), crc);
        done += n;
    }
    if (readable && crc == t.header.uiEntriesCrc)
        return true;
    return !w.problem(GPT_BAD_ARRAY_CRC, t, nullptr);
}

bool gpt_walk(uint64_t mediumBytes, CGptWalker& w)
{
    STRUCT_GPT_TABLE t;
    return gpt_read_header(mediumBytes, GPT_PRIMARY_HEADER_LBA, w, t) && gpt_check_array_crc(t, w) &&
           gpt_walk_entries(t, w);
}
