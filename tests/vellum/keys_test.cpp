// kk and lk: key files, their PEM forms and modes, and key selection; keys
// that must not be used (encrypted, of another type than sign_algo, halves
// of different pairs).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "vellum/vellum_env.h"
#include "vellum/sign_env.h"
#include "signing/keys.h"

#include <openssl/evp.h>

namespace {

using coretest::CVellumDir;
using coretest::ini_value;
using testutil::sh;
using Bytes = std::vector<uint8_t>;

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::string first_line(const std::string& path)
{
    return coretest::lines(testutil::read_text(path)).at(0);
}

TEST(Keys, RsaPair)
{
    CVellumDir d;
    testutil::ScopedTempDir out;
    // An existing private key file with a wide mode is narrowed.
    testutil::write_file(out / "private_key.pem", std::string("old"));
    chmod((out / "private_key.pem").c_str(), 0644);
    auto r = d.run({"kk", "--bits=2048", "--out=" + out.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "bits is 2048\noutput is " + out.path() + "\nstart to generate key...\n"
                     "saving private key at " + out.path() + "/private_key.pem...\n"
                     "saving public key at " + out.path() + "/public_key.pem...\n"
                     "generating key ok.\n");
    EXPECT_EQ(first_line(out / "private_key.pem"), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(first_line(out / "public_key.pem"), "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(mode_of(out / "private_key.pem"), 0600u);
    auto text = sh("openssl pkey -in " + (out / "private_key.pem") + " -noout -text");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("publicExponent: 65537"), std::string::npos);
    // The two files belong together.
    auto pub = sh("openssl pkey -in " + (out / "private_key.pem") + " -pubout | cmp - " +
                  (out / "public_key.pem"));
    EXPECT_EQ(pub.status, 0) << pub.out;
    // The new pair is not selected.
    EXPECT_EQ(ini_value(d.settings(), "select_private_key"), "");
}

TEST(Keys, DefaultRsaPairGoesBesideTheProgram)
{
    CVellumDir d;
    auto r = d.run({"kk"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto text = sh("openssl pkey -in " + d.path("private_key.pem") + " -noout -text");
    EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out;
    EXPECT_TRUE(coretest::fs::exists(d.path("public_key.pem")));
}

TEST(Keys, EcAndSm2Pairs)
{
    const struct {
        const char* option;
        const char* type;
        const char* curve;
    } cases[] = {{"--ec", "ec", "ASN1 OID: secp256k1"}, {"--sm2", "sm2", "ASN1 OID: SM2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CVellumDir d;
        auto r = d.run({"kk", c.option});
        const std::string t = c.type;
        const std::string priv = d.path(t + "_private_key.pem"), pub = d.path(t + "_public_key.pem");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "key type is " + t + "\nstart to generate " + t + " key...\ngenerate " + t +
                             " private key...OK\nsaving private key at " + priv +
                             "...\nsaving public key at " + pub + "...\ngenerating " + t + " key ok.\n");
        EXPECT_EQ(first_line(priv), "-----BEGIN EC PRIVATE KEY-----");
        EXPECT_EQ(first_line(pub), "-----BEGIN PUBLIC KEY-----");
        EXPECT_EQ(mode_of(priv), 0600u);
        auto text = sh("openssl pkey -in " + priv + " -noout -text");
        EXPECT_NE(text.out.find(c.curve), std::string::npos) << text.out;
        EXPECT_EQ(sh("openssl pkey -in " + priv + " -pubout | cmp - " + pub).status, 0);
    }
}

TEST(Keys, GenerationFailures)
{
    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
    } cases[] = {
        {{"kk", "--bits=abc"}, "start to generate key...\ngenerating key failed,3.set key length.\n", 253},
        {{"kk", "--bits=-1"}, "start to generate key...\ngenerating key failed,3.set key length.\n", 253},
        {{"kk", "--bits=4096", "--out=/no/such/dir"},
         "start to generate key...\nsaving private key at /no/such/dir/private_key.pem...\n"
         "generating key failed,5.create key file.\n",
         251},
        {{"kk", "--ec", "--out=/no/such/dir"},
         "start to generate ec key...\ngenerate ec private key...OK\n"
         "saving private key at /no/such/dir/ec_private_key.pem...\n"
         "generating key failed,4.set bio filename for private key.\n",
         250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        CVellumDir d;
        auto r = d.run(c.args);
        coretest::expect_ending(r, c.tail, c.status);
    }
}

TEST(Keys, LoadKey)
{
    testutil::ScopedTempDir keys;
    const std::string priv = keys / "k.pem", pub = keys / "p.pem", cert = keys / "c.pem";
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + priv + " -out " + cert +
                 " -subj /CN=t -days 1 2>/dev/null && openssl pkey -in " + priv + " -pubout -out " + pub)
                  .status,
              0);
    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
        const char* priv;  // select_private_key / select_public_key afterwards
        const char* pub;
    } cases[] = {
        {{"lk", "--key=nofile"}, "loading private key failed,2.opening error is 2\n", 254, "old", "oldp"},
        {{"lk", "--key=" + cert}, "loading private key failed,3.invalid private key\n", 253, "old", "oldp"},
        {{"lk", "--key=" + pub}, "loading private key failed,3.invalid private key\n", 253, "old", "oldp"},
        {{"lk", "--pubkey=nofile"}, "loading public key failed,2.opening error is 2\n", 251, "old", "oldp"},
        {{"lk", "--pubkey=" + cert}, "loading public key failed,3.invalid public key\n", 250, "old", "oldp"},
        {{"lk", "--key=" + priv, "--pubkey=" + cert}, "loading public key failed,3.invalid public key\n",
         250, "old", "oldp"},
        {{"lk", "--pubkey=" + pub}, "loading key ok.\n", 0, "old", pub.c_str()},
        {{"lk", "--key=" + priv, "--pubkey=" + pub}, "loading key ok.\n", 0, priv.c_str(), pub.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        CVellumDir d(coretest::settings_text({"select_private_key=old", "select_public_key=oldp"}));
        auto r = d.run(c.args);
        coretest::expect_ending(r, c.tail, c.status);
        EXPECT_EQ(ini_value(d.settings(), "select_private_key"), c.priv);
        EXPECT_EQ(ini_value(d.settings(), "select_public_key"), c.pub);
        EXPECT_EQ(ini_value(d.settings(), "hsm_private_key_id"), "");
    }
}

TEST(Keys, RsaSizesOtherThan2048And4096AreRefused)
{
    for (const char* bits : {"1024", "3072", "8192"}) {
        SCOPED_TRACE(bits);
        CVellumDir d;
        testutil::ScopedTempDir out;
        auto r = d.run({"kk", std::string("--bits=") + bits, "--out=" + out.path()});
        coretest::expect_ending(r, std::string("generating key failed,3.set key length,") + bits +
                                       " bits is not supported,use 2048 or 4096.\n",
                                253);
        EXPECT_TRUE(coretest::fs::is_empty(out.path()));
    }
}

// Output of a program run on a new pseudo-terminal, which is its controlling
// terminal as in an interactive shell; it is killed after timeout_s.
struct STRUCT_PTY_RUN {
    int status = -1;
    bool timed_out = false;
    std::string out;
};

STRUCT_PTY_RUN run_on_pty(const std::vector<std::string>& argv, const std::string& dir, int timeout_s)
{
    STRUCT_PTY_RUN r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        testutil::exec_argv(argv);
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(timeout_s);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)  // EIO once the program has closed the terminal
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Every command that loads the private key refuses an encrypted one at once,
// without a terminal and with one: no passphrase is asked for.
TEST(Keys, EncryptedPrivateKeyIsNeverPromptedFor)
{
    CVellumDir d;
    const std::string dir = d.dir();
    ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out plain.pem 2>/dev/null &&"
                 " openssl pkey -in plain.pem -pubout -out pub.pem &&"
                 " openssl pkey -in plain.pem -aes256 -passout pass:secret -out enc.pem &&"
                 " openssl rsa -in plain.pem -aes128 -passout pass:secret -traditional -out enc_trad.pem"
                 " 2>/dev/null",
                 dir)
                  .status,
              0);
    ASSERT_EQ(coretest::lines(testutil::read_text(d.path("enc.pem"))).at(0),
              "-----BEGIN ENCRYPTED PRIVATE KEY-----");
    d.write_settings(coretest::settings_text({"select_private_key=enc.pem", "select_public_key=pub.pem"}));
    Bytes img(8192, 0);
    std::memcpy(img.data(), "LOADER", 6);
    put_le32(img.data() + 28, 32);
    testutil::write_file(d.path("uboot.img"), img);
    testutil::write_file(d.path("h.bin"), signtest::pattern(32, 3));
    const std::string settings = d.settings();

    const struct {
        std::vector<std::string> args;
        std::string key;
    } cases[] = {
        {{"lk", "--key=enc.pem"}, "enc.pem"},
        {{"lk", "--key=enc_trad.pem", "--pubkey=pub.pem"}, "enc_trad.pem"},
        {{"si", "--img=uboot.img"}, "enc.pem"},
        {{"sh", "--hash=h.bin"}, "enc.pem"},
        {{"mcr", "--pubkey=pub.pem", "cert.bin"}, "enc.pem"},
        {{"mcr", "--key=enc_trad.pem", "--pubkey=pub.pem", "cert.bin"}, "enc_trad.pem"},
    };
    for (const auto& c : cases) {
        const std::string line = "private key " + c.key + " is encrypted with a passphrase";
        std::string cmd = "timeout 20 setsid -w ./vellum";
        for (const auto& a : c.args)
            cmd += " " + a;
        SCOPED_TRACE(cmd);
        auto r = sh(cmd + " </dev/null", dir);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.status, 124) << "timed out:\n" << r.out;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("pass phrase"), std::string::npos) << r.out;

