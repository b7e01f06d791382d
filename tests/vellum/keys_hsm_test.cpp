// HSM mode with a SoftHSM2 token holding an RSA-2048 key, reached through
// OpenSSL's PKCS#11 engine as configured by openssl.cnf beside vellum.
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "common/os/linux/platform.h"
#include "vellum/vellum_env.h"
#include "signing/hsm_retry.h"
#include "signing/keys.h"
#include "signing/primitives.h"
#include "signing/settings.h"

namespace {

using coretest::ini_value;
using coretest::lines;
using testutil::RunResult;
using testutil::sh;

// The tests search program output for this text to prove that the PIN stays hidden, so it must be
// something that would not turn up there by chance.
const char* const kPin = "731905";
// The token and object names are the labels that make_token gives to softhsm2-util and
// pkcs11-tool; change them together.
const std::string kKeyId = "pkcs11:token=core;object=sig";
// Built from kKeyId during static initialisation, so it has to stay below it in this file.
const std::string kKeyIdWithPin = kKeyId + ";pin-value=" + kPin;

std::string first_found(const std::vector<std::string>& candidates)
{
    for (const auto& c : candidates)
        if (coretest::fs::exists(c))
            return c;
    return "";
}

// With no match the output is empty and so is the result, which SetUp takes as a reason to skip.
std::string engine_path()
{
    auto r = sh("find /usr/lib /usr/local/lib -name pkcs11.so -path '*engines*' 2>/dev/null | head -n 1");
    std::string p = r.out.substr(0, r.out.find('\n'));
    return p;
}

// A token directory, openssl.cnf and setting.ini in dir; the environment the
// programs need is returned.
std::vector<std::string> make_token(const std::string& dir, const std::string& engine_id = "pkcs11")
{
    const std::string module = first_found({"/usr/lib/softhsm/libsofthsm2.so",
                                            "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"});
    coretest::fs::create_directory(dir + "/tokens");
    testutil::write_file(dir + "/softhsm2.conf", "directories.tokendir = " + dir +
                                                     "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
    const std::string env = "SOFTHSM2_CONF=" + dir + "/softhsm2.conf";
    // Under the leak checker: the PKCS#11 engine keeps some of its own
    // allocations to the end (methods made at clean-up, objects of its key
    // lookups); these are not vellum's.
    testutil::write_file(dir + "/lsan.supp",
                         std::string("leak:EVP_PKEY_meth_new\nleak:EC_KEY_METHOD_new\nleak:RSA_meth_dup\n"
                                     "leak:ENGINE_remove\nleak:ENGINE_ctrl_cmd_string\n"
                                     "leak:ENGINE_load_private_key\nleak:ENGINE_load_public_key\n"));
    auto r = sh(env + " softhsm2-util --init-token --free --label core --pin " + kPin +
                " --so-pin 11223344 >/dev/null && " + env + " pkcs11-tool --module " + module +
                " --token-label core --login --pin " + kPin +
                " --keypairgen --key-type rsa:2048 --label sig --id 01 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    testutil::write_file(dir + "/openssl.cnf",
                         "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                         "[engine_section]\npkcs11 = pkcs11_section\n[pkcs11_section]\n"
                         "engine_id = pkcs11\ndynamic_path = " + engine_path() +
                             "\nMODULE_PATH = " + module + "\ninit = 0\n");
    testutil::write_file(dir + "/setting.ini",
                         coretest::settings_text({"using_hsm=true", "hsm_engine_id=" + engine_id,
                                                  "support_chip=A"}));
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A key the token does not give is retried for a short while only.
    return {env, std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                     "fast_unwind_on_malloc=0",
            "LSAN_OPTIONS=suppressions=" + dir + "/lsan.supp:print_suppressions=0", "VELLUM_HSM_RETRY_S=0.3"};
}

// Gives each test a token and settings of its own in m_vellum's directory. A test that calls
// vellum's functions in process runs a second time as a copy there, and that copy uses the token
// the first process made.
class KeysHsm : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::have_tool("softhsm2-util") || !testutil::have_tool("pkcs11-tool") ||
            engine_path().empty())
            GTEST_SKIP() << "softhsm2, opensc or the PKCS#11 engine for OpenSSL is not installed";
        // The copy finds token and settings in place, so m_env stays empty in it.
        if (coretest::in_copy())
            return;
        m_env = make_token(m_vellum.dir());
    }

    RunResult run(const std::vector<std::string>& args) { return m_vellum.run(args, m_env); }

    // Every run lists the engines first.
    static std::string after_engines(const std::string& out)
    {
        // Drops only the unbroken run of engine lines at the start. "Engine: x", "Engine: pkcs11",
        // "loading key ok." gives "loading key ok.\n"; an engine line after other output would be
        // kept and upset the caller's comparison.
        std::string rest;
        bool listing = true, pkcs11 = false;
        for (const auto& l : lines(out)) {
            if (listing && l.compare(0, 8, "Engine: ") == 0) {
                pkcs11 = pkcs11 || l == "Engine: pkcs11";
                continue;
            }
            listing = false;
            rest += l + "\n";
        }
        EXPECT_TRUE(pkcs11) << out;
        return rest;
    }

    coretest::CVellumDir m_vellum;
    std::vector<std::string> m_env;
};

