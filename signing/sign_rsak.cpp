// Old secure header "RSAK" (layout in common/formats/secure_header.h).
#include "signing/sign_rsak.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/say.h"
#include "signing/primitives.h"
#include "signing/sign_common.h"
#include "signing/sign_crypto.h"

namespace {

// Fills the items of a header (the data and code digests and, for the DDR
// variant, the item CRC). Gets the digest form.
using FillItems = std::function<bool(RSAK_HEADER& h, bool std_form)>;

bool build_rsak(uint8_t* hdr, const FillItems& fill, bool sign)
{
    std::memset(hdr, 0, SECURE_HEADER_SIZE);
    bool big = current_chip_in("hard_sign_big_hash");
    bool pss = current_chip_in("hard_sign_pss");
    RSAK_HEADER h{};
    h.uiTag = RSAK_MAGIC;
    h.uiAlgo = (big ? RSAK_DIGEST_SHA256BIG : RSAK_DIGEST_SHA256) |
               ((pss ? RSAK_SIGN_PSS : RSAK_SIGN_RAW) << 4) | (sign_flag_value() << 8);
    h.uiHashedWords = RSAK_HASHED_WORDS;
    h.uiSoftVersion = sign_version_value();
    put_sign_nonce(h.nonce);

    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, true))
        return false;
    if (key.kind != KEY_RSA || key.bits != 2048) {
        say("the secure header holds an RSA-2048 key only\n");
        return false;
    }
    const std::vector<uint8_t>& factor = pss ? key.np : key.c;
    if (factor.empty() || factor.size() > sizeof h.factor) {
        say("failed to generate sign factor\n");
        return false;
    }
    // n least significant byte first; e big-endian.
    for (size_t i = 0; i < key.n.size() && i < sizeof h.n; ++i)
        h.n[i] = key.n[key.n.size() - 1 - i];
    std::memcpy(h.e, key.e.data(), std::min(key.e.size(), sizeof h.e));
    std::memcpy(h.factor, factor.data(), factor.size());

    if (!fill(h, !big))
        return false;
    h.dataItem.uiEnd = 0xFFFFFFFF;
    h.codeItem.uiEnd = 0xFFFFFFFF;
    write_record(hdr, SECURE_HEADER_SIZE, 0, h);

    uint8_t* field = hdr + RSAK_SIGNED_BYTES;
    if (!sha256_form(field, hdr, RSAK_SIGNED_BYTES, !big)) {
        say("failed to generate hash of secure header\n");
        return false;
    }
    if (!pss)
        memory_reverse(field, 32);
    if (!sign)
        return true;
    std::vector<uint8_t> sig;
    bool ok = pss ? sign_pss(field, 32, sig, sizeof h.signature) : sign_raw_rsa(field, 32, sig);
    if (!ok || sig.empty() || sig.size() > sizeof h.signature) {
        say("failed to sign hash of secure header\n");
        return false;
    }
    memory_reverse(sig.data(), sig.size());
    std::memset(field, 0, sizeof h.signature);
    std::memcpy(field, sig.data(), sig.size());
    return true;
}

RSAK_HEADER rsak_of(const uint8_t* header)
{
    RSAK_HEADER h{};
    read_record(header, SECURE_HEADER_SIZE, 0, &h);
    return h;
}

bool std_digest_form(const RSAK_HEADER& h)
{
    return (h.uiAlgo & 0xF) == RSAK_DIGEST_SHA256;
}

}  // namespace

bool create_loader_secure_hdr(uint8_t* header, const uint8_t* data, uint32_t data_len,
                              const uint8_t* code, uint32_t code_len, bool sign)
{
    auto fill = [&](RSAK_HEADER& h, bool std_form) {
        if (!sha256_form(h.dataItem.digest, data, data_len, std_form)) {
            say("failed to generate hash of data item\n");
            return false;
        }
        if (code && !sha256_form(h.codeItem.digest, code, code_len, std_form)) {
            say("failed to generate hash of code item\n");
            return false;
        }
        return true;
    };
    return build_rsak(header, fill, sign);
}

bool create_ddr_secure_hdr(uint8_t* header, const uint8_t* item, uint32_t item_len, bool sign)
{
    auto fill = [&](RSAK_HEADER& h, bool std_form) {
        h.uiItemCrc = crc32(item, item_len);
        if (!sha256_padded(h.dataItem.digest, item, item_len, std_form)) {
            say("failed to generate hash of boot test item\n");
            return false;
        }
        std::memcpy(h.codeItem.digest, h.dataItem.digest, sizeof h.codeItem.digest);
        return true;
    };
    return build_rsak(header, fill, sign);
}

bool verify_secure_hdr(const uint8_t* header)
{
    const RSAK_HEADER h = rsak_of(header);
    uint8_t digest[32];
    if (!sha256_form(digest, header, RSAK_SIGNED_BYTES, std_digest_form(h)))
        return false;
    uint8_t sig[sizeof h.signature];
    std::memcpy(sig, h.signature, sizeof sig);
    memory_reverse(sig, sizeof sig);
    if (((h.uiAlgo >> 4) & 0xF) == RSAK_SIGN_PSS)
        return verify_pss(sig, sizeof sig, digest, 32);
    memory_reverse(digest, 32);
    return verify_raw_rsa(sig, sizeof sig, digest, 32);
}

ENUM_SECURE_ITEM secure_hdr_item_mismatch(const uint8_t* header, const uint8_t* data,
                                          size_t data_len, const uint8_t* code, size_t code_len)
{
    const RSAK_HEADER h = rsak_of(header);
    const bool std_form = std_digest_form(h);
    uint8_t digest[32];
    if (!sha256_form(digest, data, data_len, std_form) ||
        std::memcmp(digest, h.dataItem.digest, 32) != 0)
        return SECURE_ITEM_DATA;
    if (code) {
        if (!sha256_form(digest, code, code_len, std_form))
            return SECURE_ITEM_CODE;
    } else {
        std::memset(digest, 0, sizeof digest);
    }
    return std::memcmp(digest, h.codeItem.digest, 32) == 0 ? SECURE_ITEMS_MATCH : SECURE_ITEM_CODE;
}
