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

namespace fixtures {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, size_t off, const void* p, size_t n)
{
    if (b.size() < off + n)
        b.resize(off + n, 0);
    if (n)
        std::memcpy(b.data() + off, p, n);
}
inline void put32(Bytes& b, size_t off, uint32_t v) { put(b, off, &v, 4); }
inline void put16(Bytes& b, size_t off, uint16_t v) { put(b, off, &v, 2); }

inline Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

struct Entry {
    std::string name;
    Bytes data;
};

// Loader container: "BOOT" header of 102 bytes, 57-byte records (471 table
// with one entry, then the loader table), data at multiples of 512, CRC-32.
inline Bytes make_loader(const std::vector<Entry>& loaderEntries, bool rc4Disable = false)
{
    std::vector<Entry> e471 = {{"DDR471", pattern(700, 3)}};
    Bytes b(102, 0);
    put32(b, 0, 0x544F4F42);
    put16(b, 4, 102);
    put32(b, 6, 0x0102);
    put32(b, 21, 0x33333939);
    const size_t tables = 102;
    const size_t nAll = e471.size() + loaderEntries.size();
    b[25] = static_cast<uint8_t>(e471.size());
    put32(b, 26, static_cast<uint32_t>(tables));
    b[30] = 57;
    b[31] = 0;
    put32(b, 32, static_cast<uint32_t>(tables + 57 * e471.size()));
    b[36] = 57;
    b[37] = static_cast<uint8_t>(loaderEntries.size());
    put32(b, 38, static_cast<uint32_t>(tables + 57 * e471.size()));
    b[42] = 57;
    b[44] = rc4Disable ? 1 : 0;
    b.resize(tables + 57 * nAll, 0);
    size_t dataOff = (b.size() + 511) / 512 * 512;
    auto add = [&](const Entry& e, size_t index, uint32_t kind) {
        size_t rec = tables + 57 * index;
        b[rec] = 57;
        put32(b, rec + 1, kind);
        for (size_t i = 0; i < e.name.size() && i < 20; ++i)
            b[rec + 5 + 2 * i] = static_cast<uint8_t>(e.name[i]);
        put32(b, rec + 45, static_cast<uint32_t>(dataOff));
        put32(b, rec + 49, static_cast<uint32_t>(e.data.size()));
        put(b, dataOff, e.data.data(), e.data.size());
        dataOff = (dataOff + e.data.size() + 511) / 512 * 512;
    };
    size_t index = 0;
    for (const Entry& e : e471)
        add(e, index++, 1);
    for (const Entry& e : loaderEntries)
        add(e, index++, 4);
    b.resize(dataOff, 0);
    uint32_t crc = crc32(b.data(), static_cast<uint32_t>(b.size()));
    put32(b, b.size(), crc);
    return b;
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
    put32(b, 0, 0x4641545A);
    if (items.size() > 16) {
        put(b, 128, "Uf", 2);
        put16(b, 130, static_cast<uint16_t>(items.size() - 16));
    }
    put32(b, 136, static_cast<uint32_t>(std::min<size_t>(items.size(), 16)));
    size_t off = (b.size() + 2047) / 2048 * 2048;
    for (size_t i = 0; i < items.size(); ++i) {
        size_t rec = 140 + 112 * i;
        put(b, rec, items[i].name.data(), std::min<size_t>(items[i].name.size(), 31));
        put32(b, rec + 92, items[i].partSize);
        put32(b, rec + 96, static_cast<uint32_t>(off));
        put32(b, rec + 100, items[i].flashOffset);
        put32(b, rec + 108, static_cast<uint32_t>(items[i].data.size()));
        put(b, off, items[i].data.data(), items[i].data.size());
        off = (off + items[i].data.size() + 2047) / 2048 * 2048;
    }
    b.resize(std::max(off, b.size()), 0);
    put32(b, 4, static_cast<uint32_t>(b.size()));
    return b;
}

// Update image: "ZTFW" header, loader, package, 32-byte digest field.
inline Bytes make_update(const Bytes& loader, const Bytes& package, size_t trailer = 32)
{
    Bytes b(102, 0);
    put32(b, 0, 0x5746545A);
    put16(b, 4, 102);
    put32(b, 6, 0x0102);
    put32(b, 21, 0x33333939);
    put32(b, 25, 102);
    put32(b, 29, static_cast<uint32_t>(loader.size()));
    put32(b, 33, static_cast<uint32_t>(102 + loader.size()));
    put32(b, 37, static_cast<uint32_t>(package.size()));
    b.insert(b.end(), loader.begin(), loader.end());
    b.insert(b.end(), package.begin(), package.end());
    b.resize(b.size() + trailer, '0');
    return b;
}

// Parameter item data: "PARM", text length, text, firmware CRC-32 of the text.
inline Bytes wrap_parameter(const std::string& text)
{
    Bytes b;
    put(b, 0, "PARM", 4);
    put32(b, 4, static_cast<uint32_t>(text.size()));
    put(b, 8, text.data(), text.size());
    put32(b, 8 + text.size(), crc32(reinterpret_cast<const uint8_t*>(text.data()),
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
        put32(body, body.size(), value);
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
        put32(body, body.size(), value);
    }
    void chunk(uint16_t type, uint32_t blocks, uint32_t total)
    {
        size_t o = body.size();
        put16(body, o, type);
        put16(body, o + 2, 0);
        put32(body, o + 4, blocks);
        put32(body, o + 8, total);
        ++chunks;
    }
    Bytes bytes(int64_t declaredBlocks = -1) const
    {
        Bytes b;
        put32(b, 0, 0xED26FF3A);
        put16(b, 4, 1);
        put16(b, 6, 0);
        put16(b, 8, 28);
        put16(b, 10, 12);
        put32(b, 12, blockSize);
        put32(b, 16, declaredBlocks < 0 ? totalBlocks : static_cast<uint32_t>(declaredBlocks));
        put32(b, 20, chunks);
        put32(b, 24, 0);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

}  // namespace fixtures
