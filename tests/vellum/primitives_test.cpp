// Signature, digest and cipher primitives, checked against OpenSSL used
// directly in the test.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/os/linux/platform.h"
#include "vellum/vellum_env.h"
#include "signing/keys.h"
#include "signing/primitives.h"
#include "signing/settings.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deleter for Bn, so a BIGNUM is released on every way out of a test, including the early return
// of a failed ASSERT.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
// EVP_PKEY is reference counted: the deleter gives back the one reference a Pkey holds, and
// contexts made from the key keep their own.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

using testfix::pattern;

// Expected value for the digest tests, from OpenSSL's one-shot call. The output is sized from md,
// so the same helper serves SHA-256 and SM3.
Bytes digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr);
    return out;
}

// Stdout of f (the primitives print their failure lines there).
template <typename F>
std::string output_of(F f)
{
    // Text still waiting in the stdio buffer has to go to the real stdout first; otherwise it
    // would turn up in the captured string and break the exact comparisons.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    // Pushes the lines f printed out of the buffer while the capture is still active.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Key files shared by the tests of this process.
struct KeyPair {
    std::string priv, pub;
};
// Makes a key pair with the openssl tool on first request and returns the cached paths afterwards.
// The reference stays valid because std::map does not move its elements when others are added.
// Without dir the files go to a temporary folder that lives until the process ends.
const KeyPair& key_pair(const std::string& kind, const std::string& dir = "")
{
    static testutil::ScopedTempDir shared;
    static std::map<std::string, KeyPair> made;
    const std::string where = dir.empty() ? shared.path() : dir;
    // Folder and kind together form the map key, so the same kind in two folders gives two
    // separate pairs.
    auto it = made.find(where + kind);
    if (it != made.end())
        return it->second;
    KeyPair k{where + "/" + kind + "_priv.pem", where + "/" + kind + "_pub.pem"};
    std::string cmd;
    // A kind other than rsa, rsa4096 and ec ends in the SM2 branch, so a misspelt kind gives an
    // SM2 key and no error.
    if (kind == "rsa" || kind == "rsa4096")
        cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
              std::string(kind == "rsa" ? "2048" : "4096") + " -out " + k.priv;
    else
        cmd = "openssl ecparam -name " + std::string(kind == "ec" ? "secp256k1" : "SM2") +
              " -genkey -noout -out " + k.priv;
    // The public file is derived from the private one, and only if that was generated, so the two
    // belong together.
    cmd += " 2>/dev/null && openssl pkey -in " + k.priv + " -pubout -out " + k.pub;
    // ASSERT_ macros need a function returning void; here a failure is recorded with the command
    // line and the paths are still returned.
    EXPECT_EQ(testutil::sh(cmd).status, 0) << cmd;
    return made.emplace(where + kind, k).first->second;
}

// Gives an empty Pkey when the file cannot be opened or holds no PEM public key; the caller owns
// the result.
Pkey read_pub(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    EVP_PKEY* k = f ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    return Pkey(k);
}

Bn bn_param(EVP_PKEY* key, const char* name)
{
    // Must start as null: OpenSSL then allocates the number itself, and Bn takes ownership of it.
    // If the parameter is missing, b stays null and the result is empty.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, name, &b);
    return Bn(b);
}


// Covers the empty buffer, even lengths, and odd lengths, where the middle byte stays in place.
TEST(Primitives, MemoryReverse)
{
    const struct {
        Bytes in, out;
    } cases[] = {{{}, {}}, {{1}, {1}}, {{1, 2}, {2, 1}}, {{1, 2, 3, 4}, {4, 3, 2, 1}},
                 {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}}};
    // Taken by value because memory_reverse works in place and the table is const.
    for (auto c : cases) {
        memory_reverse(c.in.data(), static_cast<uint32_t>(c.in.size()));
        EXPECT_EQ(c.in, c.out);
    }
}

