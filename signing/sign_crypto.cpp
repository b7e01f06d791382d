/*
 * Adapts the key loaders and signing primitives to byte vectors and plain bool results. Loading a
 * public key ends in parts_of, which sorts it by type and copies its numbers out as big-endian
 * bytes, so nothing in the result depends on the key object afterwards. The sign functions give
 * the primitive a buffer, then cut it to the signature's size, or empty it on failure. Lengths are
 * checked before they are narrowed to the primitives' 16-bit or 32-bit parameters.
 */
#include "signing/sign_crypto.h"

// Engine keys of the HSM are legacy key objects; their parts are read
// through the legacy accessors when the parameter interface has none.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/keys.h"
#include "signing/ossl_ptr.h"
#include "signing/primitives.h"

namespace {

// A zero number has no bytes and gives an empty vector, which parts_of relies on to refuse an RSA
// key without a modulus.
std::vector<uint8_t> bn_bytes(const BIGNUM* bn)
{
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    if (!out.empty())
        BN_bn2bin(bn, out.data());
    return out;
}

bool get_bn(const EVP_PKEY* key, const char* name, BnPtr& out)
{
    // Must start as null: OpenSSL then allocates the number, and out takes over freeing it.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || !bn)
        return false;
    out.reset(bn);
    return true;
}

bool rsa_parts(EVP_PKEY* pk, STRUCT_PUBLIC_KEY& key)
{
    BnPtr n, e;
    if (get_bn(pk, OSSL_PKEY_PARAM_RSA_N, n) && get_bn(pk, OSSL_PKEY_PARAM_RSA_E, e)) {
        key.n = bn_bytes(n.get());
        key.e = bn_bytes(e.get());
        return true;
    }
    // Fallback for keys that do not offer n and e as parameters. The get0 calls lend pointers
    // owned by pk, so they are not freed here.
    const RSA* rsa = EVP_PKEY_get0_RSA(pk);
    if (!rsa)
        return false;
    const BIGNUM *ln = nullptr, *le = nullptr;
    RSA_get0_key(rsa, &ln, &le, nullptr);
    if (!ln || !le)
        return false;
    key.n = bn_bytes(ln);
    key.e = bn_bytes(le);
    return true;
}

// ec_parts writes x at offset 0 and y at EC_HALF_SIZE, so the two halves must fill xy exactly.
static_assert(sizeof(STRUCT_PUBLIC_KEY::xy) == 2 * EC_HALF_SIZE);

// Pads on the left with zeros to the fixed width: a 31-byte coordinate is stored as one zero byte
// and then its 31 bytes. A wider number is refused.
bool put_coord(const BIGNUM* v, uint8_t* out)
{
    return BN_num_bytes(v) <= static_cast<int>(EC_HALF_SIZE) && BN_bn2binpad(v, out, EC_HALF_SIZE) == EC_HALF_SIZE;
}

bool ec_parts(EVP_PKEY* pk, STRUCT_PUBLIC_KEY& key)
{
    BnPtr x, y;
    if (get_bn(pk, OSSL_PKEY_PARAM_EC_PUB_X, x) && get_bn(pk, OSSL_PKEY_PARAM_EC_PUB_Y, y))
        return put_coord(x.get(), key.xy) && put_coord(y.get(), key.xy + EC_HALF_SIZE);
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pk);
    if (!ec || !EC_KEY_get0_public_key(ec))
        return false;
    BnPtr lx(BN_new()), ly(BN_new());
    if (!lx || !ly ||
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), lx.get(),
                                        ly.get(), nullptr) != 1)
        return false;
    return put_coord(lx.get(), key.xy) && put_coord(ly.get(), key.xy + EC_HALF_SIZE);
}

bool parts_of(EVP_PKEY* pk, STRUCT_PUBLIC_KEY& key, bool factors, const std::string& what)
{
    // Clears what an earlier load left, so a reused struct never mixes two keys. After a failure
    // the struct may be partly filled.
    key = STRUCT_PUBLIC_KEY();
    key.bits = EVP_PKEY_get_bits(pk);
    if (EVP_PKEY_is_a(pk, "RSA") || EVP_PKEY_is_a(pk, "RSA-PSS")) {
        key.kind = KEY_RSA;
        if (!rsa_parts(pk, key) || key.n.empty())
            return false;
        if (factors) {
            uint8_t buf[512];
            uint16_t len = sizeof buf;
            if (!compute_np(key.n, buf, len))
                return false;
            key.np.assign(buf, buf + len);
            // len carries the buffer size in and the result length out, so it is set again before
            // the second call.
            len = sizeof buf;
            if (!compute_c(key.n, buf, len))
                return false;
            key.c.assign(buf, buf + len);
        }
        return true;
    }
    if (EVP_PKEY_is_a(pk, "SM2") || EVP_PKEY_is_a(pk, "EC")) {
        key.kind = EVP_PKEY_is_a(pk, "SM2") ? KEY_SM2 : KEY_EC;
        if (!ec_parts(pk, key)) {
            say("failed to get ec key point = %s\n", what.c_str());
            return false;
        }
        return true;
    }
    // Another key type is not an error here: the call succeeds with KEY_NONE, and callers have to
    // check kind.
    key.kind = KEY_NONE;
    return true;
}

}  // namespace

