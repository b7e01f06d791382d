#pragma once
// Builders for the inputs of ingot, made in memory with the bytes the packers
// write: loader containers, wrapped parameter text and Android sparse images;
// the firmware package and update image builders are in support/fixtures.h.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/parm.h"
#include "common/formats/sparse.h"
#include "support/fixtures.h"

namespace fixtures {

using Bytes = std::vector<uint8_t>;

using testfix::pattern;
using testfix::put_at;
using testfix::put_le16_at;
using testfix::put_le32_at;

struct Entry {
    std::string name;
    Bytes data;
};

// Loader container: "BOOT" header, a 471 table with one entry, then the
// loader table; data at multiples of 512, CRC-32.
inline Bytes make_loader(const std::vector<Entry>& loaderEntries, bool rc4Disable = false)
{
    testfix::LoaderLayout l;
    l.version = 0x0102;
    l.chip = 0x33333939;
    l.rc4Flag = rc4Disable ? 1 : 0;
    l.align = 512;
    l.padEnd = true;
    std::vector<testfix::LoaderEntry> all = {{BOOT_ENTRY_471, u"DDR471", pattern(700, 3)}};
    for (const Entry& e : loaderEntries)
        all.push_back({BOOT_ENTRY_LOADER, testfix::wide(e.name), e.data});
    return testfix::make_loader_container(l, all);
}

using testfix::Item;
using testfix::make_package;
using testfix::make_update;

// Parameter item data: "PARM", text length, text, firmware CRC-32 of the text.
inline Bytes wrap_parameter(const std::string& text)
{
    PARM_HEAD h{PARM_MAGIC, static_cast<uint32_t>(text.size())};
    Bytes b;
    put_at(b, 0, &h, sizeof(h));
    put_at(b, PARM_HEAD_SIZE, text.data(), text.size());
    put_le32_at(b, b.size(), crc32(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size())));
    return b;
}

// Android sparse image builder.
struct Sparse {
    uint32_t blockSize = 4096;
    uint32_t totalBlocks = 0;
    uint32_t chunks = 0;
    Bytes body;

    void raw(const Bytes& data)
    {
        uint32_t blocks = static_cast<uint32_t>(data.size() / blockSize);
        chunk(CHUNK_TYPE_RAW, blocks, sizeof(STRUCT_SPARSE_CHUNK) + static_cast<uint32_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        totalBlocks += blocks;
    }
    void fill(uint32_t blocks, uint32_t value)
    {
        chunk(CHUNK_TYPE_FILL, blocks, sizeof(STRUCT_SPARSE_CHUNK) + 4);
        put_le32_at(body, body.size(), value);
        totalBlocks += blocks;
    }
    void dont_care(uint32_t blocks)
    {
        chunk(CHUNK_TYPE_DONT_CARE, blocks, sizeof(STRUCT_SPARSE_CHUNK));
        totalBlocks += blocks;
    }
    void crc(uint32_t value)
    {
        chunk(CHUNK_TYPE_CRC32, 0, sizeof(STRUCT_SPARSE_CHUNK) + 4);
        put_le32_at(body, body.size(), value);
    }
    void chunk(uint16_t type, uint32_t blocks, uint32_t total)
    {
        STRUCT_SPARSE_CHUNK c{};
        c.chunk_type = type;
        c.chunk_sz = blocks;
        c.total_sz = total;
        put_at(body, body.size(), &c, sizeof(c));
        ++chunks;
    }
    Bytes bytes(int64_t declaredBlocks = -1) const
    {
        STRUCT_SPARSE_HEADER h{};
        h.magic = SPARSE_HEADER_MAGIC;
        h.major_version = 1;
        h.file_hdr_sz = sizeof(STRUCT_SPARSE_HEADER);
        h.chunk_hdr_sz = sizeof(STRUCT_SPARSE_CHUNK);
        h.blk_sz = blockSize;
        h.total_blks = declaredBlocks < 0 ? totalBlocks : static_cast<uint32_t>(declaredBlocks);
        h.total_chunks = chunks;
        Bytes b;
        put_at(b, 0, &h, sizeof(h));
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

}  // namespace fixtures
