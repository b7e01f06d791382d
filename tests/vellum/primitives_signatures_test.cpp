// vellum's signing primitives checked outside vellum: a few thousand raw RSA,
// RSA-PSS, ECDSA and SM2 signatures over random digests, each verified with
// OpenSSL's own calls, and a sample of each with the openssl command line.
#include <openssl/rand.h>

#include "common/os/linux/platform.h"
#include "vellum/vellum_env.h"
#include "signing/keys.h"
#include "signing/primitives.h"
#include "signing/settings.h"
#include "vellum/sign_env.h"

namespace {

using signtest::Bytes;
using testutil::sh;
using testutil::write_file;

// Selects the pair of kind (and the sign_algo it signs with) for the
// primitives of this process.
signtest::Pkey select_pair(const std::string& kind)
{
    const signtest::KeyFiles& k = signtest::key_files(kind);
    const std::string algo = kind == "ec" || kind == "sm2" ? kind : "";
    write_file(get_setting_path(), coretest::settings_text({"select_private_key=" + k.priv,
                                                            "select_public_key=" + k.pub,
                                                            "sign_algo=" + algo}));
    reload_settings();
    return signtest::load_pub(k.pub);
}

Bytes random_bytes(size_t n)
{
    Bytes b(n);
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    return b;
}

// One signature kept for the command-line check.
struct STRUCT_SAMPLE {
    Bytes input;  // digest, or the message for SM2
    Bytes sig;    // as vellum wrote it
};

// Signs at least min_count random 32-byte inputs with sign, checks each with
// check, and goes on (up to max_count) until min_zero signatures started
// with a zero byte in one of their numbers (zero_at: offsets of those
// numbers in the signature). Returns a sample: the first signatures and
// those with zero bytes.
template <class Sign, class Check>
std::vector<STRUCT_SAMPLE> sign_many(size_t min_count, size_t max_count, size_t min_zero,
                                     const std::vector<size_t>& zero_at, Sign sign, Check check)
{
    std::vector<STRUCT_SAMPLE> sample;
    size_t zeros = 0, count = 0;
    for (; count < max_count && (count < min_count || zeros < min_zero); ++count) {
        Bytes input = random_bytes(32);
        if (count % 16 == 1)  // digests with leading zero bytes too
            input[0] = input[1] = 0;
        Bytes sig;
        if (!sign(input, sig)) {
            ADD_FAILURE() << "signing failed at " << count;
            break;
        }
        if (!check(input, sig)) {
            ADD_FAILURE() << "signature " << count << " does not verify";
            break;
        }
        bool zero = false;
        for (size_t at : zero_at)
            zero = zero || sig[at] == 0;
        zeros += zero;
        if (sample.size() < 3 || (zero && zeros <= 3))
            sample.push_back({input, sig});
    }
    EXPECT_GE(zeros, min_zero) << "after " << count << " signatures";
    return sample;
}

Bytes padded(const Bytes& digest, size_t len)
{
    Bytes v(len - digest.size(), 0);
    v.insert(v.end(), digest.begin(), digest.end());
    return v;
}

TEST(PrimitiveSignatures, VerifiedOutsideVellum)
{
    CORE_RUN_IN_COPY([](const std::string&) {});
    const std::string dir = get_program_dir();
    // The command line check of one sample: in.bin holds the input, sig.bin
    // the signature in the form the command takes, want.bin what it must
    // give back (raw RSA).
    auto cli = [&](const std::string& command, const Bytes& input, const Bytes& sig, const Bytes& want = {}) {
        write_file(dir + "/in.bin", input);
        write_file(dir + "/sig.bin", sig);
        write_file(dir + "/want.bin", want);
        auto r = sh(command, dir);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
    };

    // Raw RSA: s = m^d mod n of the 32-byte digest, written over the whole
    // 256 bytes of the modulus with its leading zero bytes.
    {
        signtest::Pkey pub = select_pair("rsa");
        const std::string key = signtest::key_files("rsa").pub;
        auto sample = sign_many(
            300, 4000, 1, {0},
            [](const Bytes& d, Bytes& sig) {
                sig.assign(256, 0xEE);
                return rsa_encrypt(sig.data(), 256, d.data(), 32);
            },
            [&](const Bytes& d, const Bytes& sig) { return signtest::raw_rsa_ok(pub.get(), sig, padded(d, 256)); });
        for (const auto& s : sample)
            cli("openssl pkeyutl -verifyrecover -pubin -inkey " + key +
                    " -pkeyopt rsa_padding_mode:none -in sig.bin -out rec.bin && cmp rec.bin want.bin",
                s.input, s.sig, padded(s.input, 256));
    }

    // RSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt (the command
    // line check insists on that salt length).
    {
        signtest::Pkey pub = select_pair("rsa");
        const std::string key = signtest::key_files("rsa").pub;
        auto sample = sign_many(
            400, 400, 0, {},
            [](const Bytes& d, Bytes& sig) {
                sig.assign(512, 0);
                uint16_t len = 512;
                bool ok = pss_sign(sig.data(), len, d.data(), 32);
                sig.resize(len);
                return ok && len == 256;
            },
            [&](const Bytes& d, const Bytes& sig) { return signtest::pss_ok(pub.get(), sig, d); });
        for (const auto& s : sample)
            cli("openssl pkeyutl -verify -pubin -inkey " + key +
                    " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256"
                    " -pkeyopt rsa_mgf1_md:sha256 -in in.bin -sigfile sig.bin",
                s.input, s.sig);
    }

    // ECDSA over the digest and SM2 (SM3 and the default user id) over the
    // message: 64 bytes r || s, each number left-padded with zeros to 32
    // bytes, which random signatures need about once in 128.
    const struct {
        const char* kind;
        bool (*sign)(uint8_t*, uint16_t&, const uint8_t*, uint32_t);
        std::string options;
    } curves[] = {
        {"ec",
         [](uint8_t* sig, uint16_t& len, const uint8_t* d, uint32_t n) {
             return ec_sign(sig, len, d, static_cast<uint16_t>(n));
         },
         ""},
        {"sm2",
         [](uint8_t* sig, uint16_t& len, const uint8_t* m, uint32_t n) { return sm2_sign(sig, len, m, n); },
         " -rawin -digest sm3 -pkeyopt distid:1234567812345678"},
    };
    for (const auto& c : curves) {
        SCOPED_TRACE(c.kind);
        signtest::Pkey pub = select_pair(c.kind);
        const bool sm2 = std::string(c.kind) == "sm2";
        auto sample = sign_many(
            800, 8000, 3, {0, 32},
            [&](const Bytes& d, Bytes& sig) {
                sig.assign(72, 0xEE);
                uint16_t len = 72;
                bool ok = c.sign(sig.data(), len, d.data(), 32);
                sig.resize(len);
                return ok && len == 64;
            },
            [&](const Bytes& d, const Bytes& sig) {
                return sm2 ? signtest::sm2_ok(pub.get(), sig, d.data(), d.size())
                           : signtest::ecdsa_ok(pub.get(), sig, d);
            });
        for (const auto& s : sample)
            cli("openssl pkeyutl -verify -pubin -inkey " + signtest::key_files(c.kind).pub + c.options +
                    " -in in.bin -sigfile sig.bin",
                s.input, signtest::rs_to_der(s.sig));
    }
}

}  // namespace
