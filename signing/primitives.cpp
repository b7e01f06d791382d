// Keys inside an HSM come from the PKCS#11 engine; their contexts are made
// with it (ENGINE interface, still part of OpenSSL 3).
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "signing/primitives.h"
#include "common/say.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "signing/hsm_retry.h"
#include "signing/keys.h"
#include "signing/ossl_ptr.h"

bool g_littleEndian = true;

namespace {

struct EcdsaSigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

constexpr size_t kChunk = 256 * 1024;
const unsigned char kSm2Id[] = "1234567812345678";
constexpr size_t kSm2IdLen = 16;

// One RSA component of a key, or null when the key has none (another key
// type, or an HSM key that keeps its private exponent inside).
BnPtr rsa_param(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return nullptr;
    return BnPtr(bn);
}

// base^exp mod n, shared by rsa_encrypt and rsa_verify; messages are the
// callers' except the exponentiation's own.
BnPtr mod_exp(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* n, BN_CTX* ctx)
{
    BnPtr r(BN_new());
    if (!r || BN_mod_exp(r.get(), base, exp, n, ctx) != 1) {
        say("failed to BN_mod_exp \n");
        return nullptr;
    }
    return r;
}

// 2^K / n (divide) or 2^K mod n; written little-endian.
bool boot_rom_factor(const BIGNUM* n, uint32_t k, bool divide, uint8_t* out, uint16_t& out_len,
                     const char* capacity_msg)
{
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx)
        return false;
    BnPtr base(BN_new()), exp(BN_new()), power(BN_new()), result(BN_new());
    if (!base || !exp || !power || !result) {
        say("failed to new BN number\n");
        return false;
    }
    const uint8_t two[4] = {0, 0, 0, 2};
    const uint8_t kbytes[4] = {static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16),
                               static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    if (!BN_bin2bn(two, 4, base.get()) || !BN_bin2bn(kbytes, 4, exp.get())) {
        say("failed to new BN number\n");
        return false;
    }
    if (divide) {
        if (BN_exp(power.get(), base.get(), exp.get(), ctx.get()) != 1 ||
            BN_div(result.get(), nullptr, power.get(), n, ctx.get()) != 1) {
            say("failed to BN_div \n");
            return false;
        }
    } else if (BN_is_zero(n) || BN_mod_exp(result.get(), base.get(), exp.get(), n, ctx.get()) != 1) {
        say("failed to BN_mod_exp \n");
        return false;
    }
    int bytes = BN_num_bytes(result.get());
    if (bytes > out_len) {
        say("%s\n", capacity_msg);
        return false;
    }
    BN_bn2bin(result.get(), out);
    memory_reverse(out, static_cast<uint32_t>(bytes));
    out_len = static_cast<uint16_t>(bytes);
    return true;
}

const EVP_MD* md_for_length(uint16_t len)
{
    if (len == 32)
        return EVP_sha256();
    if (len == 20)
        return EVP_sha1();
    return nullptr;
}

// PSS padding, salt length = digest length, and the digest (and MGF1 digest)
// chosen by that length. what is "sign" or "verify" in the failure lines:
// "failed to set <what> padding", "failed to set <what> saltlen",
// "invalid <what> message digest", "failed to set <what> message digest";
// none when what is null.
bool set_pss_parameters(EVP_PKEY_CTX* ctx, uint16_t hash_len, const char* what)
{
    auto fail = [what](const char* form) {
        if (what)
            say(form, what);
        return false;
    };
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0)
        return fail("failed to set %s padding\n");
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, hash_len) <= 0)
        return fail("failed to set %s saltlen\n");
    const EVP_MD* md = md_for_length(hash_len);
    if (!md)
        return fail("invalid %s message digest\n");
    if (EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) <= 0)
        return fail("failed to set %s message digest\n");
    return true;
}

