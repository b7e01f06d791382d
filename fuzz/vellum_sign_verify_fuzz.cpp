// Property: whatever a signing path fills and signs, its verifier accepts.
// Byte 0 picks the settings: bit 0 hard_sign_pss, bit 1 hard_sign_big_hash,
// bits 2-3 the key (RSA-2048, EC secp256k1, SM2, RSA-2048) with the
// matching sign_algo. Byte 1 picks the path, the rest feeds it:
//   0 old "RSAK" header over a data and a code item, and its DDR variant;
//   1 new-format header filled in place, and the DDR one-item header;
//   2 old IDBlock file (sb, then vb);
//   3 new-format IDBlock file whose header covers the item behind it;
//   4 new-format loader container whose heads cover their entries (sl, then
//     the checks of vl in memory).
// A signing call that reports success over a result its own checker
// refuses stops the run, and so does a signing call that refuses its own
// result: with the key pairs of this target that means signer and checker
// disagree.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "fuzz/vellum_fuzz_env.h"
#include "signing/operations.h"
#include "signing/sign_common.h"
#include "signing/sign_loader.h"
#include "signing/sign_nidb.h"
#include "signing/sign_rsak.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The codes of sl and sb for a result that does not verify.
constexpr int SIGNED_LOADER_REFUSED = -30;
constexpr int SIGNED_IDB_REFUSED = -28;

// The input as a stream: bytes run out as zeros.
struct CReader {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    Bytes take(size_t len)
    {
        len = std::min(len, n);
        Bytes b(p, p + len);
        p += len, n -= len;
        return b;
    }
};

void settings_from(uint8_t bits)
{
    static const char* keys[] = {"fuzz", "fuzz_ec", "fuzz_sm2", "fuzz"};
    static const char* algos[] = {"", "ec", "sm2", ""};
    vfuzz::STRUCT_FUZZ_SETTINGS v;
    v.pss = bits & 1;
    v.big_hash = bits & 2;
    v.new_idb = true;
    v.key = keys[(bits >> 2) & 3];
    v.algo = algos[(bits >> 2) & 3];
    vfuzz::write_setting_file(v);
}

bool is_rsa(uint8_t bits) { return ((bits >> 2) & 3) == 0 || ((bits >> 2) & 3) == 3; }

// Item record i of a new-format header: the item at sector offset, its size
// and the digest the firmware build would store.
void put_item(uint8_t* hdr, size_t i, uint16_t offset, const Bytes& item)
{
    Bytes padded = item;
    padded.resize((item.size() + 2047) / 2048 * 2048, 0);
    NIDB_HEADER h;
    read_record(hdr, SECURE_HEADER_SIZE, 0, &h);
    NIDB_ITEM& rec = h.items[i];
    rec.usOffset = offset;
    rec.usSize = static_cast<uint16_t>(padded.size() / 512);
    unsigned int len = 0;
    EVP_Digest(padded.data(), padded.size(), rec.digest, &len,
               (h.uiFlag & 0xF) == NIDB_DIGEST_SM3 ? EVP_sm3() : EVP_sha256(), nullptr);
    write_record(hdr, SECURE_HEADER_SIZE, 0, h);
}

// A header as the firmware build leaves it: the input's bytes with the tag,
// digest length, item count and digest kind made plausible.
Bytes build_header(CReader& in, uint16_t items)
{
    Bytes h = in.take(SECURE_HEADER_SIZE);
    h.resize(SECURE_HEADER_SIZE, 0);
    NIDB_HEADER rec;
    read_record(h.data(), h.size(), 0, &rec);
    rec.uiTag = ZTNS_MAGIC;
    rec.usHashedWords = NIDB_HASHED_WORDS;
    rec.usItemCount = items;
    std::memset(rec.items, 0, sizeof rec.items);
    write_record(h.data(), h.size(), 0, rec);
    return h;
}

