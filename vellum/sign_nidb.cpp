// New-format secure header "ZTSS" (layout in sign_headers.h): filling and
// signing a header the firmware build made, building the one-item header of
// a DDR test config, and checking a signed header.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "vellum/digest_cmds.h"
#include "vellum/settings.h"
#include "vellum/sign_common.h"
#include "vellum/sign_crypto.h"
#include "vellum/sign_headers.h"

namespace {

constexpr uint32_t DIGEST_SM3 = 3;
constexpr uint32_t KIND_RSA2048 = 1, KIND_RSA4096 = 2, KIND_SM2 = 3, KIND_EC = 4;

}  // namespace

bool put_pss_signature(uint8_t* field, size_t capacity, const std::string& key, const char* what)
{
    std::vector<uint8_t> sig;
    if (!sign_pss(field, 32, sig, capacity, key) || sig.size() > capacity) {
        std::printf("failed to sign hash of %s\n", what);
        return false;
    }
    reverse_bytes(sig.data(), sig.size());
    std::memcpy(field, sig.data(), sig.size());
    return true;
}

void put_rsa_key_area(uint8_t* area, const STRUCT_PUBLIC_KEY& key, size_t n_room)
{
    for (size_t i = 0; i < key.n.size() && i < n_room; ++i)
        area[i] = key.n[key.n.size() - 1 - i];
    std::memcpy(area + 512, key.e.data(), std::min<size_t>(key.e.size(), 16));
    std::memcpy(area + 528, key.np.data(), std::min<size_t>(key.np.size(), 32));
}

bool create_loader_nidb(uint8_t* hdr, size_t size, bool sign)
{
    if (size < SECURE_HDR_SIZE)
        return false;
    std::string algo;
    get_sign_algo(algo);
    uint32_t key_kind = algo == "sm2" ? KIND_SM2 : algo == "ec" ? KIND_EC : KIND_RSA2048;

    put_le32(hdr, ZTSS_TAG);
    uint32_t flag = (get_le32(hdr + 12) & 0xF) | (sign_flag_value() << 8);
    uint32_t digest_kind = flag & 0xF;
    put_le32(hdr + 20, sign_version_value());
    put_sign_nonce(hdr + 24);

    std::string cert;
    if (get_sign_cert(cert)) {
        if (get_le16(hdr + 120) != 8 || size < 2 * SECURE_HDR_SIZE) {
            std::printf("there is not space to save cert in the secure header \n");
            return false;
        }
        std::memset(hdr + SECURE_HDR_SIZE, 0, SECURE_HDR_SIZE);
        if (!fill_buffer_from_file(cert, hdr + SECURE_HDR_SIZE, SECURE_HDR_SIZE)) {
            std::printf("failed to inject cert into secure header \n");
            return false;
        }
    }

    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, true, algo))
        return false;

    uint8_t* field = hdr + NIDB_SIGN_OFFSET;
    if (key_kind == KIND_SM2 || key_kind == KIND_EC) {
        if (key.kind != KEY_EC && key.kind != KEY_SM2) {
            std::printf("invalid ec key = %s\n", algo.c_str());
            return false;
        }
        // The header kind names the curve: an SM2 key under "ec" (or an EC
        // key under "sm2") would give a header no checker can read right.
        if ((key_kind == KIND_SM2) != (key.kind == KEY_SM2)) {
            std::printf("the public key is %s key, sign_algo=%s needs %s key\n",
                        key.kind == KEY_SM2 ? "an sm2" : "an ec", algo.c_str(),
                        key_kind == KIND_SM2 ? "an sm2" : "an ec");
            return false;
        }
        if (key_kind == KIND_EC && digest_kind == DIGEST_SM3) {
            std::printf("an ec key cannot sign a header of sm3 digest kind\n");
            return false;
        }
        put_le32(hdr + 12, flag | (key_kind << 4));
        std::memset(hdr + 512, 0, 560);  // key area, exponent and np
        std::memcpy(hdr + 512, key.xy, 64);
        std::memset(field, 0, 512);
        if (digest_kind != DIGEST_SM3 && !sha256_form(field, hdr, NIDB_SIGN_OFFSET, true)) {
            std::printf("failed to generate sm3 hash of nidb header\n");
            return false;
        }
        if (!sign)
            return true;
        std::vector<uint8_t> sig;
        bool ok = key_kind == KIND_SM2 ? sign_sm2(hdr, NIDB_SIGN_OFFSET, sig)
                                       : sign_ec(field, 32, sig);
        if (!ok || sig.size() > 512) {
            std::printf("failed to sign hash of nidb header by %s\n", algo.c_str());
            return false;
        }
        std::memcpy(field, sig.data(), sig.size());
        return true;
    }

    if (key.kind != KEY_RSA) {
        std::printf("invalid rsa key = %s\n", algo.empty() ? "rsa" : algo.c_str());
        return false;
    }
    if (digest_kind == DIGEST_SM3) {
        std::printf("an rsa key cannot sign a header of sm3 digest kind\n");
        return false;
    }
    if (key.bits != 2048 && key.bits != 4096) {
        std::printf("invalid rsa key = %d bits\n", key.bits);
        return false;
    }
    bool big = key.bits == 4096;
    put_le32(hdr + 12, flag | ((big ? KIND_RSA4096 : KIND_RSA2048) << 4));
    std::memset(hdr + 512, 0, 560);
    put_rsa_key_area(hdr + 512, key, big ? 512 : 256);
    std::memset(field, 0, 512);
    if (!sha256_form(field, hdr, NIDB_SIGN_OFFSET, true)) {
        std::printf("failed to generate sha256 hash of nidb header\n");
        return false;
    }
    return !sign || put_pss_signature(field, 512, "", "nidb header");
}

