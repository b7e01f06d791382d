#pragma once
// Small pieces the test fixtures are made of: byte buffers whose content
// differs from position to position, and little-endian fields written into a
// buffer (the field helpers of common/bytes.h, plus one that grows the buffer),
// and loader containers, firmware packages and update images laid out in
// memory from the declared records (support/packed.h has the packers make
// them instead).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/formats/ZTFirmware.h"
#include "common/bytes.h"
#include "common/crc.h"

namespace testfix {

using Bytes = std::vector<uint8_t>;

// n bytes of seed + i * step + (i >> shift): no two neighbours equal, and no
// 256-byte block equal to the next one, so a misplaced or lost block shows.
inline Bytes pattern(size_t n, uint8_t seed, unsigned step = 7, unsigned shift = 8)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * step + (i >> shift));
    return b;
}

// Copies n bytes to b at off, growing b (with zeros) when it is shorter.
inline void put_at(Bytes& b, size_t off, const void* p, size_t n)
{
    if (b.size() < off + n)
        b.resize(off + n, 0);
    if (n)
        std::memcpy(b.data() + off, p, n);
}
inline void put_le32_at(Bytes& b, size_t off, uint32_t v)
{
    uint8_t f[4];
    put_le32(f, v);
    put_at(b, off, f, 4);
}
inline void put_le16_at(Bytes& b, size_t off, uint16_t v)
{
    uint8_t f[2];
    put_le16(f, v);
    put_at(b, off, f, 2);
}

// One entry of a loader container; data are taken as stored (scramble them
// first where the container's flags call for it).
struct LoaderEntry {
    ENUM_ZTBOOTENTRY kind;
    std::u16string name;  // up to 20 units are stored
    Bytes data;
    uint32_t delay = 0;
};

// The 8-bit name as the packer stores it: one unit per character.
inline std::u16string wide(const std::string& s)
{
    std::u16string w;
    for (char c : s)
        w += static_cast<char16_t>(static_cast<uint8_t>(c));
    return w;
}

// Header fields and layout choices of a loader container.
struct LoaderLayout {
    uint32_t tag = ZTBOOT_TAG_BOOT;
    uint32_t version = 0;
    uint32_t chip = 0;
    STRUCT_RELEASE_TIME time{};
    uint8_t signFlag = 0, rc4Flag = 0, bootRc4Off = 0;
    size_t align = 1;       // entry data start at multiples of this
    bool padEnd = false;    // pad the last entry to align before the checksum
};

// A loader container: 102-byte header, the 471, 472 and loader tables of
// 57-byte records (entries of each kind in the order given), the entry data
// in record order, then the firmware CRC-32 of everything before it.
inline Bytes make_loader_container(const LoaderLayout& l, const std::vector<LoaderEntry>& entries)
{
    constexpr size_t kHead = 102, kRec = sizeof(STRUCT_ZTBOOT_ENTRY);
    STRUCT_ZTBOOT_HEAD h{};
    h.uiTag = l.tag;
    h.usSize = static_cast<uint16_t>(kHead);
    h.dwVersion = l.version;
    h.stReleaseTime = l.time;
    h.emSupportChip = l.chip;
    h.ucSignFlag = l.signFlag;
    h.ucRc4Flag = l.rc4Flag;
    h.ucBootRc4Off = l.bootRc4Off;

    // Fields of a packed record are set by name: no pointers into it.
    const ENUM_ZTBOOTENTRY kinds[3] = {BOOT_ENTRY_471, BOOT_ENTRY_472, BOOT_ENTRY_LOADER};
    uint8_t counts[3] = {};
    uint32_t offsets[3] = {};
    std::vector<const LoaderEntry*> order;
    size_t tableEnd = kHead;
    for (int k = 0; k < 3; ++k) {
        offsets[k] = static_cast<uint32_t>(tableEnd);
        for (const LoaderEntry& e : entries)
            if (e.kind == kinds[k])
                order.push_back(&e), ++counts[k];
        tableEnd += kRec * counts[k];
    }
    h.uc471EntryCount = counts[0], h.dw471EntryOffset = offsets[0];
    h.uc472EntryCount = counts[1], h.dw472EntryOffset = offsets[1];
    h.ucLoaderEntryCount = counts[2], h.dwLoaderEntryOffset = offsets[2];
    h.uc471EntrySize = h.uc472EntrySize = h.ucLoaderEntrySize = static_cast<uint8_t>(kRec);

    Bytes b(tableEnd, 0);
    write_record(b.data(), b.size(), 0, h);
    auto aligned = [&](size_t off) { return (off + l.align - 1) / l.align * l.align; };
    for (size_t i = 0; i < order.size(); ++i) {
        const LoaderEntry& e = *order[i];
        const size_t dataOff = aligned(b.size());
        b.resize(dataOff, 0);
        b.insert(b.end(), e.data.begin(), e.data.end());
        STRUCT_ZTBOOT_ENTRY r{};
        r.ucSize = static_cast<uint8_t>(kRec);
        r.emType = e.kind;
        for (size_t c = 0; c < e.name.size() && c < 20; ++c)
            put_le16(r.szName + 2 * c, static_cast<uint16_t>(e.name[c]));
        r.dwDataOffset = static_cast<uint32_t>(dataOff);
        r.dwDataSize = static_cast<uint32_t>(e.data.size());
        r.dwDataDelay = e.delay;
        write_record(b.data(), b.size(), kHead + kRec * i, r);
    }
    if (l.padEnd)
        b.resize(aligned(b.size()), 0);
    put_le32_at(b, b.size(), crc32(b.data(), static_cast<uint32_t>(b.size())));
    return b;
}

