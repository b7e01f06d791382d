// New-format secure header "ZTSS" (layout in common/formats/secure_header.h): filling and
// signing a header the firmware build made, building the one-item header of
// a DDR test config, and checking a signed header.
#include "signing/sign_nidb.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/sector.h"
#include "common/say.h"
#include "signing/digest_cmds.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/primitives.h"
#include "signing/sign_crypto.h"

namespace {

NIDB_HEADER nidb_of(const uint8_t* header)
{
    NIDB_HEADER h{};
    read_record(header, SECURE_HEADER_SIZE, 0, &h);
    return h;
}

uint32_t digest_kind(const NIDB_HEADER& h) { return h.uiFlag & 0xF; }
uint32_t key_kind(const NIDB_HEADER& h) { return (h.uiFlag >> 4) & 0xF; }

// The RSA key area of a header or certificate: n least significant byte first
// (up to n_room bytes), e big-endian, np.
template <typename T>
void put_rsa_key(T& rec, const STRUCT_PUBLIC_KEY& key, size_t n_room)
{
    for (size_t i = 0; i < key.n.size() && i < n_room && i < sizeof rec.key; ++i)
        rec.key[i] = key.n[key.n.size() - 1 - i];
    std::memcpy(rec.e, key.e.data(), std::min(key.e.size(), sizeof rec.e));
    std::memcpy(rec.np, key.np.data(), std::min(key.np.size(), sizeof rec.np));
}

}  // namespace

bool put_pss_signature(uint8_t* field, size_t capacity, const std::string& key, const char* what)
{
    std::vector<uint8_t> sig;
    if (!sign_pss(field, 32, sig, capacity, key) || sig.size() > capacity) {
        say("failed to sign hash of %s\n", what);
        return false;
    }
    memory_reverse(sig.data(), sig.size());
    std::memcpy(field, sig.data(), sig.size());
    return true;
}

void put_rsa_key_area(NIDB_CERT& cert, const STRUCT_PUBLIC_KEY& key, size_t n_room)
{
    put_rsa_key(cert, key, n_room);
}

namespace {

// What create_loader_nidb fills once the key is loaded: the flag word with
// the key kind, the key area and the signature field. h holds the header as
// far as it is known; hdr is the header in the file (size bytes of room).
struct STRUCT_NIDB_FILL {
    uint8_t* hdr;
    size_t size;
    NIDB_HEADER& h;
    const STRUCT_PUBLIC_KEY& key;
    const std::string& algo;
    uint32_t flag;  // digest kind and sign_flag, no key kind yet
    bool sm3;
    bool sign;
};

// An EC or SM2 key (want_kind names which).
bool fill_nidb_ec(const STRUCT_NIDB_FILL& f, uint32_t want_kind)
{
    NIDB_HEADER& h = f.h;
    const STRUCT_PUBLIC_KEY& key = f.key;
    const std::string& algo = f.algo;
    uint8_t* hdr = f.hdr;
    uint8_t* field = hdr + NIDB_SIGNED_BYTES;
    if (key.kind != KEY_EC && key.kind != KEY_SM2) {
        say("invalid ec key = %s\n", algo.c_str());
        return false;
    }
    // The header kind names the curve: an SM2 key under "ec" (or an EC
    // key under "sm2") would give a header no checker can read right.
    if ((want_kind == NIDB_KEY_SM2) != (key.kind == KEY_SM2)) {
        say("the public key is %s key, sign_algo=%s needs %s key\n",
                    key.kind == KEY_SM2 ? "an sm2" : "an ec", algo.c_str(),
                    want_kind == NIDB_KEY_SM2 ? "an sm2" : "an ec");
        return false;
    }
    if (want_kind == NIDB_KEY_EC && f.sm3) {
        say("an ec key cannot sign a header of sm3 digest kind\n");
        return false;
    }
    h.uiFlag = f.flag | (want_kind << 4);
    std::memcpy(h.key, key.xy, sizeof key.xy);
    write_record(hdr, f.size, 0, h);
    if (!f.sm3 && !sha256_form(field, hdr, NIDB_SIGNED_BYTES, true)) {
        say("failed to generate sm3 hash of nidb header\n");
        return false;
    }
    if (!f.sign)
        return true;
    std::vector<uint8_t> sig;
    bool ok = want_kind == NIDB_KEY_SM2 ? sign_sm2(hdr, NIDB_SIGNED_BYTES, sig)
                                        : sign_ec(field, 32, sig);
    if (!ok || sig.size() > sizeof h.signature) {
        say("failed to sign hash of nidb header by %s\n", algo.c_str());
        return false;
    }
    std::memcpy(field, sig.data(), sig.size());
    return true;
}

// An RSA key of 2048 or 4096 bits.
bool fill_nidb_rsa(const STRUCT_NIDB_FILL& f)
{
    NIDB_HEADER& h = f.h;
    const STRUCT_PUBLIC_KEY& key = f.key;
    const std::string& algo = f.algo;
    uint8_t* hdr = f.hdr;
    uint8_t* field = hdr + NIDB_SIGNED_BYTES;
    if (key.kind != KEY_RSA) {
        say("invalid rsa key = %s\n", algo.empty() ? "rsa" : algo.c_str());
        return false;
    }
    if (f.sm3) {
        say("an rsa key cannot sign a header of sm3 digest kind\n");
        return false;
    }
    if (key.bits != 2048 && key.bits != 4096) {
        say("invalid rsa key = %d bits\n", key.bits);
        return false;
    }
    bool big = key.bits == 4096;
    h.uiFlag = f.flag | ((big ? NIDB_KEY_RSA4096 : NIDB_KEY_RSA2048) << 4);
    put_rsa_key(h, key, big ? 512 : 256);
    write_record(hdr, f.size, 0, h);
    if (!sha256_form(field, hdr, NIDB_SIGNED_BYTES, true)) {
        say("failed to generate sha256 hash of nidb header\n");
        return false;
    }
    return !f.sign || put_pss_signature(field, sizeof h.signature, "", "nidb header");
}

}  // namespace

