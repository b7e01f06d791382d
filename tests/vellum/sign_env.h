#pragma once
// Test environment of the signing commands: a private copy of vellum and the
// packers in a temporary directory (vellum keeps setting.ini beside itself),
// key pairs made once per test process, small fixture builders, and checks
// of signatures made with OpenSSL directly, independent of vellum's code.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/testutil.h"

namespace signtest {

using testutil::RunResult;
using Bytes = std::vector<uint8_t>;

using testfix::pattern;
inline uint32_t le32(const uint8_t* p) { return get_le32(p); }
inline uint16_t le16(const uint8_t* p) { return get_le16(p); }

inline Bytes reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}
inline Bytes slice(const Bytes& b, size_t off, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

// ---- digests -------------------------------------------------------------

inline Bytes digest_of(const EVP_MD* md, const uint8_t* p, size_t n)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    EVP_Digest(p, n, out.data(), &len, md, nullptr);
    return out;
}
inline Bytes sha256(const uint8_t* p, size_t n) { return digest_of(EVP_sha256(), p, n); }
inline Bytes sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
inline Bytes sm3(const uint8_t* p, size_t n) { return digest_of(EVP_sm3(), p, n); }
// The word-swapped form: SHA-256 of the message with every 4-byte group (and
// a final short group) reversed.
inline Bytes sha256big(const uint8_t* p, size_t n)
{
    Bytes t(p, p + n);
    for (size_t i = 0; i < n; i += 4)
        std::reverse(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(std::min(n, i + 4)));
    return sha256(t);
}

// ---- keys ------------------------------------------------------------------

struct KeyFiles {
    std::string priv;
    std::string pub;
};

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey load_pub(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    return Pkey(k);
}

// Key pairs shared by every test of the process: "rsa" (2048), "rsa4096",
// "ec" (secp256k1), "sm2"; a name with a suffix ("rsa_b", "rsa_other") is a second
// pair of the same type.
inline const KeyFiles& key_files(const std::string& kind)
{
    static testutil::ScopedTempDir dir;
    static std::map<std::string, KeyFiles> made;
    auto it = made.find(kind);
    if (it != made.end())
        return it->second;
    KeyFiles k{dir / (kind + "_priv.pem"), dir / (kind + "_pub.pem")};
    std::string cmd;
    const std::string type = kind.substr(0, kind.find('_'));
    if (type == "rsa")
        cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + k.priv;
    else if (type == "rsa4096")
        cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out " + k.priv;
    else if (type == "ec")
        cmd = "openssl ecparam -name secp256k1 -genkey -noout -out " + k.priv;
    else
        cmd = "openssl ecparam -name SM2 -genkey -noout -out " + k.priv;
    cmd += " 2>/dev/null && openssl pkey -in " + k.priv + " -pubout -out " + k.pub + " 2>/dev/null";
    EXPECT_EQ(testutil::sh(cmd).status, 0) << cmd;
    return made.emplace(kind, k).first->second;
}

inline Bytes bn_param(EVP_PKEY* k, const char* name, size_t pad = 0)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    Bytes out(pad ? pad : static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

// ---- independent signature checks ------------------------------------------

// sig (big-endian) ^ e mod n == expect.
inline bool raw_rsa_ok(EVP_PKEY* pub, const Bytes& sig, const Bytes& expect)
{
    Bytes n = bn_param(pub, OSSL_PKEY_PARAM_RSA_N), e = bn_param(pub, OSSL_PKEY_PARAM_RSA_E);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
           *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
           *bs = BN_bin2bn(sig.data(), static_cast<int>(sig.size()), nullptr), *m = BN_new();
    BN_mod_exp(m, bs, be, bn, ctx);
    Bytes got(expect.size());
    bool ok = BN_num_bytes(m) <= static_cast<int>(got.size()) &&
              BN_bn2binpad(m, got.data(), static_cast<int>(got.size())) > 0 && got == expect;
    BN_free(bn), BN_free(be), BN_free(bs), BN_free(m), BN_CTX_free(ctx);
    return ok;
}

// v ^ e mod n written big-endian over len bytes: the "digest" a forger
// pairs with a chosen signature value v (big-endian).
inline Bytes raw_rsa_public(EVP_PKEY* pub, const Bytes& v, size_t len)
{
    Bytes n = bn_param(pub, OSSL_PKEY_PARAM_RSA_N), e = bn_param(pub, OSSL_PKEY_PARAM_RSA_E);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
           *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
           *bv = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr), *m = BN_new();
    BN_mod_exp(m, bv, be, bn, ctx);
    Bytes out(len);
    BN_bn2binpad(m, out.data(), static_cast<int>(len));
    BN_free(bn), BN_free(be), BN_free(bv), BN_free(m), BN_CTX_free(ctx);
    return out;
}