        std::vector<std::string> argv = {d.path("vellum")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        STRUCT_PTY_RUN t = run_on_pty(argv, dir, 10);
        EXPECT_FALSE(t.timed_out) << "waited for input on the terminal:\n" << t.out;
        EXPECT_NE(t.status, 0) << t.out;
        EXPECT_NE(t.out.find(line), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("pass phrase"), std::string::npos) << t.out;

        EXPECT_EQ(d.settings(), settings);
        EXPECT_EQ(testutil::read_file(d.path("uboot.img")), img);
        EXPECT_FALSE(coretest::fs::exists(d.path("cert.bin")));
    }
}

// lk takes any pair whose halves belong together, whatever sign_algo says,
// and refuses, before setting.ini is written, a private and a public key of
// different pairs, also when one half is the key selected already.
TEST(Keys, LoadKeyChecksThePair)
{
    const signtest::KeyFiles& rsa = signtest::key_files("rsa");
    const signtest::KeyFiles& ec = signtest::key_files("ec");
    const signtest::KeyFiles& sm2 = signtest::key_files("sm2");
    testutil::ScopedTempDir keys;
    const std::string other = keys / "other.pem", other_pub = keys / "other_pub.pem";
    ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + other +
                 " 2>/dev/null && openssl pkey -in " + other + " -pubout -out " + other_pub)
                  .status,
              0);
    const auto apart = [](const std::string& priv, const std::string& pub) {
        return "loading key failed,6.private key " + priv + " and public key " + pub +
               " do not belong together\n";
    };
    const struct {
        std::string algo;
        std::vector<std::string> selected;  // setting.ini before
        std::vector<std::string> args;
        std::string tail;
        int status;
    } cases[] = {
        {"", {}, {"lk", "--key=" + rsa.priv, "--pubkey=" + other_pub}, apart(rsa.priv, other_pub), 245},
        {"", {"select_private_key=" + rsa.priv}, {"lk", "--pubkey=" + other_pub}, apart(rsa.priv, other_pub),
         245},
        // Halves of different types never belong together.
        {"ec", {"select_public_key=" + ec.pub}, {"lk", "--key=" + sm2.priv}, apart(sm2.priv, ec.pub), 245},
        {"ec", {"select_public_key=" + rsa.pub}, {"lk", "--key=" + ec.priv}, apart(ec.priv, rsa.pub), 245},
        // Valid pairs of any type, sign_algo as it may be.
        {"", {}, {"lk", "--key=" + ec.priv, "--pubkey=" + ec.pub}, "loading key ok.\n", 0},
        {"ec", {}, {"lk", "--key=" + sm2.priv, "--pubkey=" + sm2.pub}, "loading key ok.\n", 0},
        {"sm2", {}, {"lk", "--key=" + rsa.priv, "--pubkey=" + rsa.pub}, "loading key ok.\n", 0},
        {"", {}, {"lk", "--pubkey=" + ec.pub}, "loading key ok.\n", 0},
        {"sm2", {"select_public_key=" + sm2.pub}, {"lk", "--key=" + sm2.priv}, "loading key ok.\n", 0},
        {"", {"select_public_key=" + other_pub}, {"lk", "--key=" + other}, "loading key ok.\n", 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = c.selected;
        lines.push_back("sign_algo=" + c.algo);
        CVellumDir d(coretest::settings_text(lines));
        const std::string before = d.settings();
        auto r = d.run(c.args);
        SCOPED_TRACE(r.out);
        coretest::expect_ending(r, c.tail, c.status);
        if (c.status != 0) {
            EXPECT_EQ(d.settings(), before);
            continue;
        }
        for (const auto& a : c.args) {
            if (a.compare(0, 6, "--key=") == 0) {
                EXPECT_EQ(ini_value(d.settings(), "select_private_key"), a.substr(6));
            }
        }
    }
}