TEST_F(KeysHsm, LoadKeyIds)
{
    auto r = run({"lk", "--key=" + kKeyIdWithPin, "--pubkey=" + kKeyId});
    EXPECT_EQ(after_engines(r.out), "private key is " + kKeyId + ";pin-value=***\npublic key is " +
                                        kKeyId + "\nloading key ok.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ini_value(m_vellum.settings(), "hsm_private_key_id"), kKeyIdWithPin);
    EXPECT_EQ(ini_value(m_vellum.settings(), "hsm_public_key_id"), kKeyId);
    EXPECT_EQ(ini_value(m_vellum.settings(), "select_private_key"), "");
    // setting.ini now holds the PIN: readable by its owner only.
    struct stat st {};
    ASSERT_EQ(stat(m_vellum.path("setting.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A key the token does not have may be one of a token not seen yet: it
    // is tried again until the deadline, one line each time. A wrong PIN is
    // never tried twice.
    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
        bool retried;
    } failures[] = {
        {{"lk", "--key=pkcs11:token=core;object=none;pin-value=" + std::string(kPin)},
         "failed to load private key from hsm, id = pkcs11:token=core;object=none;pin-value=***\n", 254, true},
        // Not found after the engine asked for a PIN it could not get: that
        // is no failure of the token.
        {{"lk", "--pubkey=pkcs11:token=core;object=none"},
         "failed to load public key from hsm, id = pkcs11:token=core;object=none\n", 251, false},
        {{"lk", "--key=" + kKeyId + ";pin-value=000000"},
         "failed to load private key from hsm, id = " + kKeyId + ";pin-value=***\n", 254, false},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.tail);
        r = run(c.args);
        coretest::expect_ending(r, c.tail, c.status);
        // Not even the engine's own lines on standard error show the PIN.
        EXPECT_EQ(r.out.find(kPin), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" failed (object not found), trying again in ") != std::string::npos, c.retried)
            << r.out;
        if (!c.retried) {
            EXPECT_EQ(r.out.find("hsm: "), std::string::npos) << r.out;
        }
    }
}

// lk signs a test message with the token's private key and checks it with
// the public key; halves of different pairs are refused before setting.ini
// is written, also when one half is the key selected already.
TEST_F(KeysHsm, LoadKeyRefusesHalvesOfDifferentPairs)
{
    const std::string module = first_found({"/usr/lib/softhsm/libsofthsm2.so",
                                            "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"});
    // A second pair in the same token, with its own label and id, so that a mismatch comes from
    // the keys and not from a failed lookup.
    ASSERT_EQ(sh(m_env[0] + " pkcs11-tool --module " + module + " --token-label core --login --pin " + kPin +
                 " --keypairgen --key-type rsa:2048 --label other --id 02 >/dev/null")
                  .status,
              0);
    const std::string other = "pkcs11:token=core;object=other";
    const std::string shown_priv = kKeyId + ";pin-value=***";
    // Takes the ids as they are printed, so callers pass the private one with its PIN already
    // masked.
    auto refused = [&](const std::string& priv, const std::string& pub) {
        return "loading key failed,6.private key " + priv + " and public key " + pub +
               " do not belong together\n";
    };
    // The order matters: the second case selects the "sig" pair, and the last two each replace one
    // half of it and expect the other half in the message.
    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
    } cases[] = {
        {{"lk", "--key=" + kKeyIdWithPin, "--pubkey=" + other}, refused(shown_priv, other), 245},
        {{"lk", "--key=" + kKeyIdWithPin, "--pubkey=" + kKeyId}, "loading key ok.\n", 0},
        // One half given: the other is the one selected now.
        {{"lk", "--pubkey=" + other}, refused(shown_priv, other), 245},
        {{"lk", "--key=" + other + ";pin-value=" + kPin}, refused(other + ";pin-value=***", kKeyId), 245},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // Read again for each case, because the accepted one changes setting.ini.
        const std::string before = m_vellum.settings();
        auto r = run(c.args);
        coretest::expect_ending(r, c.tail, c.status);
        EXPECT_EQ(r.out.find(kPin), std::string::npos) << r.out;
        if (c.status != 0) {
            EXPECT_EQ(m_vellum.settings(), before);
        }
    }
    EXPECT_EQ(ini_value(m_vellum.settings(), "hsm_public_key_id"), kKeyId);
}