inline Pkey load_priv(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return Pkey(k);
}

// value ^ d mod n with the private key, big-endian over the modulus length:
// the raw signature of value.
inline Bytes raw_rsa_private(EVP_PKEY* priv, const Bytes& value)
{
    Bytes n = bn_param(priv, OSSL_PKEY_PARAM_RSA_N), d = bn_param(priv, OSSL_PKEY_PARAM_RSA_D);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
           *bd = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr),
           *bv = BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr), *m = BN_new();
    BN_mod_exp(m, bv, bd, bn, ctx);
    Bytes out(n.size());
    BN_bn2binpad(m, out.data(), static_cast<int>(out.size()));
    BN_free(bn), BN_free(bd), BN_free(bv), BN_free(m), BN_CTX_free(ctx);
    return out;
}

// s + n over the length of s (big-endian); empty when it does not fit.
inline Bytes plus_modulus(EVP_PKEY* pub, const Bytes& s)
{
    Bytes n = bn_param(pub, OSSL_PKEY_PARAM_RSA_N);
    BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
           *bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr), *sum = BN_new();
    BN_add(sum, bs, bn);
    Bytes out;
    if (BN_num_bytes(sum) <= static_cast<int>(s.size())) {
        out.resize(s.size());
        BN_bn2binpad(sum, out.data(), static_cast<int>(out.size()));
    }
    BN_free(bn), BN_free(bs), BN_free(sum);
    return out;
}

// What a signer that ignores the key type makes of a digest with an SM2
// key: the key's own signature scheme over the digest as given (no user id
// digest), as 64-byte r||s. Neither ECDSA nor standard SM2.
inline Bytes sm2_key_signs_digest(EVP_PKEY* priv, const Bytes& digest)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    size_t len = 0;
    Bytes der;
    if (EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
        der.resize(len);
        if (EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()) == 1)
            der.resize(len);
        else
            der.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    Bytes rs(64, 0);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = der.empty() ? nullptr : d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig) {
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
        ECDSA_SIG_free(sig);
    }
    return rs;
}

// RSA-PSS, salt 32, MGF1-SHA256, over a SHA-256 digest; sig big-endian.
inline bool pss_ok(EVP_PKEY* pub, const Bytes& sig, const Bytes& digest)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(digest.size())) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, digest.size() == 20 ? EVP_sha1() : EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, digest.size() == 20 ? EVP_sha1() : EVP_sha256()) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