bool create_loader_nidb(uint8_t* hdr, size_t size, bool sign)
{
    if (size < SECURE_HEADER_SIZE)
        return false;
    std::string algo;
    get_sign_algo(algo);
    uint32_t want_kind = algo == "sm2" ? NIDB_KEY_SM2 : algo == "ec" ? NIDB_KEY_EC : NIDB_KEY_RSA2048;

    NIDB_HEADER h = nidb_of(hdr);
    h.uiTag = ZTSS_MAGIC;
    uint32_t flag = digest_kind(h) | (sign_flag_value() << 8);
    const bool sm3 = digest_kind(h) == NIDB_DIGEST_SM3;
    h.uiSoftVersion = sign_version_value();
    put_sign_nonce(h.nonce);
    // Tag, version and nonce go in at once; the key and the key kind follow
    // once the key is known to fit.
    write_record(hdr, size, 0, h);

    std::string cert;
    if (get_sign_cert(cert)) {
        if (h.items[0].usOffset != 8 || size < 2 * SECURE_HEADER_SIZE) {
            say("there is not space to save cert in the secure header \n");
            return false;
        }
        std::memset(hdr + SECURE_HEADER_SIZE, 0, SECURE_HEADER_SIZE);
        if (!fill_buffer_from_file(cert, hdr + SECURE_HEADER_SIZE, SECURE_HEADER_SIZE)) {
            say("failed to inject cert into secure header \n");
            return false;
        }
    }

    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, true, algo))
        return false;

    std::memset(h.key, 0, sizeof h.key);
    std::memset(h.e, 0, sizeof h.e);
    std::memset(h.np, 0, sizeof h.np);
    std::memset(h.signature, 0, sizeof h.signature);
    const STRUCT_NIDB_FILL fill{hdr, size, h, key, algo, flag, sm3, sign};
    if (want_kind == NIDB_KEY_SM2 || want_kind == NIDB_KEY_EC)
        return fill_nidb_ec(fill, want_kind);
    return fill_nidb_rsa(fill);
}

bool create_ddr_nidb(uint8_t* hdr, const uint8_t* item, uint32_t item_len, bool sign)
{
    std::memset(hdr, 0, SECURE_HEADER_SIZE);
    NIDB_HEADER h{};
    h.uiTag = ZTSS_MAGIC;
    h.usHashedWords = NIDB_HASHED_WORDS;
    h.usItemCount = 1;
    h.uiFlag = NIDB_DIGEST_SHA256 | (NIDB_KEY_RSA2048 << 4) | (sign_flag_value() << 8);
    h.uiItemCrc = crc32(item, item_len);
    h.uiSoftVersion = sign_version_value();
    // The item follows the header (sector 4), in whole 2048-byte pieces.
    uint32_t units = static_cast<uint32_t>((static_cast<uint64_t>(item_len) + 2047) / 2048);
    if (units > 0x3FFF) {
        say("failed to generate hash of boot test item\n");
        return false;
    }
    h.items[0].usOffset = SECURE_HEADER_SIZE / SECTOR_SIZE;
    h.items[0].usSize = static_cast<uint16_t>(units * (2048 / SECTOR_SIZE));
    h.items[0].uiAddress = 0xFFFFFFFF;
    if (!sha256_padded(h.items[0].digest, item, item_len, true)) {
        say("failed to generate hash of boot test item\n");
        return false;
    }

    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, true))
        return false;
    if (key.kind != KEY_RSA || key.bits != 2048) {
        say("the ddr secure header holds an RSA-2048 key only\n");
        return false;
    }
    put_rsa_key(h, key, 256);
    write_record(hdr, SECURE_HEADER_SIZE, 0, h);
    uint8_t* field = hdr + NIDB_SIGNED_BYTES;
    if (!sha256_form(field, hdr, NIDB_SIGNED_BYTES, true)) {
        say("failed to generate hash of nidb header\n");
        return false;
    }
    return !sign || put_pss_signature(field, 256, "", "nidb header");
}

