// Property: fwinfo --pubkey and vellum's verify commands reach one verdict.
// At start-up vellum signs one file of each kind in this process (U-Boot,
// TOC, trust, Android boot images of header version 0 and the 0x100 form,
// DDR configs with the old and the new header, old and new IDBlocks, a
// new-format loader), with raw RSA or RSA-PSS as the kind's settings say.
// Byte 0 of the input picks the file, the rest changes it, five bytes per
// change: kind, a 24-bit offset (modulo the length), a value. Kinds: 0 xor
// the byte with the value, 1 set it, 2 cut the file there, 3 append value
// bytes, 4 set the 32-bit word there to value * 0x01010101.
// The changed file goes through the verifier of its verify command and
// through fwinfo's readers and checks; a run stops when one accepts what
// the other refuses, or when fwinfo passes every check while vellum refuses,
// after a line on standard error that says which; FWINFO_VELLUM_SHOW=1 in the
// environment also lists fwinfo's checks.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "fuzz/vellum_fuzz_env.h"
#include "fwinfo/inspect.h"
#include "fwinfo/signature.h"
#include "signing/operations.h"
#include "signing/sign_ddr.h"
#include "signing/sign_idb.h"
#include "signing/sign_image.h"
#include "signing/sign_loader.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum ENUM_KIND { KIND_IMAGE, KIND_DDR, KIND_IDB, KIND_LOADER };

struct Signed {
    ENUM_KIND kind;
    bool pss, new_idb;
    Bytes bytes;
};

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

void reseal(Bytes& b) { put_le32(b.data() + b.size() - 4, crc32(b.data(), static_cast<uint32_t>(b.size() - 4))); }

// U-Boot ("LOADER") or TOC ("TOS") image with one copy 512 KiB in.
Bytes uboot(const char* magic)
{
    Bytes img = pattern(520 * 1024, 41);
    for (size_t off : {size_t(0), size_t(512 * 1024)}) {
        std::memset(img.data() + off, 0, 2048);
        std::memcpy(img.data() + off, magic, std::strlen(magic));
        put_le32(img.data() + off + 28, 32);
        for (int i = 0; i < 32; ++i)
            img[off + 32 + i] = static_cast<uint8_t>(i * 3);
    }
    return img;
}

Bytes trust()
{
    Bytes img = pattern(8192, 42);
    std::memcpy(img.data(), "BL3X", 4);
    put_le16(img.data() + 8, 0x33);
    put_le16(img.data() + 12, 224);
    put_le16(img.data() + 14, 2);
    return img;
}

// Android header version 0 over kernel, ramdisk and second stage, its id the
// SHA-1 over the parts and their sizes; or the 0x100 form with no parts.
Bytes android(bool sha256_form)
{
    const uint32_t page = 2048;
    Bytes img(page, 0);
    std::memcpy(img.data(), "ANDROID!", 8);
    put_le32(img.data() + 36, page);
    if (sha256_form) {
        put_le32(img.data() + 40, 0x100);
        for (int i = 0; i < 32; ++i)
            img[576 + i] = static_cast<uint8_t>(0x11 * i);
        Bytes data = pattern(4096, 43);
        img.insert(img.end(), data.begin(), data.end());
        return img;
    }
    const Bytes parts[3] = {pattern(3000, 11), pattern(1500, 12), pattern(700, 13)};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (int i = 0; i < 3; ++i) {
        put_le32(img.data() + 8 + 8 * i, static_cast<uint32_t>(parts[i].size()));
        uint8_t le[4];
        put_le32(le, static_cast<uint32_t>(parts[i].size()));
        EVP_DigestUpdate(ctx, parts[i].data(), parts[i].size());
        EVP_DigestUpdate(ctx, le, 4);
        size_t at = img.size();
        img.resize(at + (parts[i].size() + page - 1) / page * page, 0);
        std::copy(parts[i].begin(), parts[i].end(), img.begin() + static_cast<long>(at));
    }
    EVP_DigestFinal_ex(ctx, img.data() + 576, nullptr);
    EVP_MD_CTX_free(ctx);
    return img;
}

Bytes ddr()
{
    Bytes f = pattern(4000, 31);
    std::memcpy(f.data(), "CFG\0", 4);
    f[17] = 16;
    put_le32(f.data() + 20, 64);
    put_le16(f.data() + 24, 1);
    f[32] = 0;
    put_le32(f.data() + 64 + 16 + 2, 2500);
    put_le32(f.data() + 64 + 16 + 6, 256);
    reseal(f);
    return f;
}