TEST_F(KeysHsm, EngineSetUpAndRelease)
{
    // An unknown command still sets up (and releases) the engine; only the
    // hint on standard error follows.
    auto r = run({"nosuch"});
    EXPECT_EQ(after_engines(r.out).rfind("vellum: unknown command 'nosuch'\nNAME\n", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 1);

    // RSA key generation runs with the engine as the default RSA method.
    r = run({"kk", "--bits=2048", "--out=" + m_vellum.dir()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("openssl pkey -in private_key.pem -pubout | cmp - public_key.pem", m_vellum.dir()).status, 0);

    const struct {
        std::string engine_line;
        bool remove_cnf;
        std::string tail;
    } cases[] = {
        {"hsm_engine_id=pkcs11x", false, "not found hsm engine id = pkcs11x\n"},
        {"hsm_engine_id=", false, "getting hsm engine id failed\n"},
        {"hsm_engine_id=pkcs11", true, "loading pkcs11 engine failed:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        m_vellum.write_settings(coretest::settings_text({"using_hsm=true", c.engine_line, "support_chip=A"}));
        if (c.remove_cnf)
            coretest::fs::rename(m_vellum.path("openssl.cnf"), m_vellum.path("openssl.cnf.off"));
        r = run({"cc", "--chip=A"});
        EXPECT_EQ(r.status, 254);
        ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
        EXPECT_NE(r.out.find(c.tail), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("set chip is"), std::string::npos) << r.out;
        EXPECT_EQ(ini_value(m_vellum.settings(), "select_chip"), "");
    }
}

TEST_F(KeysHsm, PssSigningThroughTheEngine)
{
    if (!coretest::in_copy()) {
        auto r = coretest::run_here(m_vellum.dir(), m_env);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
        // The signature checks with the token's public key outside vellum.
        auto v = sh("openssl pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin"
                    " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256",
                    m_vellum.dir());
        EXPECT_EQ(v.status, 0) << v.out;
        return;
    }
    const std::string dir = get_program_dir();
    testutil::write_file(get_setting_path(),
                         coretest::settings_text({"using_hsm=true", "hsm_engine_id=pkcs11",
                                                  "hsm_private_key_id=" + kKeyIdWithPin,
                                                  "hsm_public_key_id=" + kKeyId}));
    g_using_hsm = true;
    ASSERT_TRUE(load_pkcs11_module());
    ASSERT_NE(g_hsm_engine, nullptr);

    uint8_t digest[32];
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<uint8_t>(i * 5);
    uint8_t sig[256];
    uint16_t len = sizeof sig;
    ASSERT_TRUE(pss_sign(sig, len, digest, 32));
    EXPECT_EQ(len, 256);
    EXPECT_TRUE(pss_verify(sig, len, digest, 32));
    testutil::write_file(dir + "/digest.bin", digest, 32);
    testutil::write_file(dir + "/sig.bin", sig, len);

    // A key id given to the primitive itself.
    len = sizeof sig;
    ASSERT_TRUE(pss_sign(sig, len, digest, 32, kKeyIdWithPin));
    EXPECT_TRUE(pss_verify(sig, len, digest, 32));

    // The raw RSA operation runs inside the token too (no padding).
    ASSERT_TRUE(rsa_encrypt(sig, 256, digest, 32));
    EXPECT_TRUE(rsa_verify(sig, 256, digest, 32));

    EVP_PKEY* pub = get_public_key();
    ASSERT_NE(pub, nullptr);
    FILE* f = std::fopen((dir + "/pub.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PEM_write_PUBKEY(f, pub), 1);
    std::fclose(f);
    EVP_PKEY_free(pub);
    free_pkcs11_module();
    EXPECT_EQ(g_hsm_engine, nullptr);
}

// The errors a PKCS#11 engine queues: the token's return values under a
// library named "PKCS#11 module", the engine's own under another; made here
// the way the engine registers them.
class HsmRetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const int token = register_library("PKCS#11 module", {{0x05, "General Error"},
                                                                      {0xA0, "PIN incorrect"},
                                                                      {0xA4, "PIN locked"},
                                                                      {0x70, "Mechanism invalid"},
                                                                      {0x32, "Device removed"}});
        static const int engine = register_library("pkcs11 engine", {{101, "object not found"}});
        m_token = token;
        m_engine = engine;
        ERR_clear_error();
        m_saved = g_hsm_engine;
        g_hsm_engine = ENGINE_new();  // an engine with nothing in it inits and finishes
        ASSERT_NE(g_hsm_engine, nullptr);
        setenv("VELLUM_HSM_RETRY_S", "5", 1);
    }
    void TearDown() override
    {
        free_pkcs11_module();
        g_hsm_engine = m_saved;
        unsetenv("VELLUM_HSM_RETRY_S");
        ERR_clear_error();
    }

    static int register_library(const char* name, const std::vector<std::pair<int, const char*>>& reasons)
    {
        const int lib = ERR_get_next_error_library();
        static std::vector<std::vector<ERR_STRING_DATA>> tables;
        std::vector<ERR_STRING_DATA> table = {{ERR_PACK(lib, 0, 0), name}};
        for (const auto& [code, text] : reasons)
            table.push_back({ERR_PACK(0, 0, code), text});
        table.push_back({0, nullptr});
        tables.push_back(table);
        ERR_load_strings(lib, tables.back().data());
        return lib;
    }

    // Runs hsm_retry with an attempt that fails with the errors of fail(n)
    // for its first failures tries; the tries made and the retry lines.
    std::pair<int, std::vector<std::string>> run(int failures, const std::function<void()>& fail, bool& ok)
    {
        int tries = 0;
        testing::internal::CaptureStderr();
        ok = hsm_retry("loading private key k", [&] {
            if (++tries > failures)
                return true;
            fail();
            return false;
        });
        return {tries, lines(testing::internal::GetCapturedStderr())};
    }

    int m_token = 0, m_engine = 0;
    ENGINE* m_saved = nullptr;
};

TEST_F(HsmRetry, TransientFailuresAreRetriedAndPinErrorsNever)
{
    const struct {
        const char* name;
        std::function<void()> fail;
        ENUM_HSM_FAILURE kind;
        int tries;  // of an attempt that would succeed at the fourth try
    } cases[] = {
        {"general error", [&] { ERR_raise(m_token, 0x05); }, HSM_FAILURE_TRANSIENT, 4},
        {"device removed", [&] { ERR_raise(m_token, 0x32); }, HSM_FAILURE_TRANSIENT, 4},
        {"token or key not found", [&] { ERR_raise(m_engine, 101); }, HSM_FAILURE_TRANSIENT, 4},
        {"engine failed without a reason", [] { ERR_raise(ERR_LIB_ENGINE, ENGINE_R_FAILED_LOADING_PRIVATE_KEY); },
         HSM_FAILURE_TRANSIENT, 4},
        {"wrong pin", [&] { ERR_raise(m_engine, 101); ERR_raise(m_token, 0xA0); }, HSM_FAILURE_PIN, 1},
        {"locked pin", [&] { ERR_raise(m_token, 0xA4); }, HSM_FAILURE_PIN, 1},
        {"refused mechanism", [&] { ERR_raise(m_token, 0x70); }, HSM_FAILURE_REFUSED, 1},
        {"outside the token", [] { ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS); }, HSM_FAILURE_OTHER,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        EXPECT_EQ(hsm_failure_kind(), c.kind);
        EXPECT_NE(ERR_peek_error(), 0u);  // read, not taken
        ERR_clear_error();

        bool ok = false;
        auto [tries, retry_lines] = run(3, c.fail, ok);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(ok, c.tries == 4);
        ASSERT_EQ(retry_lines.size(), static_cast<size_t>(c.tries - 1));
        for (const auto& l : retry_lines)
            EXPECT_EQ(l.rfind("hsm: loading private key k failed (", 0), 0u) << l;
        if (!ok) {
            EXPECT_EQ(hsm_failure_kind(), c.kind);  // the last failure stays queued
        }
        ERR_clear_error();
    }
    bool ok = false;
    const auto [tries, retry_lines] = run(3, [&] { ERR_raise(m_token, 0x05); }, ok);
    ASSERT_FALSE(retry_lines.empty());
    EXPECT_NE(retry_lines[0].find(" failed (General Error), trying again in 0."), std::string::npos)
        << retry_lines[0];
}

namespace fake_token {

// An engine whose one key is an RSA key with a private operation that fails
// with the token error queued in g_error for its first g_failures calls.
int g_lib = 0, g_error = 0, g_failures = 0, g_calls = 0;
RSA_METHOD* g_method = nullptr;
EVP_PKEY* g_file_key = nullptr;

int priv_enc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    if (g_calls++ < g_failures) {
        ERR_raise(g_lib, g_error);
        return -1;
    }
    EXPECT_EQ(padding, RSA_NO_PADDING);
    return RSA_meth_get_priv_enc(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, padding);
}

EVP_PKEY* load_key(ENGINE*, const char*, UI_METHOD*, void*)
{
    RSA* rsa = RSAPrivateKey_dup(EVP_PKEY_get0_RSA(g_file_key));
    EVP_PKEY* key = EVP_PKEY_new();
    RSA_set_method(rsa, g_method);
    EVP_PKEY_assign_RSA(key, rsa);
    return key;
}

}  // namespace fake_token

// The raw RSA operation of a token: a token error that passes is retried at
// the signing step, a refused mechanism is named, and what is signed is the
// value the file key gives.
TEST_F(HsmRetry, RawRsaSigningInTheToken)
{
    testutil::ScopedTempDir home;
    ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem 2>/dev/null && "
                 "openssl pkey -in k.pem -pubout -out pub.pem",
                 home.path())
                  .status,
              0);
    testutil::write_file(home / "setting.ini",
                         coretest::settings_text({"using_hsm=true", "hsm_private_key_id=fake"}));
    setenv("VELLUM_HOME", home.path().c_str(), 1);
    FILE* f = std::fopen((home / "k.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    fake_token::g_file_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(fake_token::g_file_key, nullptr);
    fake_token::g_method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set_priv_enc(fake_token::g_method, fake_token::priv_enc);
    ENGINE_set_load_privkey_function(g_hsm_engine, fake_token::load_key);
    ASSERT_EQ(ENGINE_init(g_hsm_engine), 1);
    fake_token::g_lib = m_token;
    g_using_hsm = true;
    use_public_key_file(home / "pub.pem");

    uint8_t value[32], sig[256];
    for (int i = 0; i < 32; ++i)
        value[i] = static_cast<uint8_t>(3 * i + 1);
    const struct {
        const char* name;
        int error, failures;
        bool ok;
        const char* line;
    } cases[] = {
        {"general error twice", 0x05, 2, true, ""},
        {"mechanism refused", 0x70, 1, false,
         "the hsm token refuses the raw rsa operation (CKM_RSA_X_509): Mechanism invalid\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_token::g_error = c.error;
        fake_token::g_failures = c.failures;
        fake_token::g_calls = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = rsa_encrypt(sig, sizeof sig, value, sizeof value);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(fake_token::g_calls, c.ok ? c.failures + 1 : 1);
        EXPECT_EQ(lines(err).size(), static_cast<size_t>(c.ok ? c.failures : 0)) << err;
        if (ok) {
            EXPECT_TRUE(rsa_verify(sig, sizeof sig, value, sizeof value));
        }
    }
    g_using_hsm = false;
    use_public_key_file("");
    unsetenv("VELLUM_HOME");
    EVP_PKEY_free(fake_token::g_file_key);
    RSA_meth_free(fake_token::g_method);
    ENGINE_finish(g_hsm_engine);
}

TEST_F(HsmRetry, DeadlineEndsTheRetries)
{
    bool ok = true;
    setenv("VELLUM_HSM_RETRY_S", "0", 1);
    EXPECT_EQ(run(100, [&] { ERR_raise(m_token, 0x05); }, ok).first, 1);
    EXPECT_FALSE(ok);

    setenv("VELLUM_HSM_RETRY_S", "0.4", 1);
    const auto start = std::chrono::steady_clock::now();
    const auto [tries, retry_lines] = run(1000, [&] { ERR_raise(m_token, 0x05); }, ok);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(ok);
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 2.0);
    EXPECT_GE(tries, 3);
    EXPECT_EQ(retry_lines.size(), static_cast<size_t>(tries - 1));

    // Not a number of seconds: the default, said once.
    setenv("VELLUM_HSM_RETRY_S", "soon", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hsm_retry_seconds(), 30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VELLUM_HSM_RETRY_S=soon is not a number of seconds,using 30\n");

    // Without an engine nothing is retried.
    free_pkcs11_module();
    EXPECT_EQ(run(3, [&] { ERR_raise(m_token, 0x05); }, ok).first, 1);
}

}  // namespace
