#pragma once
// Small files of each kind made in code for the report and map tests: a
// sparse image, a GPT image with a plain partition past the end of the
// file, a package and a loader whose names hold control bytes, and an
// Android header with the signer's digest mark.
#include <cstring>

#include "common/formats/ZTFirmware.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/sparse.h"
#include "support/fixtures.h"

namespace madefiles {

using testfix::Bytes;
using testfix::put_at;
using testfix::put_le16_at;
using testfix::put_le32_at;

inline void put_le64_at(Bytes& b, size_t off, uint64_t v)
{
    put_le32_at(b, off, static_cast<uint32_t>(v));
    put_le32_at(b, off + 4, static_cast<uint32_t>(v >> 32));
}

// Raw chunk of one block, fill chunk of three blocks (0xdeadbeef), don't
// care chunk of four blocks.
inline Bytes sparse_image()
{
    Bytes b;
    put_le32_at(b, 0, SPARSE_HEADER_MAGIC);
    put_le16_at(b, 4, 1);       // major version
    put_le16_at(b, 6, 0);       // minor version
    put_le16_at(b, 8, 28);      // file header size
    put_le16_at(b, 10, 12);     // chunk header size
    put_le32_at(b, 12, 4096);   // block size
    put_le32_at(b, 16, 8);      // blocks
    put_le32_at(b, 20, 3);      // chunks
    put_le32_at(b, 24, 0);      // checksum
    auto chunk = [&b](uint16_t type, uint32_t blocks, uint32_t body) {
        size_t at = b.size();
        put_le16_at(b, at, type);
        put_le16_at(b, at + 2, 0);
        put_le32_at(b, at + 4, blocks);
        put_le32_at(b, at + 8, 12 + body);
    };
    chunk(CHUNK_TYPE_RAW, 1, 4096);
    Bytes data = testfix::pattern(4096, 3);
    put_at(b, b.size(), data.data(), data.size());
    chunk(CHUNK_TYPE_FILL, 3, 4);
    put_le32_at(b, b.size(), 0xdeadbeef);
    chunk(CHUNK_TYPE_DONT_CARE, 4, 0);
    return b;
}

// 40 sectors: protective MBR, header, 128 entries; "boot" in sectors 34..37
// (bootable), "data" from 38 to the last usable sector of a 2 TiB device,
// past the end of the file.
inline Bytes gpt_image()
{
    Bytes img(40 * 512, 0);
    img[450] = 0xEE;
    img[510] = 0x55;
    img[511] = 0xAA;
    struct {
        const char* name;
        uint64_t first, last, attributes;
        uint8_t type, unique;
    } parts[] = {{"boot", 34, 37, 4, 0x11, 0x21}, {"data", 38, 0xFFFFFFDEull, 0, 0x12, 0x22}};
    for (size_t i = 0; i < 2; ++i) {
        size_t e = 1024 + 128 * i;
        std::memset(img.data() + e, parts[i].type, 16);
        std::memset(img.data() + e + 16, parts[i].unique, 16);
        put_le64_at(img, e + 32, parts[i].first);
        put_le64_at(img, e + 40, parts[i].last);
        put_le64_at(img, e + 48, parts[i].attributes);
        for (size_t k = 0; parts[i].name[k]; ++k)
            img[e + 56 + 2 * k] = static_cast<uint8_t>(parts[i].name[k]);
    }
    const size_t h = 512;
    std::memcpy(img.data() + h, "EFI PART", 8);
    put_le32_at(img, h + 8, 0x10000);
    put_le32_at(img, h + 12, 92);
    put_le64_at(img, h + 24, 1);
    put_le64_at(img, h + 32, 0xFFFFFFFFull);
    put_le64_at(img, h + 40, 34);
    put_le64_at(img, h + 48, 0xFFFFFFDEull);
    std::memset(img.data() + h + 56, 0x33, 16);
    put_le64_at(img, h + 72, 2);
    put_le32_at(img, h + 80, 128);
    put_le32_at(img, h + 84, 128);
    put_le32_at(img, h + 88, crc32_le(img.data() + 1024, 128 * 128, 0));
    put_le32_at(img, h + 16, crc32_le(img.data() + h, 92, 0));
    return img;
}

// A package of two items whose names and recorded file hold control bytes.
inline Bytes hostile_package()
{
    const char* names[2] = {"red\x1b[31m", "two\r\nrows\x7f\x9b\x07"};
    Bytes p(6144, 0);
    std::memcpy(p.data(), "ZTAF", 4);
    put_le32_at(p, 4, 6144);
    put_le32_at(p, 136, 2);
    for (size_t i = 0; i < 2; ++i) {
        STRUCT_ZTIMAGE_ITEM it{};
        std::memcpy(it.szName, names[i], std::strlen(names[i]));
        const char* file = i ? "b\tc" : "a.img";
        std::memcpy(it.szFile, file, std::strlen(file));
        it.uiPartSize = 0;
        it.uiOffset = static_cast<uint32_t>(2048 * (i + 1));
        it.uiFlashOffset = 0xFFFFFFFF;
        it.uiSize = 10;
        std::memcpy(p.data() + 140 + sizeof(it) * i, &it, sizeof(it));
    }
    return p;
}

// A loader container with one plain and one hostile entry name, made on
// 2023-11-14 22:13:20.
inline Bytes hostile_loader()
{
    testfix::LoaderLayout l;
    l.version = 0x0102;
    l.rc4Flag = 1;
    l.bootRc4Off = 1;
    l.chip = 0x32323030;  // "2200"
    l.time = {2023, 11, 14, 22, 13, 20};
    return testfix::make_loader_container(
        l, {{BOOT_ENTRY_471, testfix::wide("DdrUsb"), testfix::pattern(100, 1)},
            {BOOT_ENTRY_LOADER, testfix::wide("Flash\x1b]0;x\x07\n"), testfix::pattern(200, 2)}});
}

// Version 0 header whose version word is the signer's 0x100 mark.
inline Bytes marked_boot_image()
{
    Bytes b(4096, 0);
    std::memcpy(b.data(), "ANDROID!", 8);
    put_le32_at(b, 40, 0x100);
    return b;
}

}  // namespace madefiles