Bytes old_idb()
{
    Bytes f(512, 0);
    put_le32(f.data(), 0x0FF0AA55);
    put_le32(f.data() + 8, 1);
    put_le16(f.data() + 12, 4);
    put_le16(f.data() + 506, 8);
    put_le16(f.data() + 508, 20);
    Bytes rest = pattern(1536 + 512 * 20, 13);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

// A new-format header ("ZTNS") whose item i holds the SHA-256 of data
// zero-padded to whole 2048-byte pieces, at the given sector.
void put_item(Bytes& h, size_t i, uint16_t sector, const Bytes& data)
{
    Bytes padded = data;
    padded.resize((data.size() + 2047) / 2048 * 2048, 0);
    uint8_t* rec = h.data() + 120 + 56 * i;
    put_le16(rec, sector);
    put_le16(rec + 2, static_cast<uint16_t>(padded.size() / 512));
    EVP_Digest(padded.data(), padded.size(), rec + 24, nullptr, EVP_sha256(), nullptr);
    put_le16(h.data() + 10, static_cast<uint16_t>(i + 1));
}

Bytes ztns()
{
    Bytes h(2048, 0);
    std::memcpy(h.data(), "ZTNS", 4);
    put_le16(h.data() + 8, 0x180);
    put_le32(h.data() + 12, 1);
    return h;
}

Bytes new_idb()
{
    Bytes idb = ztns(), item = pattern(4096, 21);
    put_item(idb, 0, 4, item);
    idb.insert(idb.end(), item.begin(), item.end());
    return idb;
}

// A new-format loader: UsbHead over UsbData (471 table), FlashHead over
// FlashData (loader table), entries stored plain (both scrambling flags
// off), 102-byte header, 57-byte records, the CRC-32 last.
Bytes new_loader()
{
    struct E {
        uint8_t table;
        const char* name;
        Bytes data;
    } entries[] = {{1, "UsbHead", ztns()}, {1, "UsbData", pattern(3000, 5)},
                   {4, "FlashHead", ztns()}, {4, "FlashData", pattern(4000, 6)}};
    put_item(entries[0].data, 0, 4, entries[1].data);
    put_item(entries[2].data, 0, 4, entries[3].data);
    STRUCT_ZTBOOT_HEAD h{};
    h.uiTag = ZTBOOT_TAG_BOOT;
    h.usSize = 102;
    h.uc471EntryCount = 2;
    h.dw471EntryOffset = 102;
    h.ucLoaderEntryCount = 2;
    h.dwLoaderEntryOffset = 102 + 2 * 57;
    h.uc471EntrySize = h.uc472EntrySize = h.ucLoaderEntrySize = 57;
    h.dw472EntryOffset = h.dwLoaderEntryOffset;
    h.ucRc4Flag = 1;
    h.ucBootRc4Off = 1;
    Bytes b(102 + 4 * 57, 0);
    write_record(b.data(), b.size(), 0, h);
    for (size_t i = 0; i < 4; ++i) {
        size_t at = (b.size() + 511) / 512 * 512;
        b.resize(at, 0);
        b.insert(b.end(), entries[i].data.begin(), entries[i].data.end());
        STRUCT_ZTBOOT_ENTRY r{};
        r.ucSize = 57;
        r.emType = static_cast<ENUM_ZTBOOTENTRY>(entries[i].table);
        for (size_t c = 0; entries[i].name[c]; ++c)
            r.szName[2 * c] = static_cast<uint8_t>(entries[i].name[c]);
        r.dwDataOffset = static_cast<uint32_t>(at);
        r.dwDataSize = static_cast<uint32_t>(entries[i].data.size());
        write_record(b.data(), b.size(), 102 + 57 * i, r);
    }
    b.resize(b.size() + 4, 0);
    reseal(b);
    return b;
}

void use_settings(bool pss, bool new_idb)
{
    vfuzz::STRUCT_FUZZ_SETTINGS v;
    v.pss = pss;
    v.new_idb = new_idb;
    vfuzz::write_setting_file(v);
}

// Signs s.bytes with the sign command of its kind; stops the run when that
// fails (the fixture is wrong).
void sign(Signed& s)
{
    use_settings(s.pss, s.new_idb);
    const std::string path = vfuzz::input_path("fixture.bin");
    if (!vfuzz::write_bytes(path, s.bytes.data(), s.bytes.size()))
        std::abort();
    int ret = s.kind == KIND_IMAGE  ? sign_image(path)
              : s.kind == KIND_DDR  ? sign_ddr(path)
              : s.kind == KIND_IDB  ? (s.new_idb ? sign_new_idb(path) : sign_idb(path))
                                    : sign_new_loader(path);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (ret != 0 || !f)
        std::abort();
    s.bytes.clear();
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.bytes.insert(s.bytes.end(), buf, buf + n);
    std::fclose(f);
}

std::vector<Signed>& fixtures()
{
    static std::vector<Signed> all = [] {
        vfuzz::init();
        select_public_key(vfuzz::dir() + "/fuzz_pub.pem");
        std::vector<Signed> v = {
            {KIND_IMAGE, false, false, uboot("LOADER")}, {KIND_IMAGE, true, false, uboot("TOS")},
            {KIND_IMAGE, true, false, trust()},          {KIND_IMAGE, false, false, android(false)},
            {KIND_IMAGE, true, false, android(true)},    {KIND_DDR, false, false, ddr()},
            {KIND_DDR, true, true, ddr()},               {KIND_IDB, true, false, old_idb()},
            {KIND_IDB, true, true, new_idb()},           {KIND_LOADER, true, true, new_loader()},
        };
        for (Signed& s : v)
            sign(s);
        return v;
    }();
    return all;
}

bool vellum_accepts(const Signed& s, const Bytes& b)
{
    switch (s.kind) {
    case KIND_IMAGE: return verify_image_data(b, "image.img") == 0;
    case KIND_DDR: return verify_ddr_data(b, "ddr.cfg") == 0;
    case KIND_IDB: return verify_idb_data(b, "idb.bin") == 0;
    case KIND_LOADER: return verify_loader_data(b) == 0;
    }
    return false;
}

// fwinfo's verdict: a signature check made and passed; every_check: no check
// at all failed.
bool fwinfo_accepts(const Bytes& b, bool& every_check)
{
    Options opt;
    opt.verify = true;
    opt.pubkey = vfuzz::dir() + "/fuzz_pub.pem";
    Report rep;
    inspect_bytes(b.data(), b.size(), opt, rep);
    bool any = false, ok = true;
    every_check = !rep.checks.empty();
    for (const Check& c : rep.checks) {
        if (std::getenv("FWINFO_VELLUM_SHOW"))
            std::fprintf(stderr, "%s %s: %s\n", c.ok ? "ok" : "FAIL", c.what.c_str(), c.detail.c_str());
        every_check = every_check && c.ok;
        if (c.what.find("signature") != std::string::npos) {
            any = true;
            ok = ok && c.ok;
        }
    }
    return any && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<Signed>& all = fixtures();
    if (size == 0)
        return 0;
    const Signed& s = all[data[0] % all.size()];
    use_settings(s.pss, s.new_idb);
    Bytes b = s.bytes;
    for (size_t i = 1; i + 5 <= size && i < 1 + 5 * 16; i += 5) {
        const uint8_t kind = data[i] % 5, value = data[i + 4];
        const size_t off = b.empty() ? 0 : (data[i + 1] | data[i + 2] << 8 | data[i + 3] << 16) % b.size();
        switch (kind) {
        case 0: if (!b.empty()) b[off] ^= value; break;
        case 1: if (!b.empty()) b[off] = value; break;
        case 2: b.resize(off); break;
        case 3: b.insert(b.end(), value, value); break;
        default:
            if (off + 4 <= b.size())
                put_le32(b.data() + off, value * 0x01010101u);
        }
    }
    bool every_check = false;
    const bool v = vellum_accepts(s, b), w = fwinfo_accepts(b, every_check);
    if (v != w || (every_check && !v)) {
        std::fprintf(stderr, "fixture %zu (%zu bytes, changed to %zu): vellum %s, fwinfo %s%s\n",
                     data[0] % all.size(), s.bytes.size(), b.size(), v ? "accepts" : "refuses",
                     w ? "accepts" : "refuses", every_check ? " (every check passed)" : "");
        std::abort();
    }
    return 0;
}