// Writes the checksum of a loader container again after a field was patched.
inline void reseal_loader(Bytes& c)
{
    put_crc32_trailer(c.data(), static_cast<uint32_t>(c.size()));
}

// One item of a firmware package.
struct Item {
    std::string name;
    Bytes data;
    uint32_t flashOffset;  // sectors, 0xFFFFFFFF: not on the flash
    uint32_t partSize;     // sectors
};

// Firmware package: "ZTAF" header, the item table behind it (with "Uf" beyond
// 16 items), data at multiples of 2048.
inline Bytes make_package(const std::vector<Item>& items)
{
    constexpr size_t kHead = sizeof(STRUCT_PACKAGE_HEAD), kRec = sizeof(STRUCT_ZTIMAGE_ITEM);
    constexpr size_t kAlign = 2048, kTableItems = 16;
    auto aligned = [](size_t off) { return (off + kAlign - 1) / kAlign * kAlign; };
    Bytes b(kHead + kRec * items.size(), 0);
    size_t off = aligned(b.size());
    for (size_t i = 0; i < items.size(); ++i) {
        STRUCT_ZTIMAGE_ITEM r{};
        std::memcpy(r.szName, items[i].name.data(), std::min(items[i].name.size(), sizeof(r.szName) - 1));
        r.uiPartSize = items[i].partSize;
        r.uiOffset = static_cast<uint32_t>(off);
        r.uiFlashOffset = items[i].flashOffset;
        r.uiSize = static_cast<uint32_t>(items[i].data.size());
        write_record(b.data(), b.size(), kHead + kRec * i, r);
        put_at(b, off, items[i].data.data(), items[i].data.size());
        off = aligned(off + items[i].data.size());
    }
    b.resize(std::max(off, b.size()), 0);

    STRUCT_PACKAGE_HEAD h{};
    std::memcpy(h.szTag, "ZTAF", sizeof(h.szTag));
    h.uiLengthLow = static_cast<uint32_t>(b.size());
    if (items.size() > kTableItems) {
        std::memcpy(h.szExtMark, "Uf", sizeof(h.szExtMark));
        h.usExtraCount = static_cast<uint16_t>(items.size() - kTableItems);
    }
    h.uiItemCount = static_cast<uint32_t>(std::min(items.size(), kTableItems));
    write_record(b.data(), b.size(), 0, h);
    return b;
}

// Update image: "ZTFW" header, loader, package, then a digest field of
// trailer bytes (ASCII '0': no digest was computed).
inline Bytes make_update(const Bytes& loader, const Bytes& package, size_t trailer = ZTFW_MD5_SIZE)
{
    STRUCT_ZTFW_HEAD h{};
    h.uiTag = ZTFW_TAG;
    h.usSize = ZTFW_HEADER_SIZE;
    h.dwVersion = 0x0102;
    h.emSupportChip = 0x33333939;
    h.dwBootOffset = ZTFW_HEADER_SIZE;
    h.dwBootSize = static_cast<uint32_t>(loader.size());
    h.dwFWOffset = static_cast<uint32_t>(ZTFW_HEADER_SIZE + loader.size());
    h.dwFWSize = static_cast<uint32_t>(package.size());
    Bytes b(ZTFW_HEADER_SIZE, 0);
    write_record(b.data(), b.size(), 0, h);
    b.insert(b.end(), loader.begin(), loader.end());
    b.insert(b.end(), package.begin(), package.end());
    b.resize(b.size() + trailer, '0');
    return b;
}

}  // namespace testfix