// DER ECDSA signature in sig[0..der_len) -> 64-byte r || s in sig.
bool der_to_rs(uint8_t* sig, size_t der_len)
{
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> es(ECDSA_SIG_new());
    if (!es) {
        say("Failed to new ecdsa_sig,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    const unsigned char* p = sig;
    ECDSA_SIG* raw = es.get();
    if (!d2i_ECDSA_SIG(&raw, &p, static_cast<long>(der_len))) {
        say("Failed to set sig into ecdsa_sig,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    const BIGNUM* r = ECDSA_SIG_get0_r(es.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(es.get());
    uint8_t rs[EC_SIGNATURE_SIZE];
    if (BN_bn2binpad(r, rs, EC_HALF_SIZE) != EC_HALF_SIZE ||
        BN_bn2binpad(s, rs + EC_HALF_SIZE, EC_HALF_SIZE) != EC_HALF_SIZE) {
        say("Failed to set sig into ecdsa_sig,err=signature is wider than 64 bytes\n");
        return false;
    }
    std::copy(rs, rs + sizeof rs, sig);
    return true;
}

// 64-byte r || s -> DER; empty on failure (message printed).
std::vector<uint8_t> rs_to_der(const uint8_t* sig)
{
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> es(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(sig, EC_HALF_SIZE, nullptr);
    BIGNUM* s = BN_bin2bn(sig + EC_HALF_SIZE, EC_HALF_SIZE, nullptr);
    if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        say("Failed to set rs into dsa_sig,err=%s\n", openssl_error_text().c_str());
        return {};
    }
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es.get(), &der);
    if (len <= 0) {
        say("Failed to set rs into dsa_sig,err=%s\n", openssl_error_text().c_str());
        return {};
    }
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// SM2 digest-sign or digest-verify context with SM3 and the default user id.
// The key context is only lent to the digest context, so it is declared
// first and freed last.
struct Sm2Context {
    PkeyCtxPtr pctx;
    MdCtxPtr mctx;

    bool init(EVP_PKEY* key, bool sign)
    {
        mctx.reset(EVP_MD_CTX_new());
        if (!mctx) {
            say("Failed to new evp_md context,err=%s\n", openssl_error_text().c_str());
            return false;
        }
        pctx.reset(EVP_PKEY_CTX_new(key, nullptr));
        if (!pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id, kSm2IdLen) <= 0) {
            say("Failed to new evp_pkey context,err=%s\n", openssl_error_text().c_str());
            return false;
        }
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        int ok = sign ? EVP_DigestSignInit(mctx.get(), nullptr, EVP_sm3(), nullptr, key)
                      : EVP_DigestVerifyInit(mctx.get(), nullptr, EVP_sm3(), nullptr, key);
        if (ok != 1) {
            say("Failed to init evp_digest_%s,err=%s\n", sign ? "sign" : "verify",
                        openssl_error_text().c_str());
            return false;
        }
        return true;
    }
};

// ECDSA takes an EC key off the SM2 curve and SM2 an SM2 key: ECDSA with an
// SM2 key would give an SM2 value without the user-id hash, which is neither
// form. Prints why a key does not fit (which: "private" or "public").
bool key_fits(const EVP_PKEY* key, ENUM_KEY_TYPE want, const char* which, const char* form)
{
    const ENUM_KEY_TYPE have = key_type(key);
    if (have == want && (want != KEY_TYPE_SM2 || EVP_PKEY_is_a(key, "SM2")))
        return true;
    say("the %s key is %s,%s needs %s\n", which,
                have == want ? "an SM2 key the library holds as an EC key" : key_type_text(have), form,
                key_type_text(want));
    return false;
}

PkeyPtr private_key_or_file(const std::string& key_file)
{
    return PkeyPtr(key_file.empty() ? get_private_key() : read_private_key_file(key_file));
}

int ctr_crypt(const uint8_t* in, int32_t in_len, const uint8_t* key, const uint8_t* iv,
              uint8_t* out, bool is_aes, int enc)
{
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return -1;
    const EVP_CIPHER* cipher = is_aes ? EVP_aes_128_ctr() : EVP_sm4_ctr();
    if (!cipher || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, enc) != 1)
        return -2;
    if (in_len < 0)
        return -3;
    int len = 0;
    if (in_len > 0 && EVP_CipherUpdate(ctx.get(), out, &len, in, in_len) != 1)
        return -3;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + len, &tail) != 1)
        return -4;
    return len + tail;
}

}  // namespace