bool create_ddr_nidb(uint8_t* hdr, const uint8_t* item, uint32_t item_len, bool sign)
{
    std::memset(hdr, 0, SECURE_HDR_SIZE);
    put_le32(hdr, ZTSS_TAG);
    put_le32(hdr + 8, 0x00010180);
    put_le32(hdr + 12, sign_flag_value() * 256 + 0x11);
    put_le32(hdr + 16, crc32(item, item_len));
    put_le32(hdr + 20, sign_version_value());
    uint32_t units = static_cast<uint32_t>((static_cast<uint64_t>(item_len) + 2047) / 2048);
    if (units > 0x3FFF) {
        std::printf("failed to generate hash of boot test item\n");
        return false;
    }
    put_le32(hdr + 120, units * 0x40000 + 4);
    put_le32(hdr + 124, 0xFFFFFFFF);
    if (!sha256_padded(hdr + 144, item, item_len, true)) {
        std::printf("failed to generate hash of boot test item\n");
        return false;
    }

    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, true))
        return false;
    if (key.kind != KEY_RSA || key.bits != 2048) {
        std::printf("the ddr secure header holds an RSA-2048 key only\n");
        return false;
    }
    put_rsa_key_area(hdr + 512, key, 256);
    uint8_t* field = hdr + NIDB_SIGN_OFFSET;
    if (!sha256_form(field, hdr, NIDB_SIGN_OFFSET, true)) {
        std::printf("failed to generate hash of nidb header\n");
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
    bool fits = kind == 0x30   ? key.kind == KEY_SM2
                : kind == 0x40 ? key.kind == KEY_EC
                               : key.kind == KEY_RSA && key.bits == (kind == 0x20 ? 4096 : 2048);
    if (!fits)
        std::printf("the public key does not fit the key kind of the secure header\n");
    return fits;
}

}  // namespace

int nidb_item_mismatch(const uint8_t* hdr, const uint8_t* image, size_t image_len, uint64_t& off,
                       uint64_t& len)
{
    size_t count = nidb_item_count(hdr);
    if (count > NIDB_MAX_ITEMS)
        return -2;
    const bool sm3 = (get_le32(hdr + 12) & 0xF) == DIGEST_SM3;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* rec = hdr + 120 + i * NIDB_ITEM_SIZE;
        off = uint64_t{get_le16(rec)} * 512;
        len = uint64_t{get_le16(rec + 2)} * 512;
        if (!nidb_item_in_image(off, len, image_len))
            return static_cast<int>(i);
        std::vector<uint8_t> item((len + 2047) / 2048 * 2048, 0);
        std::copy(image + off, image + std::min<uint64_t>(off + len, image_len), item.begin());
        uint8_t digest[32];
        unsigned int n = 0;
        bool ok = !sm3         ? sha256_form(digest, item.data(), item.size(), true)
                  : len == 0 ? EVP_Digest("", 0, digest, &n, EVP_sm3(), nullptr) == 1
                             : sm3_digest(digest, item.data(), item.size());
        if (!ok || std::memcmp(digest, rec + 24, 32) != 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool verify_nidb(const uint8_t* hdr)
{
    uint32_t flag = get_le32(hdr + 12);
    uint32_t kind = flag & 0xF0;
    const uint8_t* field = hdr + NIDB_SIGN_OFFSET;
    if (!key_fits_kind(kind))
        return false;
    if (kind == 0x30)
        return verify_sm2(field, hdr, NIDB_SIGN_OFFSET);
    if ((flag & 0xF) == DIGEST_SM3) {
        std::printf("the secure header has an sm3 digest kind that its key kind cannot check\n");
        return false;
    }
    uint8_t digest[32];
    if (!sha256_form(digest, hdr, NIDB_SIGN_OFFSET, true))
        return false;
    if (kind == 0x40)
        return verify_ec(field, digest, 32);
    size_t len = kind == 0x20 ? 512 : 256;
    std::vector<uint8_t> sig(field, field + len);
    reverse_bytes(sig.data(), len);
    return verify_pss(sig.data(), len, digest, 32);
}