// The last argument of do_sha_256 picks the form: true hashes the bytes as they are, false hashes
// them with each 4-byte group reversed. The call also leaves that choice in g_littleEndian, which
// is checked after both forms.
TEST(Primitives, Sha256BothForms)
{
    uint8_t d[32];
    const Bytes abc = {'a', 'b', 'c'};
    ASSERT_TRUE(do_sha_256(d, abc.data(), 3, true));
    EXPECT_EQ(Bytes(d, d + 32), digest(EVP_sha256(), abc));
    EXPECT_TRUE(g_littleEndian);
    ASSERT_TRUE(do_sha_256(d, abc.data(), 3, false));
    // Three bytes make a single short group, so abc is hashed as cba.
    EXPECT_EQ(Bytes(d, d + 32), digest(EVP_sha256(), {'c', 'b', 'a'}));
    EXPECT_FALSE(g_littleEndian);

    // The word-swapped form is SHA-256 of the reversed 4-byte groups, for
    // every tail length and across the 256 KiB pieces.
    for (size_t len : {1u, 2u, 3u, 4u, 5u, 63u, 64u, 65u, 262144u, 262147u, 600001u}) {
        SCOPED_TRACE(len);
        Bytes msg = pattern(len, 3), swapped = msg;
        // Builds the expected input group by group. With len 5 the bytes 0 1 2 3 4 become 3 2 1 0
        // 4; the min() keeps the last short group inside the buffer.
        for (size_t i = 0; i < len; i += 4)
            std::reverse(swapped.begin() + static_cast<long>(i),
                         swapped.begin() + static_cast<long>(std::min(len, i + 4)));
        ASSERT_TRUE(sha256big(d, msg.data(), msg.size()));
        EXPECT_EQ(Bytes(d, d + 32), digest(EVP_sha256(), swapped));
        ASSERT_TRUE(do_sha_256(d, msg.data(), static_cast<uint32_t>(len), true));
        EXPECT_EQ(Bytes(d, d + 32), digest(EVP_sha256(), msg));
    }

    // Only the first byte is 9, the rest are zero. Finding 9 and 0 after the three refused calls
    // shows that no digest was written over them.
    uint8_t untouched[32] = {9};
    // Length zero is refused, although SHA-256 of an empty message is defined, and so is a null
    // input or output.
    EXPECT_FALSE(do_sha_256(untouched, abc.data(), 0, true));
    EXPECT_FALSE(do_sha_256(untouched, nullptr, 3, true));
    EXPECT_FALSE(do_sha_256(nullptr, abc.data(), 3, false));
    EXPECT_EQ(untouched[0], 9);
    EXPECT_EQ(untouched[1], 0);
}