std::string openssl_error_text()
{
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string openssl_reason_text()
{
    unsigned long e = ERR_get_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    return r ? r : "";
}

bool rsa_encrypt(uint8_t* out, uint16_t out_len, const uint8_t* in, uint16_t in_len)
{
    PkeyPtr key(get_private_key());
    if (!key)
        return false;
    if (key_type(key.get()) != KEY_TYPE_RSA) {
        say("the private key is %s,the raw rsa operation needs an RSA key\n",
                    key_type_text(key_type(key.get())));
        return false;
    }
    // The private operation runs in the key object, so that a key inside an
    // HSM signs too (the token's CKM_RSA_X_509): the value is given as a
    // block of the modulus' length and signed with no padding, which is
    // value^d mod n, the same bytes as the exponentiation with d.
    const int n_len = EVP_PKEY_get_size(key.get());
    if (n_len <= 0) {
        say("failed to get rsa private key numbers\n");
        return false;
    }
    if (n_len > out_len) {
        say("buffer is not enough to save sign data,required size of buffer=%d\n", n_len);
        return false;
    }
    size_t skip = 0;
    while (skip < in_len && in[skip] == 0 && in_len - skip > static_cast<size_t>(n_len))
        ++skip;
    if (in_len - skip > static_cast<size_t>(n_len)) {
        say("failed to get plain BN \n");
        return false;
    }
    std::vector<uint8_t> block(static_cast<size_t>(n_len), 0);
    std::copy(in + skip, in + in_len, block.end() - (in_len - skip));
    // In HSM mode the key is the token's: its key object carries the
    // engine's RSA method, so the context needs no engine of its own.
    const bool token = g_using_hsm;
    bool refused = false;
    size_t len = 0;
    const bool ok = hsm_retry("raw rsa signing", [&] {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        len = static_cast<size_t>(n_len);
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
            return false;
        if (EVP_PKEY_sign(ctx.get(), out, &len, block.data(), block.size()) > 0)
            return true;
        refused = token && hsm_failure_kind() == HSM_FAILURE_REFUSED;
        return false;
    });
    OPENSSL_cleanse(block.data(), block.size());
    if (!ok || len != static_cast<size_t>(n_len)) {
        if (refused)
            say("the hsm token refuses the raw rsa operation (CKM_RSA_X_509): %s\n",
                        hsm_failure_text().c_str());
        else if (token)
            say("the hsm failed the raw rsa operation (CKM_RSA_X_509): %s\n",
                        hsm_failure_text().c_str());
        else
            say("failed to BN_mod_exp \n");
        ERR_clear_error();
        return false;
    }
    return true;
}

bool rsa_verify(const uint8_t* sig, uint16_t sig_len, const uint8_t* hash, uint16_t hash_len)
{
    PkeyPtr key(get_public_key());
    if (!key)
        return false;
    BnPtr n = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    BnPtr e = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e || BN_is_zero(n.get())) {
        say("failed to get rsa public key numbers\n");
        return false;
    }
    // A raw signature is only as strong as these checks: the value has the
    // key's exact length and lies in [2, n), and its public operation gives
    // back a 20- or 32-byte digest zero-extended to the key's length, which
    // is what rsa_encrypt signs. Anything looser lets a value be forged from
    // the public key alone (0, 1, n, s + n, or a digest chosen as s^e mod n).
    const int n_len = BN_num_bytes(n.get());
    if (sig_len != n_len) {
        say("raw rsa signature is %u bytes, the key needs %d\n", sig_len, n_len);
        return false;
    }
    if (hash_len != 20 && hash_len != 32) {
        say("raw rsa digest is %u bytes, not 20 or 32\n", hash_len);
        return false;
    }
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) {
        say("failed to create BN context\n");
        return false;
    }
    BnPtr s(BN_bin2bn(sig, sig_len, nullptr));
    if (!s) {
        say("failed to get sign BN \n");
        return false;
    }
    if (BN_is_zero(s.get()) || BN_is_one(s.get()) || BN_cmp(s.get(), n.get()) >= 0) {
        say("raw rsa signature is out of range\n");
        return false;
    }
    // Zero-extended, a 20-byte digest and a 32-byte one whose first 12 bytes
    // are zero are the same number, so one signature would stand for both
    // lengths (and for whatever rule a length selects). A real SHA-256 starts
    // with 12 zero bytes with probability 2^-96.
    if (hash_len == SHA256_DIGEST_LENGTH &&
        std::all_of(hash, hash + (SHA256_DIGEST_LENGTH - SHA_DIGEST_LENGTH), [](uint8_t b) { return b == 0; })) {
        say("raw rsa digest of 32 bytes starts with 12 zero bytes, the form of a 20-byte one\n");
        return false;
    }
    BnPtr m = mod_exp(s.get(), e.get(), n.get(), ctx.get());
    if (!m)
        return false;
    std::vector<uint8_t> plain(static_cast<size_t>(n_len));
    std::vector<uint8_t> want(static_cast<size_t>(n_len), 0);
    std::copy(hash, hash + hash_len, want.end() - hash_len);
    if (BN_bn2binpad(m.get(), plain.data(), n_len) != n_len || plain != want) {
        say("hash is not same\n");
        return false;
    }
    return true;
}