void old_headers(CReader& in)
{
    Bytes data = in.take(in.u16() % 9000), code = in.take(in.u16() % 9000);
    bool with_code = in.u8() & 1;
    uint8_t hdr[SECURE_HEADER_SIZE];
    if (create_loader_secure_hdr(hdr, data.data(), static_cast<uint32_t>(data.size()),
                                 with_code ? code.data() : nullptr,
                                 static_cast<uint32_t>(code.size()), true) &&
        (!verify_secure_hdr(hdr) ||
         secure_hdr_item_mismatch(hdr, data.data(), data.size(), with_code ? code.data() : nullptr,
                                  code.size()) != SECURE_ITEMS_MATCH))
        __builtin_trap();
    if (create_ddr_secure_hdr(hdr, code.data(), static_cast<uint32_t>(code.size()), true) &&
        !verify_secure_hdr(hdr))
        __builtin_trap();
}

void new_headers(CReader& in)
{
    Bytes h = build_header(in, 0);
    {
        NIDB_HEADER rec;
        read_record(h.data(), h.size(), 0, &rec);
        rec.uiFlag = in.u8();  // digest kind and whatever else the build left
        write_record(h.data(), h.size(), 0, rec);
    }
    h.resize(2 * SECURE_HEADER_SIZE, 0);
    if (create_loader_nidb(h.data(), h.size(), true) && !verify_nidb(h.data()))
        __builtin_trap();
    Bytes item = in.take(in.u16() % 9000);
    uint8_t ddr[SECURE_HEADER_SIZE];
    if (create_ddr_nidb(ddr, item.data(), static_cast<uint32_t>(item.size()), true) &&
        !verify_nidb(ddr))
        __builtin_trap();
}

void old_idb_file(CReader& in)
{
    uint16_t data_sec = in.u8() % 12, code_sec = in.u8() % 24;
    bool plain_parts = in.u8() & 1;
    Bytes idb = in.take(4 * 512);
    idb.resize(4 * 512, 0);
    put_le32(idb.data(), 0x0FF0AA55);
    put_le32(idb.data() + 8, plain_parts ? 1 : 0);
    put_le16(idb.data() + 506, data_sec);
    put_le16(idb.data() + 508, static_cast<uint16_t>(data_sec + code_sec));
    Bytes parts = in.take(512u * (data_sec + code_sec));
    parts.resize(512u * (data_sec + code_sec), 0);
    idb.insert(idb.end(), parts.begin(), parts.end());
    const std::string path = vfuzz::input_path("fuzz_idb.img");
    if (!vfuzz::write_bytes(path, idb.data(), idb.size()))
        __builtin_trap();
    int ret = sign_idb(path);
    if (ret == SIGNED_IDB_REFUSED || (ret == 0 && verify_idb(path) != 0))
        __builtin_trap();
}

void new_idb_file(CReader& in)
{
    Bytes h = build_header(in, 1);
    put_le32(h.data() + 12, in.u8() & 0x0F);
    Bytes item = in.take(in.u16() % 9000);
    put_item(h.data(), 0, 4, item);
    h.insert(h.end(), item.begin(), item.end());
    const std::string path = vfuzz::input_path("fuzz_nidb.img");
    if (!vfuzz::write_bytes(path, h.data(), h.size()))
        __builtin_trap();
    int ret = sign_new_idb(path);
    if (ret == SIGNED_IDB_REFUSED || (ret == 0 && verify_idb(path) != 0))
        __builtin_trap();
}

// A container in the layout ldrjoin writes: 102-byte header, the three
// tables of 57-byte records, entries at multiples of 512, CRC-32 at the end.
struct ENTRY {
    uint32_t table;
    const char* name;
    Bytes data;
};