inline Bytes rs_to_der(const Bytes& rs)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(s, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// ECDSA from 64-byte r||s over a digest.
inline bool ecdsa_ok(EVP_PKEY* pub, const Bytes& rs, const Bytes& digest)
{
    Bytes der = rs_to_der(rs);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// SM2 with SM3 and the default user id, from r||s, over a message.
inline bool sm2_ok(EVP_PKEY* pub, const Bytes& rs, const uint8_t* msg, size_t len)
{
    Bytes der = rs_to_der(rs);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pub, nullptr);
    static const char id[] = "1234567812345678";
    EVP_PKEY_CTX_set1_id(pctx, id, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pub) == 1 &&
              EVP_DigestVerify(md, der.data(), der.size(), msg, len) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// Signs a digest file as an outside signer would, with the openssl command
// line: raw RSA (no padding, the 32-byte value left-padded to 256 bytes),
// RSA-PSS, or ECDSA converted to r||s.
inline void outside_sign(const std::string& file, const std::string& how, const KeyFiles& key)
{
    Bytes value = testutil::read_file(file);
    ASSERT_FALSE(value.empty()) << file;
    if (how == "raw") {
        Bytes padded(256 - value.size(), 0);
        padded.insert(padded.end(), value.begin(), value.end());
        testutil::write_file(file + ".in", padded);
        ASSERT_EQ(testutil::sh("openssl rsautl -sign -raw -inkey " + key.priv + " -in " + file +
                               ".in -out " + file + " 2>/dev/null")
                      .status,
                  0);
    } else if (how == "pss") {
        ASSERT_EQ(testutil::sh("openssl pkeyutl -sign -inkey " + key.priv +
                               " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"
                               " -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256 -in " +
                               file + " -out " + file + ".sig && mv " + file + ".sig " + file)
                      .status,
                  0);
    } else {
        ASSERT_EQ(testutil::sh("openssl pkeyutl -sign -inkey " + key.priv + " -in " + file +
                               " -out " + file + ".der")
                      .status,
                  0);
        Bytes der = testutil::read_file(file + ".der");
        const unsigned char* p = der.data();
        ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(s, nullptr);
        Bytes rs(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + 32, 32);
        ECDSA_SIG_free(s);
        testutil::write_file(file, rs);
    }
}

// ---- loader containers ------------------------------------------------------

struct Entry {
    uint32_t table;  // 1 (471), 2 (472), 4 (loader)
    std::string name;
    Bytes data;
};

struct Loader {
    uint32_t chip = 0x41424344;
    uint16_t version = 0x0102;
    bool rc4_disable = false;
    bool boot_rc4_off = false;  // 471/472 entries stored plain
    bool sign_flag = false;
    std::vector<Entry> entries;
};

// Scrambles (or unscrambles) entry data the way the container's flags store
// it: loader entries in 512-byte blocks unless rc4_disable, 471/472 entries
// in one call unless boot_rc4_off.
inline void scramble_entry(const Loader& l, uint32_t table, Bytes& d)
{
    if (table == 4) {
        if (!l.rc4_disable)
            for (size_t i = 0; i + 512 <= d.size(); i += 512)
                rc4(d.data() + i, 512);
    } else if (!l.boot_rc4_off && !d.empty()) {
        rc4(d.data(), static_cast<uint32_t>(d.size()));
    }
}

// A container in the layout ldrjoin writes (102-byte header, 57-byte records,
// entries at multiples of 512, trailing firmware CRC-32).
inline Bytes make_loader(const Loader& l)
{
    testfix::LoaderLayout layout;
    layout.version = l.version;
    layout.chip = l.chip;
    layout.time = {2024, 5, 6, 7, 8, 9};
    layout.signFlag = l.sign_flag ? 'S' : 0;
    layout.rc4Flag = l.rc4_disable ? 1 : 0;
    layout.bootRc4Off = l.boot_rc4_off ? 1 : 0;
    layout.align = 512;
    std::vector<testfix::LoaderEntry> entries;
    for (const Entry& e : l.entries) {
        Bytes d = e.data;
        scramble_entry(l, e.table, d);
        entries.push_back({static_cast<ENUM_ZTBOOTENTRY>(e.table), testfix::wide(e.name), d});
    }
    return testfix::make_loader_container(layout, entries);
}

// Reads a container back (entries unscrambled by its flags).
inline Loader parse_loader(const Bytes& c)
{
    Loader l;
    l.chip = le32(c.data() + 21);
    l.version = static_cast<uint16_t>(le32(c.data() + 6));
    l.sign_flag = c[43] == 'S';
    l.rc4_disable = c[44] != 0;
    l.boot_rc4_off = c[45] != 0;
    const uint32_t kinds[] = {1, 2, 4};
    const size_t count_at[] = {25, 31, 37};
    for (int k = 0; k < 3; ++k) {
        uint8_t n = c[count_at[k]];
        uint32_t off = le32(c.data() + count_at[k] + 1);
        uint8_t rs = c[count_at[k] + 5];
        for (uint8_t i = 0; i < n; ++i) {
            const uint8_t* rec = c.data() + off + rs * i;
            Entry e{kinds[k], "", {}};
            for (int u = 0; u < 20 && rec[5 + 2 * u]; ++u)
                e.name += static_cast<char>(rec[5 + 2 * u]);
            uint32_t doff = le32(rec + 45), dsize = le32(rec + 49);
            e.data.assign(c.begin() + doff, c.begin() + doff + dsize);
            scramble_entry(l, kinds[k], e.data);
            l.entries.push_back(e);
        }
    }
    return l;
}

inline const Entry* find_entry(const Loader& l, uint32_t table, const std::string& name)
{
    for (const Entry& e : l.entries)
        if (e.table == table && e.name == name)
            return &e;
    return nullptr;
}

inline void fix_crc(Bytes& c) { testfix::reseal_loader(c); }

// An unsigned DDR test config of file_size bytes: the record table at 64
// (16-byte records), the boot test item of item_size bytes at item_off named
// by record index.
inline Bytes ddr_test_config(size_t file_size = 10000, size_t item_size = 5000, uint32_t item_off = 256,
                             uint16_t index = 1)
{
    Bytes f = pattern(file_size, 31);
    std::memcpy(f.data(), "CFG\0", 4);
    f[17] = 16;
    put_le32(f.data() + 20, 64);
    put_le16(f.data() + 24, index);
    f[32] = 0;
    put_le32(f.data() + 64 + 16 + 2, static_cast<uint32_t>(item_size));
    put_le32(f.data() + 64 + 16 + 6, item_off);
    fix_crc(f);
    return f;
}

// An old-format loader: USB data (+ optional USB boot), FlashData, FlashBoot.
inline Loader old_loader(bool with_usb_boot = true)
{
    Loader l;
    l.entries.push_back({1, "DdrUsb", pattern(3000, 1)});
    if (with_usb_boot)
        l.entries.push_back({2, "UsbBoot", pattern(5000, 2)});
    l.entries.push_back({4, "FlashData", pattern(4100, 3)});
    l.entries.push_back({4, "FlashBoot", pattern(7000, 4)});
    return l;
}

// A new-format header as the firmware build leaves it ("ZTNS", item table,
// digest kind in the flag word).
inline Bytes ztns_header(uint32_t digest_kind, uint16_t item_offset = 4)
{
    Bytes h(2048, 0);
    std::memcpy(h.data(), "ZTNS", 4);
    put_le16(h.data() + 8, 0x180);
    put_le16(h.data() + 10, 1);
    put_le32(h.data() + 12, digest_kind);
    for (int i = 32; i < 120; ++i)
        h[i] = static_cast<uint8_t>(i);
    put_le16(h.data() + 120, item_offset);
    put_le16(h.data() + 122, 8);
    for (int i = 144; i < 176; ++i)
        h[i] = static_cast<uint8_t>(0xA0 + i);
    return h;
}

// Item record i of a new-format header (56 bytes from 120): the item at
// sector offset, its size in sectors, and the digest of data zero-padded to
// whole 2048-byte pieces (SM3 for digest kind 3, else SHA-256).
inline void put_item(Bytes& h, size_t i, uint16_t offset, const Bytes& data)
{
    Bytes padded = data;
    padded.resize((data.size() + 2047) / 2048 * 2048, 0);
    uint8_t* rec = h.data() + 120 + 56 * i;
    put_le16(rec, offset);
    put_le16(rec + 2, static_cast<uint16_t>(padded.size() / 512));
    Bytes d = (le32(h.data() + 12) & 0xF) == 3 ? sm3(padded.data(), padded.size()) : sha256(padded);
    std::memcpy(rec + 24, d.data(), 32);
    put_le16(h.data() + 10, static_cast<uint16_t>(std::max<size_t>(le16(h.data() + 10), i + 1)));
}

// A new-format loader whose heads hold the digests of the entries behind
// them: UsbHead of UsbData, FlashHead of FlashData and FlashBoot.
inline Loader new_loader(uint32_t digest_kind = 1)
{
    Loader l;
    Bytes usb = ztns_header(digest_kind), flash = ztns_header(digest_kind);
    Bytes usb_data = pattern(3000, 5), flash_data = pattern(4000, 6), flash_boot = pattern(6000, 7);
    put_item(usb, 0, 4, usb_data);
    put_item(flash, 0, 4, flash_data);
    put_item(flash, 1, 12, flash_boot);
    l.entries.push_back({1, "UsbHead", usb});
    l.entries.push_back({1, "UsbData", usb_data});
    l.entries.push_back({4, "FlashHead", flash});
    l.entries.push_back({4, "FlashData", flash_data});
    l.entries.push_back({4, "FlashBoot", flash_boot});
    return l;
}

// ---- checks of the secure headers -----------------------------------------

// Checks an old "RSAK" header against the key: n, e, item digests, header
// digest and signature (raw RSA or PSS by the algorithm word).
inline void expect_rsak_signed(const Bytes& h, EVP_PKEY* pub, const Bytes& data, const Bytes* code)
{
    ASSERT_GE(h.size(), 2048u);
    EXPECT_EQ(le32(h.data()), 0x4B415352u);
    uint32_t algo = le32(h.data() + 8);
    bool std_form = (algo & 0xF) == 3;
    auto form = [&](const uint8_t* p, size_t n) { return std_form ? sha256(p, n) : sha256big(p, n); };
    EXPECT_EQ(slice(h, 32, 256), reversed(bn_param(pub, OSSL_PKEY_PARAM_RSA_N, 256)));
    EXPECT_EQ(slice(h, 800, 32), form(data.data(), data.size()));
    if (code)
        EXPECT_EQ(slice(h, 836, 32), form(code->data(), code->size()));
    else
        EXPECT_EQ(slice(h, 836, 32), Bytes(32, 0));
    EXPECT_EQ(le32(h.data() + 832), 0xFFFFFFFFu);
    EXPECT_EQ(le32(h.data() + 868), 0xFFFFFFFFu);
    Bytes digest = form(h.data(), 872);
    Bytes sig = reversed(slice(h, 872, 256));
    if (((algo >> 4) & 0xF) == 3)
        EXPECT_TRUE(pss_ok(pub, sig, digest));
    else
        EXPECT_TRUE(raw_rsa_ok(pub, sig, reversed(digest)));
}

// Checks a signed new-format header with the key of the given kind.
inline void expect_nidb_signed(const Bytes& h, EVP_PKEY* pub, const std::string& kind)
{
    ASSERT_GE(h.size(), 2048u);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "ZTSS");
    uint32_t flag = le32(h.data() + 12);
    Bytes digest = sha256(h.data(), 1536);
    if (kind == "sm2") {
        EXPECT_EQ(flag & 0xF0, 0x30u);
        EXPECT_TRUE(sm2_ok(pub, slice(h, 1536, 64), h.data(), 1536));
    } else if (kind == "ec") {
        EXPECT_EQ(flag & 0xF0, 0x40u);
        EXPECT_EQ(slice(h, 512, 32), bn_param(pub, OSSL_PKEY_PARAM_EC_PUB_X, 32));
        EXPECT_TRUE(ecdsa_ok(pub, slice(h, 1536, 64), digest));
    } else {
        size_t len = kind == "rsa4096" ? 512 : 256;
        EXPECT_EQ(flag & 0xF0, len == 512 ? 0x20u : 0x10u);
        EXPECT_EQ(slice(h, 512, len), reversed(bn_param(pub, OSSL_PKEY_PARAM_RSA_N, len)));
        EXPECT_TRUE(pss_ok(pub, reversed(slice(h, 1536, len)), digest));
    }
}

// ---- the program ------------------------------------------------------------

inline bool has_line(const std::string& out, const std::string& line)
{
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l == line)
            return true;
    return false;
}