namespace {

// The configured key is of the kind the header names.
bool key_fits_kind(uint32_t kind)
{
    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, false))
        return false;
    bool fits = kind == NIDB_KEY_SM2 ? key.kind == KEY_SM2
                : kind == NIDB_KEY_EC ? key.kind == KEY_EC
                                      : key.kind == KEY_RSA &&
                                            key.bits == (kind == NIDB_KEY_RSA4096 ? 4096 : 2048);
    if (!fits)
        say("the public key does not fit the key kind of the secure header\n");
    return fits;
}

}  // namespace

size_t nidb_item_count(const uint8_t* header)
{
    return nidb_of(header).usItemCount;
}

bool nidb_covers(const uint8_t* header, uint64_t off, uint64_t len)
{
    const NIDB_HEADER h = nidb_of(header);
    struct RANGE {
        uint64_t from, to;
    };
    std::vector<RANGE> ranges = {{0, nidb_cert_area(h) ? 2 * SECURE_HEADER_SIZE : SECURE_HEADER_SIZE}};
    // Coverage is about the header alone: no item lies outside it.
    if (!nidb_walk_items(
            h, UINT64_MAX,
            [&ranges](const STRUCT_NIDB_PLACE& p) {
                ranges.push_back({p.off, p.off + p.len});
                return true;
            },
            [](ENUM_IDB_PROBLEM, const STRUCT_NIDB_PLACE*) { return true; }))
        return false;
    // Walk from off through ranges that reach it until len bytes are
    // covered or no range reaches the first byte still uncovered.
    const uint64_t end = off + len;
    for (bool grew = true; off < end && grew;) {
        grew = false;
        for (const RANGE& r : ranges)
            if (r.from <= off && off < r.to) {
                off = r.to;
                grew = true;
            }
    }
    return off >= end;
}

int nidb_item_mismatch(const uint8_t* hdr, const uint8_t* image, size_t image_len, uint64_t& off,
                       uint64_t& len)
{
    const NIDB_HEADER h = nidb_of(hdr);
    const bool sm3 = digest_kind(h) == NIDB_DIGEST_SM3;
    int bad = -1;
    auto stop_at = [&](const STRUCT_NIDB_PLACE& p) {
        bad = static_cast<int>(p.index);
        off = p.off;
        len = p.len;
    };
    auto matches = [&](const STRUCT_NIDB_PLACE& p) {
        std::vector<uint8_t> item((p.len + 2047) / 2048 * 2048, 0);
        std::copy(image + p.off, image + std::min<uint64_t>(p.off + p.len, image_len), item.begin());
        uint8_t digest[32];
        unsigned int n = 0;
        bool ok = !sm3         ? sha256_form(digest, item.data(), item.size(), true)
                  : p.len == 0 ? EVP_Digest("", 0, digest, &n, EVP_sm3(), nullptr) == 1
                               : do_sm3(digest, item.data(), static_cast<uint32_t>(item.size()));
        if (ok && std::memcmp(digest, h.items[p.index].digest, sizeof digest) == 0)
            return true;
        stop_at(p);
        return false;
    };
    bool table_ok = true;
    nidb_walk_items(h, image_len, matches, [&](ENUM_IDB_PROBLEM what, const STRUCT_NIDB_PLACE* p) {
        if (what == IDB_ITEM_COUNT)
            table_ok = false;
        else
            stop_at(*p);
        return true;
    });
    return table_ok ? bad : -2;
}

bool verify_nidb(const uint8_t* hdr)
{
    const NIDB_HEADER h = nidb_of(hdr);
    const uint32_t kind = key_kind(h);
    const uint8_t* field = hdr + NIDB_SIGNED_BYTES;
    if (!key_fits_kind(kind))
        return false;
    if (kind == NIDB_KEY_SM2)
        return verify_sm2(field, hdr, NIDB_SIGNED_BYTES);
    if (digest_kind(h) == NIDB_DIGEST_SM3) {
        say("the secure header has an sm3 digest kind that its key kind cannot check\n");
        return false;
    }
    uint8_t digest[32];
    if (!sha256_form(digest, hdr, NIDB_SIGNED_BYTES, true))
        return false;
    if (kind == NIDB_KEY_EC)
        return verify_ec(field, digest, 32);
    size_t len = kind == NIDB_KEY_RSA4096 ? 512 : 256;
    std::vector<uint8_t> sig(field, field + len);
    memory_reverse(sig.data(), len);
    return verify_pss(sig.data(), len, digest, 32);
}