bool compute_np(const BIGNUM* n, uint8_t* out, uint16_t& out_len)
{
    uint32_t k = BN_num_bits(n) <= 2048 ? 2048 + 132 : 4096 + 132;
    return boot_rom_factor(n, k, true, out, out_len, "np buffer is not enough to save");
}

bool compute_c(const BIGNUM* n, uint8_t* out, uint16_t& out_len)
{
    return boot_rom_factor(n, 4100, false, out, out_len, "c buffer is not enough to save");
}

bool compute_np(const std::vector<uint8_t>& n_be, uint8_t* out, uint16_t& out_len)
{
    BnPtr n(BN_bin2bn(n_be.data(), static_cast<int>(n_be.size()), nullptr));
    if (!n) {
        say("failed to new BN number\n");
        return false;
    }
    return compute_np(n.get(), out, out_len);
}

bool compute_c(const std::vector<uint8_t>& n_be, uint8_t* out, uint16_t& out_len)
{
    BnPtr n(BN_bin2bn(n_be.data(), static_cast<int>(n_be.size()), nullptr));
    if (!n) {
        say("failed to new BN number\n");
        return false;
    }
    return compute_c(n.get(), out, out_len);
}

bool pss_sign(uint8_t* sig, uint16_t& sig_len, const uint8_t* hash, uint16_t hash_len,
              const std::string& key)
{
    PkeyPtr pkey;
    if (key.empty())
        pkey.reset(get_private_key());
    else if (g_using_hsm)
        pkey.reset(load_hsm_private_key(key));
    else
        pkey.reset(read_private_key_file(key));
    if (!pkey)
        return false;
    if (key_type(pkey.get()) != KEY_TYPE_RSA) {
        say("the private key is %s,rsa-pss signing needs an RSA key\n",
                    key_type_text(key_type(pkey.get())));
        return false;
    }
    PkeyCtxPtr ctx;
    // A context ready to sign; quiet: no line on failure (a new try).
    auto make_ctx = [&](bool quiet) {
        ctx.reset(EVP_PKEY_CTX_new(pkey.get(), g_using_hsm ? g_hsm_engine : nullptr));
        if (!ctx) {
            if (!quiet)
                say("failed to create sign context\n");
            return false;
        }
        if (EVP_PKEY_sign_init(ctx.get()) <= 0) {
            if (!quiet)
                say("failed to init sign context\n");
            return false;
        }
        return set_pss_parameters(ctx.get(), hash_len, quiet ? nullptr : "sign");
    };
    if (!make_ctx(false))
        return false;
    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, hash, hash_len) <= 0) {
        say("failed to get sign buffer size\n");
        return false;
    }
    if (len > sig_len) {
        say("buffer size is not enough to save sign data\n");
        return false;
    }
    // The first call gives the maximum; the signature itself may not exceed
    // the capacity either. A token that fails for a while signs again with a
    // new context.
    bool first = true;
    const bool ok = hsm_retry("rsa-pss signing", [&] {
        if (!first && !make_ctx(true))
            return false;
        first = false;
        len = sig_len;
        return EVP_PKEY_sign(ctx.get(), sig, &len, hash, hash_len) > 0;
    });
    if (!ok) {
        say("failed to sign data,err:%s\n", openssl_reason_text().c_str());
        return false;
    }
    sig_len = static_cast<uint16_t>(len);
    return true;
}

