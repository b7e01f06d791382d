// kk and lk: key files, their PEM forms and modes, and key selection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core_env.h"

namespace {

using coretest::CVellumDir;
using coretest::ini_value;
using testutil::sh;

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

TEST(CoreKeys, RsaPair)
{
    CVellumDir d;
    testutil::ScopedTempDir out;
    // An existing private key file with a wide mode is narrowed.
    testutil::write_file(out / "private_key.pem", std::string("old"));
    chmod((out / "private_key.pem").c_str(), 0644);
    auto r = d.run({"kk", "--bits=1024", "--out=" + out.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "bits is 1024\noutput is " + out.path() + "\nstart to generate key...\n"
                     "saving private key at " + out.path() + "/private_key.pem...\n"
                     "saving public key at " + out.path() + "/public_key.pem...\n"
                     "generating key ok.\n");
    EXPECT_EQ(first_line(out / "private_key.pem"), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(first_line(out / "public_key.pem"), "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(mode_of(out / "private_key.pem"), 0600u);
    auto text = sh("openssl pkey -in " + (out / "private_key.pem") + " -noout -text");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Private-Key: (1024 bit"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("publicExponent: 65537"), std::string::npos);
    // The two files belong together.
    auto pub = sh("openssl pkey -in " + (out / "private_key.pem") + " -pubout | cmp - " +
                  (out / "public_key.pem"));
    EXPECT_EQ(pub.status, 0) << pub.out;
    // The new pair is not selected.
    EXPECT_EQ(ini_value(d.settings(), "select_private_key"), "");
}

TEST(CoreKeys, DefaultRsaPairGoesBesideTheProgram)
{
    CVellumDir d;
    auto r = d.run({"kk"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto text = sh("openssl pkey -in " + d.path("private_key.pem") + " -noout -text");
    EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out;
    EXPECT_TRUE(coretest::fs::exists(d.path("public_key.pem")));
}

TEST(CoreKeys, EcAndSm2Pairs)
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

TEST(CoreKeys, GenerationFailures)
{
    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
    } cases[] = {
        {{"kk", "--bits=abc"}, "start to generate key...\ngenerating key failed,3.set key length.\n", 253},
        {{"kk", "--bits=-1"}, "start to generate key...\ngenerating key failed,3.set key length.\n", 253},
        {{"kk", "--bits=1024", "--out=/no/such/dir"},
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

TEST(CoreKeys, LoadKey)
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

}  // namespace