TEST(Primitives, Sm3)
{
    uint8_t d[32];
    const Bytes abc = {'a', 'b', 'c'};
    ASSERT_TRUE(do_sm3(d, abc.data(), 3));
    EXPECT_EQ(Bytes(d, d + 32), digest(EVP_sm3(), abc));
    // First and last byte of the published SM3 digest of abc. They tie the result to the standard
    // itself and not only to OpenSSL's answer.
    EXPECT_EQ(d[0], 0x66);
    EXPECT_EQ(d[31], 0xe0);
    Bytes big = pattern(300000, 1);
    ASSERT_TRUE(do_sm3(d, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(Bytes(d, d + 32), digest(EVP_sm3(), big));
    // As with do_sha_256, an empty message is refused and not hashed.
    EXPECT_FALSE(do_sm3(d, abc.data(), 0));
}

TEST(Primitives, CounterMode)
{
    // AES-128 of the zero block (FIPS-197 known answer).
    uint8_t zero[16] = {}, out[32];
    // The return value is the number of bytes processed, so a full block gives 16.
    ASSERT_EQ(do_ctr_encrypt(zero, 16, zero, zero, out, true), 16);
    const Bytes expect = {0x66, 0xe9, 0x4b, 0xd4, 0xef, 0x8a, 0x2c, 0x3b,
                          0x88, 0x4c, 0xfa, 0x59, 0xca, 0x34, 0x2b, 0x2e};
    EXPECT_EQ(Bytes(out, out + 16), expect);

    // The counter runs over the whole block: from ...00ffffffffffffffff the
    // next block is ...0100000000000000000.
    for (bool aes : {true, false}) {
        SCOPED_TRACE(aes);
        const Bytes key = pattern(16, 5);
        uint8_t iv[16] = {}, next[16] = {};
        // Bytes 8 to 15 are all FF, so adding one carries into byte 7, which is what next holds. A
        // counter of only 64 bits would wrap to zero and leave byte 7 at 0, and the second block
        // would differ.
        std::fill(iv + 8, iv + 16, 0xFF);
        next[7] = 1;
        // With zero input the output is the bare keystream, so each output block depends only on
        // the key and its counter value.
        uint8_t in[32] = {};
        // One 32-byte call has to equal two single-block calls, the first started at iv and the
        // second at next.
        ASSERT_EQ(do_ctr_encrypt(in, 32, key.data(), iv, out, aes), 32);
        uint8_t first[16], second[16];
        ASSERT_EQ(do_ctr_encrypt(in, 16, key.data(), next, second, aes), 16);
        // iv is used again here and for decrypting, so the check also relies on the earlier call
        // leaving the caller's counter block unchanged.
        ASSERT_EQ(do_ctr_encrypt(in, 16, key.data(), iv, first, aes), 16);
        EXPECT_EQ(Bytes(out, out + 16), Bytes(first, first + 16));
        EXPECT_EQ(Bytes(out + 16, out + 32), Bytes(second, second + 16));
        uint8_t back[32];
        ASSERT_EQ(do_ctr_decrypt(out, 32, key.data(), iv, back, aes), 32);
        EXPECT_EQ(Bytes(back, back + 32), Bytes(32, 0));
        // A zero length is no error: it returns 0 bytes processed.
        EXPECT_EQ(do_ctr_encrypt(in, 0, key.data(), iv, out, aes), 0);
    }
}

// Recomputes both values with plain BIGNUM arithmetic. compute_np has to give 2^k / n rounded
// down, and compute_c 2^4100 mod n, each as little-endian bytes without leading zeros in the
// number.
TEST(Primitives, BootRomFactors)
{
    BN_CTX* ctx = BN_CTX_new();
    for (int bits : {1024, 2048, 4096}) {
        SCOPED_TRACE(bits);
        Bn n(BN_new()), two(BN_new()), k(BN_new()), p(BN_new()), q(BN_new());
        // The top bit is forced so that n has exactly the wanted size, which the length check
        // below depends on. The low bit makes n odd, as an RSA modulus is.
        ASSERT_TRUE(BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
        BN_set_word(two.get(), 2);
        // The exponent is 132 above the key size for 2048 and 4096 bits. 1024-bit keys share 2180,
        // so their quotient is much longer: 1157 bits, or 145 bytes.
        BN_set_word(k.get(), bits <= 2048 ? 2180 : 4228);
        BN_exp(p.get(), two.get(), k.get(), ctx);
        BN_div(q.get(), nullptr, p.get(), n.get(), ctx);
        Bytes want(static_cast<size_t>(BN_num_bytes(q.get())));
        BN_bn2bin(q.get(), want.data());
        // BN_bn2bin writes the most significant byte first, while the functions under test write
        // the least significant first.
        std::reverse(want.begin(), want.end());

        uint8_t buf[600] = {};
        // len is the capacity on the way in and the number of bytes written on the way out.
        uint16_t len = sizeof buf;
        ASSERT_TRUE(compute_np(n.get(), buf, len));
        EXPECT_EQ(Bytes(buf, buf + len), want);
        if (bits >= 2048) {
            // n lies between 2^2047 and 2^2048, so 2^2180 / n lies between 2^132 and 2^133. That
            // is 133 bits, rounded up to 17 bytes; 4096 bits with 4228 works out the same.
            EXPECT_EQ(len, 17);  // 133 bits
        }

        // Unlike the exponent for np, this one is the same for all three key sizes.
        BN_set_word(k.get(), 4100);
        BN_mod_exp(q.get(), two.get(), k.get(), n.get(), ctx);
        want.assign(static_cast<size_t>(BN_num_bytes(q.get())), 0);
        BN_bn2bin(q.get(), want.data());
        std::reverse(want.begin(), want.end());
        // Has to be reset: compute_np left its result size here, and compute_c would take that as
        // the capacity.
        len = sizeof buf;
        ASSERT_TRUE(compute_c(n.get(), buf, len));
        EXPECT_EQ(Bytes(buf, buf + len), want);

        // The same through the big-endian byte form.
        Bytes n_be(static_cast<size_t>(BN_num_bytes(n.get())));
        BN_bn2bin(n.get(), n_be.data());
        len = sizeof buf;
        ASSERT_TRUE(compute_c(n_be, buf, len));
        EXPECT_EQ(Bytes(buf, buf + len), want);

        // One byte less than the 17 that np needs.
        uint16_t small = 16;
        if (bits >= 2048) {
            EXPECT_EQ(output_of([&] { EXPECT_FALSE(compute_np(n.get(), buf, small)); }),
                      "np buffer is not enough to save\n");
        }
        // One byte less than this particular result; c is a remainder, so its size can vary with
        // n.
        small = static_cast<uint16_t>(want.size() - 1);
        EXPECT_EQ(output_of([&] { EXPECT_FALSE(compute_c(n.get(), buf, small)); }),
                  "c buffer is not enough to save\n");
    }
    BN_CTX_free(ctx);
}

// Signs through pss_sign with a named key file and lets OpenSSL verify. The digest length alone
// selects the hash: 32 bytes mean SHA-256, 20 bytes SHA-1.
TEST(Primitives, PssWithKeyFile)
{
    const KeyPair& k = key_pair("rsa");
    Pkey pub = read_pub(k.pub);
    for (size_t len : {32u, 20u}) {
        SCOPED_TRACE(len);
        Bytes hash = pattern(len, 9);
        uint8_t sig[512];
        // Capacity going in; afterwards the size of the signature, 256 bytes for a 2048-bit key.
        uint16_t sig_len = sizeof sig;
        ASSERT_TRUE(pss_sign(sig, sig_len, hash.data(), static_cast<uint16_t>(len), k.priv));
        EXPECT_EQ(sig_len, 256);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
        const EVP_MD* md = len == 32 ? EVP_sha256() : EVP_sha1();
        EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
        // Comes before the salt length, because OpenSSL accepts that setting only once the padding
        // is PSS.
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
        // An explicit length makes OpenSSL insist on exactly this salt size, so pss_sign has to
        // use a salt as long as the digest.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(len));
        EVP_PKEY_CTX_set_signature_md(ctx, md);
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
        // EVP_PKEY_verify takes the finished digest and does not hash it again.
        EXPECT_EQ(EVP_PKEY_verify(ctx, sig, sig_len, hash.data(), len), 1);
        EVP_PKEY_CTX_free(ctx);
    }
    // Each row spoils one thing: a 48-byte digest, a buffer one byte short of 256, a path that
    // does not exist, and a file that opens but holds only the public key.
    const struct {
        uint16_t hash_len;
        uint16_t capacity;
        std::string key;
        std::string out;
    } failures[] = {
        {48, 512, k.priv, "invalid sign message digest\n"},
        {32, 255, k.priv, "buffer size is not enough to save sign data\n"},
        {32, 512, "/no/such/key", "failed to open private key, file = /no/such/key\n"},
        {32, 512, k.pub, "failed to load private key, file = " + k.pub + "\n"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.out);
        Bytes hash = pattern(c.hash_len, 1);
        uint8_t sig[512];
        uint16_t sig_len = c.capacity;
        EXPECT_EQ(output_of([&] { EXPECT_FALSE(pss_sign(sig, sig_len, hash.data(), c.hash_len, c.key)); }),
                  c.out);
        // A failed call must leave the caller's length as it was and not set it to zero or to the
        // needed size.
        EXPECT_EQ(sig_len, c.capacity);
    }
}

TEST(Primitives, EcAndSm2WithKeyFile)
{
    const KeyPair& ec = key_pair("ec");
    const KeyPair& sm2 = key_pair("sm2");
    Bytes hash = pattern(32, 4);
    uint8_t sig[72];
    // The result is only 64 bytes, r and s of 32 bytes each, yet a capacity of 64 is refused and
    // 72 accepted. 72 is the largest DER form of such a signature: 2 bytes of header plus two
    // integers of up to 35.
    uint16_t len = 64;
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(ec_sign(sig, len, hash.data(), 32, ec.priv)); }),
              "buffer size is not enough to save sign data\n");
    len = 72;
    ASSERT_TRUE(ec_sign(sig, len, hash.data(), 32, ec.priv));
    EXPECT_EQ(len, 64);
    // OpenSSL checks EC and SM2 signatures in DER form, so the 64 raw bytes are converted first.
    Bytes der = coretest::rs_to_der(sig);
    Pkey pub = read_pub(ec.pub);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx, der.data(), der.size(), hash.data(), 32), 1);
    EVP_PKEY_CTX_free(ctx);

    // SM2 signs the message itself, with SM3 and the default user id.
    Bytes msg = pattern(1536, 8);
    len = 64;
    EXPECT_FALSE(sm2_sign(sig, len, msg.data(), static_cast<uint32_t>(msg.size()), sm2.priv));
    len = 72;
    ASSERT_TRUE(sm2_sign(sig, len, msg.data(), static_cast<uint32_t>(msg.size()), sm2.priv));
    EXPECT_EQ(len, 64);
    der = coretest::rs_to_der(sig);
    Pkey spub = read_pub(sm2.pub);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(spub.get(), nullptr);
    // The id goes into the hash ahead of the message, so it has to be set before
    // EVP_DigestVerifyInit. 16 is its length in bytes.
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    // Attaching pctx does not hand it over: the test still owns it and frees it itself, after the
    // digest context that uses it.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, spub.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
}

