// Signing with a key inside a SoftHSM2 token, through OpenSSL's PKCS#11
// engine; the signatures check with the public key exported from the token.
#include "vellum/hsm_env.h"
#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

const char kPin[] = "246810";

TEST(SignHsm, LoaderAndImageSignedInsideTheToken)
{
    if (std::string missing = hsmtest::missing_tools(); !missing.empty())
        GTEST_SKIP() << missing;
    VellumEnv env;
    const std::string dir = env.dir();
    const std::string conf = hsmtest::make_token(dir, "sign", kPin);
    ASSERT_FALSE(conf.empty());
    hsmtest::write_openssl_cnf(dir + "/openssl.cnf", hsmtest::softhsm_module());
    // The PKCS#11 engine keeps about 1 KiB (its RSA method) past the end of a
    // run that only loads public keys; that is the engine's, not vellum's, so
    // leak detection is off for these runs when built with the sanitizers.
    env.set_environ({conf, "ASAN_OPTIONS=detect_leaks=0"});
    env.set("using_hsm", "true");
    env.set("hsm_engine_id", "pkcs11");
    env.set("hsm_private_key_id", std::string("pkcs11:token=sign;object=sig;pin-value=") + kPin);
    env.set("hsm_public_key_id", "pkcs11:token=sign;object=sig");
    env.set("select_chip", "NEW");  // RSA-PSS: the token does not hand out the private exponent
    Pkey pub = load_pub(dir + "/pub.pem");
    ASSERT_TRUE(pub);

    std::string ldr = env.path("loader.bin");
    write_file(ldr, make_loader(new_loader()));
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kPin), std::string::npos) << r.out;
    Loader signed_ldr = parse_loader(read_file(ldr));
    for (const char* head : {"UsbHead", "FlashHead"})
        expect_nidb_signed(find_entry(signed_ldr, std::string(head) == "UsbHead" ? 1 : 4, head)->data,
                           pub.get(), "rsa");
    r = env.vellum({"vl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 0) << r.out;

    Bytes img(8192, 0);
    std::memcpy(img.data(), "LOADER", 6);
    put_le32(img.data() + 28, 32);
    for (int i = 0; i < 32; ++i)
        img[32 + i] = static_cast<uint8_t>(i + 100);
    std::string uboot = env.path("uboot.img");
    write_file(uboot, img);
    r = env.vellum({"si", "--img=" + uboot});
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes out = read_file(uboot);
    EXPECT_TRUE(pss_ok(pub.get(), reversed(slice(out, 1032, 256)), slice(img, 32, 32)));
    r = env.vellum({"vi", "--img=" + uboot});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Old-format chips sign with the raw RSA operation. With the key inside the
// token it runs there (no padding, CKM_RSA_X_509); one key imported into the
// token and used as a PEM file too gives the same bytes both ways.
TEST(SignHsm, RawRsaInsideTheTokenEqualsTheFileKey)
{
    if (std::string missing = hsmtest::missing_tools(); !missing.empty())
        GTEST_SKIP() << missing;
    VellumEnv env;
    const std::string dir = env.dir();
    const std::string conf = hsmtest::make_token(dir, "raw", kPin);
    ASSERT_FALSE(conf.empty());
    const KeyFiles& file_key = key_files("rsa");
    const std::string module = hsmtest::softhsm_module();
    ASSERT_EQ(testutil::sh(conf + " openssl pkey -in " + file_key.priv + " -outform DER -out key.der && " + conf +
                               " openssl pkey -pubin -in " + file_key.pub + " -outform DER -out pub.der && " +
                               conf + " pkcs11-tool --module " + module + " --token-label raw --login --pin " + kPin +
                               " --write-object key.der --type privkey --id 05 --label imported >/dev/null && " +
                               conf + " pkcs11-tool --module " + module + " --token-label raw --login --pin " + kPin +
                               " --write-object pub.der --type pubkey --id 05 --label imported >/dev/null",
                           dir)
                  .status,
              0);
    hsmtest::write_openssl_cnf(dir + "/openssl.cnf", module);
    Bytes img(8192, 0);
    std::memcpy(img.data(), "LOADER", 6);
    put_le32(img.data() + 28, 32);
    for (int i = 0; i < 32; ++i)
        img[32 + i] = static_cast<uint8_t>(i * 7 + 1);
    const Bytes loader = make_loader(old_loader());

    // Each way: the signed U-Boot image and loader, verified by vellum.
    auto sign_both = [&](const std::string& tag) {
        const std::string uboot = env.path(tag + "_uboot.img"), ldr = env.path(tag + "_loader.bin");
        write_file(uboot, img);
        write_file(ldr, loader);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"si", "--img=" + uboot}, {"vi", "--img=" + uboot}, {"sl", "--loader=" + ldr},
              {"vl", "--loader=" + ldr}}) {
            RunResult r = env.vellum(args);
            EXPECT_EQ(r.status, 0) << tag << " " << args[0] << "\n" << r.out;
        }
        return std::make_pair(read_file(uboot), read_file(ldr));
    };
    env.set("select_chip", "OLD");
    const auto by_file = sign_both("file");

    env.set_environ({conf, "ASAN_OPTIONS=detect_leaks=0"});
    env.set("using_hsm", "true");
    env.set("hsm_engine_id", "pkcs11");
    env.set("hsm_private_key_id", std::string("pkcs11:token=raw;object=imported;pin-value=") + kPin);
    env.set("hsm_public_key_id", "pkcs11:token=raw;object=imported");
    const auto by_token = sign_both("token");

    EXPECT_EQ(by_token.first, by_file.first);
    Pkey pub = load_pub(file_key.pub);
    EXPECT_TRUE(raw_rsa_ok(pub.get(), reversed(slice(by_token.first, 1032, 256)), slice(img, 32, 32)));
    EXPECT_EQ(by_token.second, by_file.second);
}

}  // namespace
}  // namespace signtest