class VellumEnv {
public:
    explicit VellumEnv(const std::string& key_kind = "rsa")
    {
        for (const char* p : {"vellum", "ldrjoin", "parcelkit", "fwstitch", "ingot"}) {
            std::error_code ec;
            testutil::fs::copy_file(testutil::bin(p), m_dir / p, ec);
        }
        testutil::fs::create_directory(m_dir / "out");
        use_key(key_kind);
        m_settings["using_hsm"] = "false";
        m_settings["support_chip"] = "OLD|PSS|NEW|BIG";
        m_settings["select_chip"] = "OLD";
        m_settings["new_idb"] = "NEW";
        m_settings["hard_sign_pss"] = "PSS|NEW";
        m_settings["hard_sign_big_hash"] = "BIG";
        for (const char* k : {"sign_state", "sign_out", "sign_flag", "sign_soft_version",
                              "sign_nonce", "sign_cert", "sign_algo", "bin_root_dir"})
            m_settings[k] = "";
        save();
    }

    void use_key(const std::string& kind)
    {
        m_key = key_files(kind);
        m_settings["select_private_key"] = m_key.priv;
        m_settings["select_public_key"] = m_key.pub;
        save();
    }
    void set(const std::string& key, const std::string& value)
    {
        m_settings[key] = value;
        save();
    }
    const KeyFiles& key() const { return m_key; }
    Pkey pub() const { return load_pub(m_key.pub); }
    std::string path(const std::string& name) const { return m_dir / name; }
    std::string out_dir() const { return m_dir / "out/"; }
    const std::string& dir() const { return m_dir.path(); }