// The primitives that take the selected pair run in a copy of the test binary
// whose setting.ini names the keys.
void select_keys(const std::string& dir)
{
    // With a folder given, the pairs land beside the copied binary, where select_here looks for
    // them under names such as rsa_priv.pem.
    key_pair("rsa", dir);
    key_pair("rsa4096", dir);
    key_pair("ec", dir);
    key_pair("sm2", dir);
    testutil::write_file(dir + "/setting.ini", coretest::settings_text());
}

// Points setting.ini at one of the pairs made by select_keys, so it works only inside the copy.
// Both RSA kinds leave sign_algo empty; only ec and sm2 are written there.
void select_here(const std::string& kind)
{
    const std::string dir = get_program_dir();
    // sign_algo names the type of the selected keys.
    const std::string algo = kind == "ec" || kind == "sm2" ? kind : "";
    testutil::write_file(get_setting_path(),
                         coretest::settings_text({"select_private_key=" + dir + "/" + kind + "_priv.pem",
                                                  "select_public_key=" + dir + "/" + kind + "_pub.pem",
                                                  "sign_algo=" + algo}));
    // Settings already loaded would otherwise stay in use, and the next call would still sign with
    // the previous key.
    reload_settings();
}

TEST(Primitives, SelectedKeyOperations)
{
    CORE_RUN_IN_COPY(select_keys);
    select_here("rsa");

    // A digest whose raw signature starts with a zero byte: the signature
    // still has 256 bytes and verifies; without the zero byte it is refused.
    uint8_t sig[512];
    Bytes value;
    // Roughly one signature in 256 or better starts with a zero byte, so 4000 attempts fail with a
    // chance below one in a million. The attempt number goes into the first two digest bytes:
    // attempt 300 gives 1 and 44.
    for (unsigned tries = 0;; ++tries) {
        ASSERT_LT(tries, 4000u) << "no signature with a leading zero byte";
        value = pattern(32, 7);
        value[0] = static_cast<uint8_t>(tries >> 8);
        value[1] = static_cast<uint8_t>(tries);
        // Despite its name, rsa_encrypt is the signing step here: it uses the selected private
        // key, and rsa_verify accepts its output.
        ASSERT_TRUE(rsa_encrypt(sig, 256, value.data(), 32));
        if (sig[0] == 0)
            break;
    }
    EXPECT_TRUE(rsa_verify(sig, 256, value.data(), 32));
    EXPECT_FALSE(rsa_verify(sig + 1, 255, value.data(), 32));

    // A 32-byte digest with a leading zero byte signs and verifies.
    Bytes hash = pattern(32, 2);
    hash[0] = 0;
    ASSERT_TRUE(rsa_encrypt(sig, 256, hash.data(), 32));
    EXPECT_TRUE(rsa_verify(sig, 256, hash.data(), 32));
    // The changed digest stays in use from here on; the PSS calls below sign and verify this new
    // value.
    hash[31] ^= 1;
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(rsa_verify(sig, 256, hash.data(), 32)); }), "hash is not same\n");

    // PSS through the selected key.
    uint16_t len = sizeof sig;
    ASSERT_TRUE(pss_sign(sig, len, hash.data(), 32));
    EXPECT_TRUE(pss_verify(sig, len, hash.data(), 32));
    sig[10] ^= 1;
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(pss_verify(sig, len, hash.data(), 32)); }), "failed to verify\n");
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(pss_verify(sig, len, hash.data(), 48)); }),
              "invalid verify message digest\n");

    // A 4096-bit key needs 512 bytes.
    select_here("rsa4096");
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(rsa_encrypt(sig, 256, hash.data(), 32)); }),
              "buffer is not enough to save sign data,required size of buffer=512\n");
    ASSERT_TRUE(rsa_encrypt(sig, 512, hash.data(), 32));
    EXPECT_TRUE(rsa_verify(sig, 512, hash.data(), 32));
    // The first half of a 512-byte signature: the length has to match the selected key, not merely
    // be a common RSA size.
    EXPECT_FALSE(rsa_verify(sig, 256, hash.data(), 32));

    // Raw RSA needs an RSA key.
    select_here("ec");
    EXPECT_FALSE(rsa_encrypt(sig, 512, hash.data(), 32));
    len = 72;
    ASSERT_TRUE(ec_sign(sig, len, hash.data(), 32));
    EXPECT_TRUE(ec_verify(sig, 64, hash.data(), 32));
    hash[0] ^= 1;
    // Only the fixed part of the line is compared; what follows err= is left open.
    EXPECT_NE(output_of([&] { EXPECT_FALSE(ec_verify(sig, 64, hash.data(), 32)); })
                  .find("Failed to final evp_pkey_verify,err="),
              std::string::npos);

    select_here("sm2");
    Bytes msg = pattern(100, 1);
    len = 72;
    ASSERT_TRUE(sm2_sign(sig, len, msg.data(), 100));
    EXPECT_TRUE(sm2_verify(sig, 64, msg.data(), 100));
    msg[5] ^= 1;
    EXPECT_FALSE(sm2_verify(sig, 64, msg.data(), 100));

    // Key files that are missing.
    testutil::write_file(get_setting_path(), coretest::settings_text({"select_private_key=/no/key"}));
    reload_settings();
    EXPECT_EQ(output_of([&] { EXPECT_EQ(get_private_key(), nullptr); }),
              "failed to open private key, file = /no/key\n");
    EXPECT_EQ(output_of([&] { EXPECT_EQ(get_public_key(), nullptr); }),
              "failed to open public key, file = \n");
}

