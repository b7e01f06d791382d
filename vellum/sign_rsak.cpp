// Old secure header "RSAK" (layout in sign_headers.h).
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "vellum/primitives.h"
#include "vellum/sign_common.h"
#include "vellum/sign_crypto.h"
#include "vellum/sign_headers.h"

bool sha256_form(uint8_t* digest, const uint8_t* data, size_t len, bool std_form)
{
    if (len == 0) {
        // The sha256big form of an empty message is the standard digest of it.
        unsigned int n = 0;
        return EVP_Digest("", 0, digest, &n, EVP_sha256(), nullptr) == 1 && n == 32;
    }
    if (len > UINT32_MAX)
        return false;
    return do_sha_256(digest, data, static_cast<uint32_t>(len), std_form);
}

bool sha256_padded(uint8_t* digest, const uint8_t* data, size_t len, bool std_form)
{
    if (len > UINT32_MAX)
        return false;
    std::vector<uint8_t> buf((len + 2047) / 2048 * 2048, 0);
    if (len)
        std::memcpy(buf.data(), data, len);
    return sha256_form(digest, buf.data(), buf.size(), std_form);
}

namespace {

// Fills the items of a header: data digest at 800, code digest at 836 and,
// for the DDR variant, the CRC at 20. Gets the digest form.
using FillItems = std::function<bool(uint8_t* header, bool std_form)>;

bool build_rsak(uint8_t* hdr, const FillItems& fill, bool sign)
{
    std::memset(hdr, 0, SECURE_HDR_SIZE);
    bool big = current_chip_in("hard_sign_big_hash");
    bool pss = current_chip_in("hard_sign_pss");
    put_le32(hdr, RSAK_TAG);
    uint32_t algo = (big ? 2u : 3u) | ((pss ? 3u : 2u) << 4) | (sign_flag_value() << 8);
    put_le32(hdr + 8, algo);
    put_le32(hdr + 12, 0xDA);
    put_le32(hdr + 16, sign_version_value());
    put_sign_nonce(hdr + 24);

    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, true))
        return false;
    if (key.kind != KEY_RSA || key.bits != 2048) {
        std::printf("the secure header holds an RSA-2048 key only\n");
        return false;
    }
    const std::vector<uint8_t>& factor = pss ? key.np : key.c;
    if (factor.empty() || factor.size() > 256) {
        std::printf("failed to generate sign factor\n");
        return false;
    }
    // n least significant byte first over 256 bytes; e big-endian.
    for (size_t i = 0; i < key.n.size() && i < 256; ++i)
        hdr[32 + i] = key.n[key.n.size() - 1 - i];
    std::memcpy(hdr + 288, key.e.data(), std::min<size_t>(key.e.size(), 256));
    std::memcpy(hdr + 544, factor.data(), factor.size());

    if (!fill(hdr, !big))
        return false;
    put_le32(hdr + 832, 0xFFFFFFFF);
    put_le32(hdr + 868, 0xFFFFFFFF);

    uint8_t* field = hdr + RSAK_SIGN_OFFSET;
    if (!sha256_form(field, hdr, RSAK_SIGN_OFFSET, !big)) {
        std::printf("failed to generate hash of secure header\n");
        return false;
    }
    if (!pss)
        reverse_bytes(field, 32);
    if (!sign)
        return true;
    std::vector<uint8_t> sig;
    bool ok = pss ? sign_pss(field, 32, sig, 256) : sign_raw_rsa(field, 32, sig);
    if (!ok || sig.empty() || sig.size() > 256) {
        std::printf("failed to sign hash of secure header\n");
        return false;
    }
    reverse_bytes(sig.data(), sig.size());
    std::memset(field, 0, 256);
    std::memcpy(field, sig.data(), sig.size());
    return true;
}

}  // namespace

bool create_loader_secure_hdr(uint8_t* header, const uint8_t* data, uint32_t data_len,
                              const uint8_t* code, uint32_t code_len, bool sign)
{
    auto fill = [&](uint8_t* hdr, bool std_form) {
        if (!sha256_form(hdr + 800, data, data_len, std_form)) {
            std::printf("failed to generate hash of data item\n");
            return false;
        }
        if (code && !sha256_form(hdr + 836, code, code_len, std_form)) {
            std::printf("failed to generate hash of code item\n");
            return false;
        }
        return true;
    };
    return build_rsak(header, fill, sign);
}

bool create_ddr_secure_hdr(uint8_t* header, const uint8_t* item, uint32_t item_len, bool sign)
{
    auto fill = [&](uint8_t* hdr, bool std_form) {
        put_le32(hdr + 20, crc32(item, item_len));
        if (!sha256_padded(hdr + 800, item, item_len, std_form)) {
            std::printf("failed to generate hash of boot test item\n");
            return false;
        }
        std::memcpy(hdr + 836, hdr + 800, 32);
        return true;
    };
    return build_rsak(header, fill, sign);
}

bool verify_secure_hdr(const uint8_t* header)
{
    uint32_t algo = get_le32(header + 8);
    bool std_form = (algo & 0xF) == 3;
    uint8_t digest[32];
    if (!sha256_form(digest, header, RSAK_SIGN_OFFSET, std_form))
        return false;
    uint8_t sig[256];
    std::memcpy(sig, header + RSAK_SIGN_OFFSET, 256);
    reverse_bytes(sig, 256);
    if (((algo >> 4) & 0xF) == 3)
        return verify_pss(sig, 256, digest, 32);
    reverse_bytes(digest, 32);
    return verify_raw_rsa(sig, 256, digest, 32);
}

ENUM_SECURE_ITEM secure_hdr_item_mismatch(const uint8_t* header, const uint8_t* data,
                                          size_t data_len, const uint8_t* code, size_t code_len)
{
    const bool std_form = (get_le32(header + 8) & 0xF) == 3;
    uint8_t digest[32];
    if (!sha256_form(digest, data, data_len, std_form) || std::memcmp(digest, header + 800, 32) != 0)
        return SECURE_ITEM_DATA;
    if (code) {
        if (!sha256_form(digest, code, code_len, std_form))
            return SECURE_ITEM_CODE;
    } else {
        std::memset(digest, 0, sizeof digest);
    }
    return std::memcmp(digest, header + 836, 32) == 0 ? SECURE_ITEMS_MATCH : SECURE_ITEM_CODE;
}
