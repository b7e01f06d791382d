#pragma once
// Android boot images built in the test, laid out as the Android build's
// image tool writes header versions 0-2: the header page, then kernel,
// ramdisk, second stage, recovery dtbo (version 1 and 2) and dtb (version 2),
// each starting on a page boundary; the id at 576 is SHA-1 over the parts,
// each followed by its size as 32 bits, zero-padded to 32 bytes.
#include <openssl/evp.h>

#include <string>

#include "vellum/sign_env.h"

namespace signtest {

struct AndroidParts {
    Bytes kernel = pattern(3000, 11);
    Bytes ramdisk = pattern(1500, 12);
    Bytes second = pattern(700, 13);
    Bytes dtbo;
    Bytes dtb;
};

// The parts a header version holds, in their order in the image.
inline std::vector<const Bytes*> android_parts(uint32_t version, const AndroidParts& p)
{
    std::vector<const Bytes*> parts = {&p.kernel, &p.ramdisk, &p.second};
    if (version >= 1)
        parts.push_back(&p.dtbo);
    if (version >= 2)
        parts.push_back(&p.dtb);
    return parts;
}

inline Bytes android_id(uint32_t version, const AndroidParts& p)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (const Bytes* b : android_parts(version, p)) {
        uint8_t le[4];
        put_le32(le, static_cast<uint32_t>(b->size()));
        EVP_DigestUpdate(ctx, b->data(), b->size());
        EVP_DigestUpdate(ctx, le, 4);
    }
    Bytes id(32, 0);
    EVP_DigestFinal_ex(ctx, id.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return id;
}

inline Bytes android_boot_image(uint32_t version, uint32_t page, const AndroidParts& p = {},
                                const std::string& cmdline = "")
{
    auto padded = [page](size_t n) { return (n + page - 1) / page * page; };
    Bytes img(page, 0);
    std::memcpy(img.data(), "ANDROID!", 8);
    put_le32(img.data() + 8, static_cast<uint32_t>(p.kernel.size()));
    put_le32(img.data() + 12, 0x10008000);
    put_le32(img.data() + 16, static_cast<uint32_t>(p.ramdisk.size()));
    put_le32(img.data() + 20, 0x11000000);
    put_le32(img.data() + 24, static_cast<uint32_t>(p.second.size()));
    put_le32(img.data() + 28, 0x10f00000);
    put_le32(img.data() + 32, 0x10000100);
    put_le32(img.data() + 36, page);
    put_le32(img.data() + 40, version);
    std::memcpy(img.data() + 64, cmdline.data(), std::min<size_t>(cmdline.size(), 512));
    if (cmdline.size() > 512)
        std::memcpy(img.data() + 608, cmdline.data() + 512, std::min<size_t>(cmdline.size() - 512, 1024));
    Bytes id = android_id(version, p);
    std::memcpy(img.data() + 576, id.data(), 32);
    size_t dtbo_at = page + padded(p.kernel.size()) + padded(p.ramdisk.size()) + padded(p.second.size());
    if (version >= 1) {
        put_le32(img.data() + 1632, static_cast<uint32_t>(p.dtbo.size()));
        uint64_t at = p.dtbo.empty() ? 0 : dtbo_at;
        std::memcpy(img.data() + 1636, &at, 8);
        put_le32(img.data() + 1644, version == 1 ? 1648 : 1660);
    }
    if (version >= 2) {
        put_le32(img.data() + 1648, static_cast<uint32_t>(p.dtb.size()));
        uint64_t addr = 0x11f00000;
        std::memcpy(img.data() + 1652, &addr, 8);
    }
    for (const Bytes* b : android_parts(version, p)) {
        size_t at = img.size();
        img.resize(at + padded(b->size()), 0);
        std::copy(b->begin(), b->end(), img.begin() + static_cast<long>(at));
    }
    return img;
}

}  // namespace signtest