// sign_algo picks the form only where a header or trailer records it: sh
// and si sign with the selected key whatever it says, while the commands that
// sign by sign_algo refuse a key of the other type before writing anything.
TEST(Keys, SignAlgoBindsTheKeyTypeOnlyWhereItPicksTheForm)
{
    Bytes img(8192, 0);
    std::memcpy(img.data(), "LOADER", 6);
    put_le32(img.data() + 28, 32);
    for (int i = 0; i < 32; ++i)
        img[32 + i] = static_cast<uint8_t>(i + 1);
    const Bytes hash = signtest::pattern(32, 7);
    const Bytes cfg = signtest::pattern(32, 9);
    const struct {
        const char* key;
        const char* other_private;  // a private key of another type in setting.ini, or ""
        const char* algo;
        const char* command;
        const char* option;
        const Bytes& file;
        const char* line;  // "" when the run signs
    } cases[] = {
        {"ec", "", "", "sh", "--hash=", hash, ""},
        {"ec", "", "sm2", "sh", "--hash=", hash, ""},
        {"sm2", "", "ec", "sh", "--hash=", hash, ""},
        {"rsa", "", "ec", "si", "--img=", img, ""},
        {"rsa", "", "", "sh", "--hash=", hash,
         "Signing hash failed,the private key is an RSA key,sh signs with an EC or SM2 key"},
        // A hand-edited setting.ini: public key of the algorithm's type,
        // private key of another.
        {"ec", "sm2", "ec", "mcr", "--pubkey=", cfg, "the private key is an SM2 key,ec signing needs an EC key"},
        {"sm2", "ec", "sm2", "mcr", "--pubkey=", cfg, "the private key is an EC key,sm2 signing needs an SM2 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " with " + c.key + " key and sign_algo " + c.algo);
        signtest::VellumEnv env(c.key);
        env.set("sign_algo", c.algo);
        if (*c.other_private)
            env.set("select_private_key", signtest::key_files(c.other_private).priv);
        const std::string path = env.path("target.bin");
        testutil::write_file(path, c.file);
        const std::string arg = std::string(c.command) == "mcr" ? env.key().pub : path;
        auto r = env.vellum({c.command, c.option + arg});
        if (!*c.line) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(signtest::has_line(r.out, c.line)) << r.out;
        EXPECT_EQ(testutil::read_file(path), c.file);
        EXPECT_FALSE(coretest::fs::exists(env.out_dir() + "secure_cert.bin"));
    }
}

}  // namespace