// Values anybody can make from the public key alone are refused by the raw
// check, and so are other encodings of a real signature.
TEST(Primitives, RawRsaForgeries)
{
    CORE_RUN_IN_COPY(select_keys);
    select_here("rsa");
    Pkey pub = read_pub(get_program_dir() + "/rsa_pub.pem");
    Bn n = bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_N), e = bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E);
    BN_CTX* ctx = BN_CTX_new();
    auto be = [](const BIGNUM* v, int len) {
        Bytes out(static_cast<size_t>(len));
        EXPECT_EQ(BN_bn2binpad(v, out.data(), len), len);
        return out;
    };
    auto number = [](unsigned v) {
        Bn b(BN_new());
        BN_set_word(b.get(), v);
        return b;
    };
    // Public operation of a value, as a forger computes the "digest" for it.
    auto public_op = [&](const BIGNUM* v, int len) {
        Bn r(BN_new());
        BN_mod_exp(r.get(), v, e.get(), n.get(), ctx);
        return be(r.get(), len);
    };

    const Bytes hash = pattern(32, 9);
    uint8_t real[256];
    ASSERT_TRUE(rsa_encrypt(real, 256, hash.data(), 32));
    ASSERT_TRUE(rsa_verify(real, 256, hash.data(), 32));
    Bn s(BN_bin2bn(real, 256, nullptr)), s_plus_n(BN_new()), n_minus_1(BN_dup(n.get()));
    BN_add(s_plus_n.get(), s.get(), n.get());
    BN_sub_word(n_minus_1.get(), 1);
    Bytes one32(32, 0);
    one32[31] = 1;
    Bytes padded(256, 0);
    padded.insert(padded.end(), real, real + 256);

    struct Case {
        const char* what;
        Bytes sig, digest;
        const char* line;
    } cases[] = {
        {"zero", be(number(0).get(), 256), Bytes(32, 0), "raw rsa signature is out of range\n"},
        {"one", be(number(1).get(), 256), one32, "raw rsa signature is out of range\n"},
        {"n", be(n.get(), 256), Bytes(32, 0), "raw rsa signature is out of range\n"},
        {"n - 1 over its own value", be(n_minus_1.get(), 256), public_op(n_minus_1.get(), 256),
         "raw rsa digest is 256 bytes, not 20 or 32\n"},
        {"s + n in 512 bytes", be(s_plus_n.get(), 512), hash, "raw rsa signature is 512 bytes, the key needs 256\n"},
        {"s zero-padded to 512 bytes", padded, hash, "raw rsa signature is 512 bytes, the key needs 256\n"},
        {"any value, chosen 256-byte digest", be(number(12345).get(), 256),
         public_op(number(12345).get(), 256), "raw rsa digest is 256 bytes, not 20 or 32\n"},
        {"real signature, 31-byte digest", Bytes(real, real + 256), Bytes(hash.begin() + 1, hash.end()),
         "raw rsa digest is 31 bytes, not 20 or 32\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(output_of([&] {
                      EXPECT_FALSE(rsa_verify(c.sig.data(), static_cast<uint16_t>(c.sig.size()), c.digest.data(),
                                              static_cast<uint16_t>(c.digest.size())));
                  }),
                  c.line);
    }
    // s + n fits in 256 bytes for about half of all keys and signatures; it
    // is then refused as not below n.
    if (BN_num_bytes(s_plus_n.get()) <= 256) {
        Bytes v = be(s_plus_n.get(), 256);
        EXPECT_EQ(output_of([&] { EXPECT_FALSE(rsa_verify(v.data(), 256, hash.data(), 32)); }),
                  "raw rsa signature is out of range\n");
    }
    // A 20-byte digest signs and verifies; its signature does not also pass
    // for the 32-byte digest of the same value (12 zero bytes in front), nor
    // does a signature made over that 32-byte form.
    Bytes h20 = pattern(20, 4);
    ASSERT_TRUE(rsa_encrypt(real, 256, h20.data(), 20));
    EXPECT_TRUE(rsa_verify(real, 256, h20.data(), 20));
    Bytes as32(12, 0);
    as32.insert(as32.end(), h20.begin(), h20.end());
    const char* line = "raw rsa digest of 32 bytes starts with 12 zero bytes, the form of a 20-byte one\n";
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(rsa_verify(real, 256, as32.data(), 32)); }), line);
    ASSERT_TRUE(rsa_encrypt(real, 256, as32.data(), 32));
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(rsa_verify(real, 256, as32.data(), 32)); }), line);
    // Eleven zero bytes are a 32-byte digest like any other.
    as32[11] = 1;
    ASSERT_TRUE(rsa_encrypt(real, 256, as32.data(), 32));
    EXPECT_TRUE(rsa_verify(real, 256, as32.data(), 32));
    BN_CTX_free(ctx);
}

