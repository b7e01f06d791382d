#pragma once
// Builders for the inputs of ingot, made in memory with the bytes the packers
// write: loader containers, firmware packages, update images, wrapped
// parameter text and Android sparse images.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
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

struct Item {
    std::string name;
    Bytes data;
    uint32_t flashOffset;  // sectors, 0xFFFFFFFF: not on the flash
    uint32_t partSize;     // sectors
};

// Firmware package: "ZTAF" header, item table at 140 (with "Uf" beyond 16
// items), data at multiples of 2048.
inline Bytes make_package(const std::vector<Item>& items)
{
    Bytes b(140 + 112 * items.size(), 0);
    put_le32_at(b, 0, 0x4641545A);
    if (items.size() > 16) {
        put_at(b, 128, "Uf", 2);
        put_le16_at(b, 130, static_cast<uint16_t>(items.size() - 16));
    }
    put_le32_at(b, 136, static_cast<uint32_t>(std::min<size_t>(items.size(), 16)));
    size_t off = (b.size() + 2047) / 2048 * 2048;
    for (size_t i = 0; i < items.size(); ++i) {
        size_t rec = 140 + 112 * i;
        put_at(b, rec, items[i].name.data(), std::min<size_t>(items[i].name.size(), 31));
        put_le32_at(b, rec + 92, items[i].partSize);
        put_le32_at(b, rec + 96, static_cast<uint32_t>(off));
        put_le32_at(b, rec + 100, items[i].flashOffset);
        put_le32_at(b, rec + 108, static_cast<uint32_t>(items[i].data.size()));
        put_at(b, off, items[i].data.data(), items[i].data.size());
        off = (off + items[i].data.size() + 2047) / 2048 * 2048;
    }
    b.resize(std::max(off, b.size()), 0);
    put_le32_at(b, 4, static_cast<uint32_t>(b.size()));
    return b;
}

// Update image: "ZTFW" header, loader, package, 32-byte digest field.
inline Bytes make_update(const Bytes& loader, const Bytes& package, size_t trailer = 32)
{
    Bytes b(102, 0);
    put_le32_at(b, 0, 0x5746545A);
    put_le16_at(b, 4, 102);
    put_le32_at(b, 6, 0x0102);
    put_le32_at(b, 21, 0x33333939);
    put_le32_at(b, 25, 102);
    put_le32_at(b, 29, static_cast<uint32_t>(loader.size()));
    put_le32_at(b, 33, static_cast<uint32_t>(102 + loader.size()));
    put_le32_at(b, 37, static_cast<uint32_t>(package.size()));
    b.insert(b.end(), loader.begin(), loader.end());
    b.insert(b.end(), package.begin(), package.end());
    b.resize(b.size() + trailer, '0');
    return b;
}

// Parameter item data: "PARM", text length, text, firmware CRC-32 of the text.
inline Bytes wrap_parameter(const std::string& text)
{
    Bytes b;
    put_at(b, 0, "PARM", 4);
    put_le32_at(b, 4, static_cast<uint32_t>(text.size()));
    put_at(b, 8, text.data(), text.size());
    put_le32_at(b, 8 + text.size(), crc32(reinterpret_cast<const uint8_t*>(text.data()),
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
        chunk(0xCAC1, blocks, 12 + static_cast<uint32_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        totalBlocks += blocks;
    }
    void fill(uint32_t blocks, uint32_t value)
    {
        chunk(0xCAC2, blocks, 16);
        put_le32_at(body, body.size(), value);
        totalBlocks += blocks;
    }
    void dont_care(uint32_t blocks)
    {
        chunk(0xCAC3, blocks, 12);
        totalBlocks += blocks;
    }
    void crc(uint32_t value)
    {
        chunk(0xCAC4, 0, 16);
        put_le32_at(body, body.size(), value);
    }
    void chunk(uint16_t type, uint32_t blocks, uint32_t total)
    {
        size_t o = body.size();
        put_le16_at(body, o, type);
        put_le16_at(body, o + 2, 0);
        put_le32_at(body, o + 4, blocks);
        put_le32_at(body, o + 8, total);
        ++chunks;
    }
    Bytes bytes(int64_t declaredBlocks = -1) const
    {
        Bytes b;
        put_le32_at(b, 0, 0xED26FF3A);
        put_le16_at(b, 4, 1);
        put_le16_at(b, 6, 0);
        put_le16_at(b, 8, 28);
        put_le16_at(b, 10, 12);
        put_le32_at(b, 12, blockSize);
        put_le32_at(b, 16, declaredBlocks < 0 ? totalBlocks : static_cast<uint32_t>(declaredBlocks));
        put_le32_at(b, 20, chunks);
        put_le32_at(b, 24, 0);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

}  // namespace fixtures