    RunResult vellum(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {m_dir / "vellum"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::run(argv, m_dir.path(), m_environ);
    }
    // Extra environment settings ("NAME=value") for the runs.
    void set_environ(const std::vector<std::string>& environ) { m_environ = environ; }

    // A run whose standard error is kept apart: out holds standard output
    // only, err standard error.
    struct SplitResult {
        int status = -1;
        std::string out, err;
    };
    SplitResult vellum_split(const std::vector<std::string>& args) const
    {
        const std::string err_file = m_dir / "stderr.txt";
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + err_file + "'",
                                         m_dir / "vellum"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = testutil::run(argv, m_dir.path(), m_environ);
        return {r.status, r.out, testutil::read_text(err_file)};
    }

private:
    void save()
    {
        std::string text = "[System]\n";
        for (const auto& [k, v] : m_settings)
            text += k + "=" + v + "\n";
        testutil::write_file(m_dir / "setting.ini", text);
    }

    testutil::ScopedTempDir m_dir;
    std::map<std::string, std::string> m_settings;
    KeyFiles m_key;
    std::vector<std::string> m_environ;
};

// A file a command must refuse: the status, the line it prints (nullptr: no
// line is checked), and the file left byte for byte as it was.
struct Refusal {
    const char* name;
    Bytes file;
    int status;
    const char* line;
};
// How the refusals are run: `command option<path>` on the file written as
// env.path(file), then, when verify is set, `verify option<path>` must fail
// too; also checks more of each run's result.
struct RefusalRun {
    const char* command;
    const char* option;
    const char* file;
    const char* verify = nullptr;
    std::function<void(const RunResult&)> also = {};
};
inline void expect_refusals(const VellumEnv& env, const RefusalRun& run, const std::vector<Refusal>& cases)
{
    const std::string path = env.path(run.file);
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::write_file(path, c.file);
        RunResult r = env.vellum({run.command, std::string(run.option) + path});
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.line) {
            EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        }
        if (run.also)
            run.also(r);
        EXPECT_EQ(testutil::read_file(path), c.file);
        if (run.verify) {
            EXPECT_NE(env.vellum({run.verify, std::string(run.option) + path}).status, 0);
        }
    }
}

// The signing configurations of the key checks: old headers with raw RSA
// and with PSS, new headers with RSA, EC and SM2.
struct SignerCase {
    const char* chip;
    const char* key;
    const char* algo;
};
inline const std::vector<SignerCase>& signer_cases()
{
    static const std::vector<SignerCase> cases = {
        {"OLD", "rsa", ""}, {"PSS", "rsa", ""}, {"NEW", "rsa", ""},
        {"NEW", "ec", "ec"}, {"NEW", "sm2", "sm2"},
    };
    return cases;
}

// Sets env up for c with a private key and a public key that do not belong
// together, written into the settings directly.
inline void use_mismatched_pair(VellumEnv& env, const SignerCase& c)
{
    env.use_key(c.key);
    env.set("select_public_key", key_files(std::string(c.key) + "_other").pub);
    env.set("select_chip", c.chip);
    env.set("sign_algo", c.algo);
}

}  // namespace signtest