bool load_public_parts(STRUCT_PUBLIC_KEY& key, bool factors, const std::string& what)
{
    PkeyPtr pk(get_public_key());
    if (!pk)
        return false;
    return parts_of(pk.get(), key, factors, what);
}

bool load_public_parts_from(const std::string& file_or_id, STRUCT_PUBLIC_KEY& key)
{
    PkeyPtr pk;
    if (g_using_hsm) {
        pk.reset(load_hsm_public_key(file_or_id));
        if (!pk)
            return false;
    } else {
        FilePtr f(std::fopen(file_or_id.c_str(), "rb"));
        if (!f) {
            say("failed to open public key, file = %s\n", file_or_id.c_str());
            return false;
        }
        pk.reset(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
        f.reset();
        if (!pk) {
            say("failed to load public key,file = %s\n", file_or_id.c_str());
            return false;
        }
    }
    return parts_of(pk.get(), key, true, file_or_id);
}

bool sign_raw_rsa(const uint8_t* value, size_t len, std::vector<uint8_t>& sig)
{
    sig.assign(256, 0);
    // The length test comes first because the cast would wrap: 65792 would pass as 256.
    if (len > 256 || !rsa_encrypt(sig.data(), 256, value, static_cast<uint16_t>(len))) {
        sig.clear();
        return false;
    }
    return true;
}

bool verify_raw_rsa(const uint8_t* sig, size_t sig_len, const uint8_t* value, size_t len)
{
    if (sig_len > 0xFFFF || len > 0xFFFF)
        return false;
    return rsa_verify(sig, static_cast<uint16_t>(sig_len), value, static_cast<uint16_t>(len));
}

bool sign_pss(const uint8_t* digest, size_t len, std::vector<uint8_t>& sig, size_t capacity,
              const std::string& key)
{
    sig.assign(capacity, 0);
    // Goes in as the room available and comes back as the signature length, to which sig is then
    // cut.
    uint16_t l = static_cast<uint16_t>(capacity);
    if (len > 0xFFFF || !pss_sign(sig.data(), l, digest, static_cast<uint16_t>(len), key)) {
        sig.clear();
        return false;
    }
    sig.resize(l);
    return true;
}

bool verify_pss(const uint8_t* sig, size_t sig_len, const uint8_t* digest, size_t len)
{
    if (sig_len > 0xFFFF || len > 0xFFFF)
        return false;
    return pss_verify(sig, static_cast<uint16_t>(sig_len), digest, static_cast<uint16_t>(len));
}

bool sign_ec(const uint8_t* digest, size_t len, std::vector<uint8_t>& sig, const std::string& key)
{
    sig.assign(512, 0);
    uint16_t l = 512;
    // The buffer is larger than needed; a result of any length other than EC_SIGNATURE_SIZE counts
    // as a failure.
    if (len > 0xFFFF || !ec_sign(sig.data(), l, digest, static_cast<uint16_t>(len), key) || l != EC_SIGNATURE_SIZE) {
        sig.clear();
        return false;
    }
    sig.resize(EC_SIGNATURE_SIZE);
    return true;
}

// No signature length is passed, so sig must point to at least EC_SIGNATURE_SIZE readable bytes.
bool verify_ec(const uint8_t* sig, const uint8_t* digest, size_t len)
{
    if (len > 0xFFFF)
        return false;
    return ec_verify(sig, EC_SIGNATURE_SIZE, digest, static_cast<uint16_t>(len));
}

bool sign_sm2(const uint8_t* msg, size_t len, std::vector<uint8_t>& sig, const std::string& key)
{
    sig.assign(512, 0);
    uint16_t l = 512;
    if (len > UINT32_MAX || !sm2_sign(sig.data(), l, msg, static_cast<uint32_t>(len), key) ||
        l != EC_SIGNATURE_SIZE) {
        sig.clear();
        return false;
    }
    sig.resize(EC_SIGNATURE_SIZE);
    return true;
}

bool verify_sm2(const uint8_t* sig, const uint8_t* msg, size_t len)
{
    if (len > UINT32_MAX)
        return false;
    return sm2_verify(sig, EC_SIGNATURE_SIZE, msg, static_cast<uint32_t>(len));
}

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
    // Rounds up to whole 2048-byte blocks: 1 gives 2048, 2048 stays, 2049 gives 4096. Zero stays
    // zero, so sha256_form then hashes the empty message.
    std::vector<uint8_t> buf((len + 2047) / 2048 * 2048, 0);
    if (len)
        std::memcpy(buf.data(), data, len);
    // The rounded size is checked again there: with a 64-bit size_t, 4294967295 bytes round up to
    // 4294967296 and are refused.
    return sha256_form(digest, buf.data(), buf.size(), std_form);
}