// A run reads each key file once and hands out the same key for every later
// read; a file replaced or rewritten meanwhile is read again.
TEST(Keys, KeyFileReadOnceWhileItStaysTheSame)
{
    testutil::ScopedTempDir dir;
    auto make = [&](const std::string& name) {
        ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (dir / name) +
                     " 2>/dev/null && openssl pkey -in " + (dir / name) + " -pubout -out " + (dir / name) + ".pub")
                      .status,
                  0);
    };
    make("a.pem");
    make("b.pem");
    const std::string priv = dir / "key.pem", pub = dir / "key.pub";
    ASSERT_EQ(std::rename((dir / "a.pem").c_str(), priv.c_str()), 0);
    ASSERT_EQ(std::rename((dir / "a.pem.pub").c_str(), pub.c_str()), 0);
    EVP_PKEY* first = read_private_key_file(priv);
    EVP_PKEY* again = read_private_key_file(priv);
    EVP_PKEY* pub1 = read_public_key_file(pub);
    ASSERT_TRUE(first && again && pub1);
    EXPECT_EQ(first, again);
    EXPECT_EQ(EVP_PKEY_eq(first, pub1), 1);
    // Another file at the name, then the same file rewritten in place.
    ASSERT_EQ(std::rename((dir / "b.pem").c_str(), priv.c_str()), 0);
    EVP_PKEY* other = read_private_key_file(priv);
    ASSERT_TRUE(other);
    EXPECT_NE(EVP_PKEY_eq(first, other), 1);
    // (A line more, so that not only the change time, which the kernel keeps
    // to its clock tick, tells the files apart.)
    testutil::write_file(pub, testutil::read_text(dir / "b.pem.pub") + "\n");
    EVP_PKEY* pub2 = read_public_key_file(pub);
    ASSERT_TRUE(pub2);
    EXPECT_EQ(EVP_PKEY_eq(other, pub2), 1);
    for (EVP_PKEY* k : {first, again, pub1, other, pub2})
        EVP_PKEY_free(k);
}