TEST(Primitives, KeyIdShownWithoutPin)
{
    // The masked value runs up to the next ;, & or ?, so of 12;34 only the 12 is hidden. The
    // attribute name matches in any case and keeps its spelling, every occurrence is masked, the
    // pkcs11: prefix is not needed, and text without a PIN comes back unchanged.
    const struct {
        const char* id;
        const char* shown;
    } cases[] = {
        {"pkcs11:token=t;object=k;pin-value=1234", "pkcs11:token=t;object=k;pin-value=***"},
        {"pkcs11:pin-value=12;34;object=k", "pkcs11:pin-value=***;34;object=k"},
        {"pkcs11:token=t?pin-value=1&module-name=m", "pkcs11:token=t?pin-value=***&module-name=m"},
        {"pkcs11:token=t", "pkcs11:token=t"},
        {"/keys/private_key.pem", "/keys/private_key.pem"},
        {"a;pin-value=1;pin-value=2", "a;pin-value=***;pin-value=***"},
        {"pkcs11:token=t;PIN-VALUE=1234", "pkcs11:token=t;PIN-VALUE=***"},
        {"pkcs11:Pin-Value=12?module-name=m", "pkcs11:Pin-Value=***?module-name=m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show_key_id(c.id), c.shown);
}

TEST(Primitives, KeyIdPinSplitOff)
{
    // The PIN is percent-decoded, so 12%3B4 gives 12;4, while the incomplete %4 stays as it is. Of
    // two PINs the first is returned and both are removed. The name counts only at the start of an
    // attribute, so object=xpin-value=1 stays, and an id without pkcs11: is left whole. The
    // separators are closed up around the gap.
    const struct {
        const char* id;
        const char* uri;
        const char* pin;
    } cases[] = {
        {"pkcs11:token=t;object=k;pin-value=1234", "pkcs11:token=t;object=k", "1234"},
        {"pkcs11:pin-value=1234;token=t", "pkcs11:token=t", "1234"},
        {"pkcs11:pin-value=1234", "pkcs11:", "1234"},
        {"pkcs11:token=t;pin-value=12%3B4;object=k", "pkcs11:token=t;object=k", "12;4"},
        {"pkcs11:token=t?pin-value=1", "pkcs11:token=t", "1"},
        {"pkcs11:token=t?pin-value=1&module-name=m", "pkcs11:token=t?module-name=m", "1"},
        {"pkcs11:token=t?module-name=m&pin-value=1", "pkcs11:token=t?module-name=m", "1"},
        {"pkcs11:token=t;pin-value=1;pin-value=2", "pkcs11:token=t", "1"},
        {"pkcs11:object=xpin-value=1;pin-value=2", "pkcs11:object=xpin-value=1", "2"},
        {"pkcs11:token=t", "pkcs11:token=t", ""},
        {"pin-value=1", "pin-value=1", ""},
        {"pkcs11:pin-value=%4", "pkcs11:", "%4"},
        {"pkcs11:token=t;pin-value=1?module-name=m", "pkcs11:token=t?module-name=m", "1"},
        {"pkcs11:pin-value=1?module-name=m", "pkcs11:?module-name=m", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Starts non-empty to show that the PIN is overwritten in every case, with an empty string
        // when the id has none.
        std::string pin = "stale";
        EXPECT_EQ(key_id_without_pin(c.id, pin), c.uri);
        EXPECT_EQ(pin, c.pin);
    }
}

}  // namespace