Bytes build_loader(std::vector<ENTRY>& entries, bool rc4_disable, bool boot_rc4_off)
{
    Bytes out(102, 0);
    std::memcpy(out.data(), "BOOT", 4);
    put_le16(out.data() + 4, 102);
    put_le16(out.data() + 14, 2024);
    out[16] = 1, out[17] = 1;
    put_le32(out.data() + 21, 0x41424344);
    out[44] = rc4_disable ? 1 : 0;
    out[45] = boot_rc4_off ? 1 : 0;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ENTRY& a, const ENTRY& b) { return a.table < b.table; });
    const uint32_t kinds[] = {1, 2, 4};
    const size_t count_at[] = {25, 31, 37};
    size_t table_off = 102;
    for (int k = 0; k < 3; ++k) {
        uint8_t n = 0;
        for (const ENTRY& e : entries)
            n = static_cast<uint8_t>(n + (e.table == kinds[k]));
        out[count_at[k]] = n;
        put_le32(out.data() + count_at[k] + 1, static_cast<uint32_t>(table_off));
        out[count_at[k] + 5] = 57;
        table_off += 57u * n;
    }
    out.resize(table_off, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const ENTRY& e = entries[i];
        size_t data_off = (out.size() + 511) / 512 * 512;
        out.resize(data_off, 0);
        Bytes d = e.data;
        if (e.table == 4) {
            if (!rc4_disable)
                for (size_t b = 0; b + 512 <= d.size(); b += 512)
                    rc4(d.data() + b, 512);
        } else if (!boot_rc4_off && !d.empty()) {
            rc4(d.data(), static_cast<uint32_t>(d.size()));
        }
        out.insert(out.end(), d.begin(), d.end());
        uint8_t* rec = out.data() + 102 + 57 * i;
        rec[0] = 57;
        put_le32(rec + 1, e.table);
        for (size_t c = 0; e.name[c] && c < 20; ++c)
            rec[5 + 2 * c] = static_cast<uint8_t>(e.name[c]);
        put_le32(rec + 45, static_cast<uint32_t>(data_off));
        put_le32(rec + 49, static_cast<uint32_t>(e.data.size()));
    }
    out.resize(out.size() + 4);
    put_le32(out.data() + out.size() - 4, crc32(out.data(), static_cast<uint32_t>(out.size() - 4)));
    return out;
}

void new_loader_file(CReader& in)
{
    uint8_t flags = in.u8();
    uint32_t digest_kind = flags & 0x0F;
    Bytes usb = build_header(in, 1), flash = build_header(in, 2);
    put_le32(usb.data() + 12, digest_kind);
    put_le32(flash.data() + 12, digest_kind);
    Bytes usb_data = in.take(in.u16() % 6000), flash_data = in.take(in.u16() % 6000),
          flash_boot = in.take(in.u16() % 6000);
    // Items behind a 2048-byte head: each entry starts at a whole 2048 bytes.
    auto sectors = [](const Bytes& b) { return static_cast<uint16_t>((b.size() + 2047) / 2048 * 4); };
    put_item(usb.data(), 0, 4, usb_data);
    put_item(flash.data(), 0, 4, flash_data);
    put_item(flash.data(), 1, static_cast<uint16_t>(4 + sectors(flash_data)), flash_boot);
    std::vector<ENTRY> entries = {{1, "UsbHead", usb},
                                  {1, "UsbData", usb_data},
                                  {4, "FlashHead", flash},
                                  {4, "FlashData", flash_data},
                                  {4, "FlashBoot", flash_boot}};
    Bytes ldr = build_loader(entries, flags & 0x10, flags & 0x20);
    const std::string path = vfuzz::input_path("fuzz_loader.bin");
    if (!vfuzz::write_bytes(path, ldr.data(), ldr.size()))
        __builtin_trap();
    int ret = sign_new_loader(path);
    if (ret == SIGNED_LOADER_REFUSED)
        __builtin_trap();
    if (ret != 0)
        return;
    std::vector<uint8_t> signed_ldr;
    if (!read_whole_file(path, signed_ldr) || verify_loader_data(signed_ldr) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::init();
    vfuzz::make_key_pair("fuzz_ec", "EC", "secp256k1");
    vfuzz::make_key_pair("fuzz_sm2", "SM2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 16))
        return 0;
    CReader in{data + 2, size - 2};
    settings_from(data[0]);
    switch (data[1] % 5) {
    case 0:
        if (is_rsa(data[0]))
            old_headers(in);
        break;
    case 1:
        new_headers(in);
        break;
    case 2:
        if (is_rsa(data[0]))
            old_idb_file(in);
        break;
    case 3:
        new_idb_file(in);
        break;
    default:
        new_loader_file(in);
        break;
    }
    return 0;
}