bool pss_verify(const uint8_t* sig, uint16_t sig_len, const uint8_t* hash, uint16_t hash_len)
{
    PkeyPtr pkey(get_public_key());
    if (!pkey)
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!ctx) {
        say("failed to create verify context\n");
        return false;
    }
    if (EVP_PKEY_verify_init(ctx.get()) <= 0) {
        say("failed to init verify context\n");
        return false;
    }
    if (!set_pss_parameters(ctx.get(), hash_len, "verify"))
        return false;
    if (EVP_PKEY_verify(ctx.get(), sig, sig_len, hash, hash_len) != 1) {
        ERR_clear_error();
        say("failed to verify\n");
        return false;
    }
    return true;
}

bool ec_sign(uint8_t* sig, uint16_t& sig_len, const uint8_t* hash, uint16_t hash_len,
             const std::string& key_file)
{
    PkeyPtr pkey = private_key_or_file(key_file);
    return pkey && ec_sign_with(pkey.get(), sig, sig_len, hash, hash_len);
}

bool ec_sign_with(EVP_PKEY* pkey, uint8_t* sig, uint16_t& sig_len, const uint8_t* hash, uint16_t hash_len)
{
    if (!key_fits(pkey, KEY_TYPE_EC, "private", "ec signing"))
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx) {
        say("Failed to new evp_pkey context,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    if (EVP_PKEY_sign_init(ctx.get()) <= 0) {
        say("Failed to init evp_pkey_sign,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, hash, hash_len) <= 0) {
        say("Failed to get sig size evp_pkey_sign,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    if (len > sig_len || sig_len < EC_SIGNATURE_SIZE) {
        say("buffer size is not enough to save sign data\n");
        return false;
    }
    len = sig_len;
    if (EVP_PKEY_sign(ctx.get(), sig, &len, hash, hash_len) <= 0) {
        say("Failed to final evp_pkey_sign,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    if (!der_to_rs(sig, len))
        return false;
    sig_len = EC_SIGNATURE_SIZE;
    return true;
}

bool ec_verify(const uint8_t* sig, uint16_t, const uint8_t* hash, uint16_t hash_len)
{
    PkeyPtr pkey(get_public_key());
    return pkey && ec_verify_with(pkey.get(), sig, hash, hash_len);
}

bool ec_verify_with(EVP_PKEY* pkey, const uint8_t* sig, const uint8_t* hash, uint16_t hash_len)
{
    if (!key_fits(pkey, KEY_TYPE_EC, "public", "ec verifying"))
        return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx) {
        say("Failed to new evp_pkey context,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    if (EVP_PKEY_verify_init(ctx.get()) <= 0) {
        say("Failed to init evp_pkey_verify,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    std::vector<uint8_t> der = rs_to_der(sig);
    if (der.empty())
        return false;
    if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), hash, hash_len) != 1) {
        say("Failed to final evp_pkey_verify,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    return true;
}

bool sm2_sign(uint8_t* sig, uint16_t& sig_len, const uint8_t* msg, uint32_t msg_len,
              const std::string& key_file)
{
    PkeyPtr pkey = private_key_or_file(key_file);
    return pkey && sm2_sign_with(pkey.get(), sig, sig_len, msg, msg_len);
}

bool sm2_sign_with(EVP_PKEY* pkey, uint8_t* sig, uint16_t& sig_len, const uint8_t* msg, uint32_t msg_len)
{
    if (!key_fits(pkey, KEY_TYPE_SM2, "private", "sm2 signing"))
        return false;
    Sm2Context c;
    if (!c.init(pkey, true))
        return false;
    if (EVP_DigestSignUpdate(c.mctx.get(), msg, msg_len) != 1) {
        say("Failed to update evp_digest_sign,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    size_t len = 0;
    if (EVP_DigestSignFinal(c.mctx.get(), nullptr, &len) != 1) {
        say("Failed to get sig size evp_digest_sign,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    if (len > sig_len || sig_len < EC_SIGNATURE_SIZE) {
        say("buffer size is not enough to save sign data\n");
        return false;
    }
    len = sig_len;
    if (EVP_DigestSignFinal(c.mctx.get(), sig, &len) != 1) {
        say("Failed to final evp_digest_sign,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    if (!der_to_rs(sig, len))
        return false;
    sig_len = EC_SIGNATURE_SIZE;
    return true;
}

bool sm2_verify(const uint8_t* sig, uint16_t, const uint8_t* msg, uint32_t msg_len)
{
    PkeyPtr pkey(get_public_key());
    return pkey && sm2_verify_with(pkey.get(), sig, msg, msg_len);
}

bool sm2_verify_with(EVP_PKEY* pkey, const uint8_t* sig, const uint8_t* msg, uint32_t msg_len)
{
    if (!key_fits(pkey, KEY_TYPE_SM2, "public", "sm2 verifying"))
        return false;
    Sm2Context c;
    if (!c.init(pkey, false))
        return false;
    if (EVP_DigestVerifyUpdate(c.mctx.get(), msg, msg_len) != 1) {
        say("Failed to update evp_digest_verify,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    std::vector<uint8_t> der = rs_to_der(sig);
    if (der.empty())
        return false;
    if (EVP_DigestVerifyFinal(c.mctx.get(), der.data(), der.size()) != 1) {
        say("Failed to final evp_digest_verify,err=%s\n", openssl_error_text().c_str());
        return false;
    }
    return true;
}

void memory_reverse(uint8_t* buf, uint32_t len)
{
    for (uint32_t i = 0; i < len / 2; ++i)
        std::swap(buf[i], buf[len - 1 - i]);
}

bool sha256big(uint8_t* digest, const uint8_t* data, size_t len)
{
    if (!digest || !data || len == 0)
        return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    // The word-swapped form is SHA-256 of the message with each 4-byte group
    // reversed (a short last group reversed within itself); the chunk size is
    // a multiple of 4, so groups never straddle two chunks.
    std::vector<uint8_t> swapped(std::min(len, kChunk));
    for (size_t off = 0; off < len; off += kChunk) {
        size_t n = std::min(kChunk, len - off);
        const uint8_t* src = data + off;
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            swapped[i] = src[i + 3];
            swapped[i + 1] = src[i + 2];
            swapped[i + 2] = src[i + 1];
            swapped[i + 3] = src[i];
        }
        for (size_t j = 0; i + j < n; ++j)
            swapped[i + j] = src[n - 1 - j];
        if (EVP_DigestUpdate(ctx.get(), swapped.data(), n) != 1)
            return false;
    }
    return EVP_DigestFinal_ex(ctx.get(), digest, nullptr) == 1;
}

bool do_sha_256(uint8_t* digest, const uint8_t* data, uint32_t len, bool little_endian)
{
    if (!digest || !data || len == 0)
        return false;
    g_littleEndian = little_endian;
    if (!little_endian)
        return sha256big(digest, data, len);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    for (size_t off = 0; off < len; off += kChunk)
        if (EVP_DigestUpdate(ctx.get(), data + off, std::min<size_t>(kChunk, len - off)) != 1)
            return false;
    return EVP_DigestFinal_ex(ctx.get(), digest, nullptr) == 1;
}

bool do_sm3(uint8_t* digest, const uint8_t* data, uint32_t len)
{
    if (!digest || !data || len == 0)
        return false;
    MdPtr md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    if (!md) {
        say("failed to get sm3,err:%s\n", openssl_error_text().c_str());
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
        say("failed to do sm3 init,err:%s\n", openssl_error_text().c_str());
        return false;
    }
    for (size_t off = 0; off < len; off += kChunk) {
        if (EVP_DigestUpdate(ctx.get(), data + off, std::min<size_t>(kChunk, len - off)) != 1) {
            say("failed to do sm3 update,err:%s\n", openssl_error_text().c_str());
            return false;
        }
    }
    if (EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1) {
        say("failed to do sm3 final,err:%s\n", openssl_error_text().c_str());
        return false;
    }
    return true;
}

int do_ctr_encrypt(const uint8_t* in, int32_t in_len, const uint8_t* key, const uint8_t* iv,
                   uint8_t* out, bool is_aes)
{
    return ctr_crypt(in, in_len, key, iv, out, is_aes, 1);
}

int do_ctr_decrypt(const uint8_t* in, int32_t in_len, const uint8_t* key, const uint8_t* iv,
                   uint8_t* out, bool is_aes)
{
    return ctr_crypt(in, in_len, key, iv, out, is_aes, 0);
}

int64_t get_file_size(FILE* file)
{
    if (!file || std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    return static_cast<int64_t>(ftello(file));
}
