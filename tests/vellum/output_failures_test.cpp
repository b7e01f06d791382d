// The digest, cipher and raw-hash commands on an output that cannot be
// written: each prints the failure line, never its "ok" line, and ends with a
// non-zero status.
#include <sys/stat.h>
#include <unistd.h>

#include "vellum/core_env.h"

namespace {

using coretest::CVellumDir;
using testutil::write_file;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return b;
}

TEST(OutputFailures, FullDiskIsAFailureForEveryCommand)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full not writable";
    CVellumDir d;
    write_file(d.path("in.bin"), pattern(300000, 3));  // more than one chunk
    write_file(d.path("key"), pattern(16, 1));
    write_file(d.path("nonce"), pattern(16, 2));
    const std::string full_line = "failed to write << /dev/full,err=28\n";
    const struct {
        std::vector<std::string> args;
        const char* ok;
    } cases[] = {
        {{"sha", "--bin=in.bin", "/dev/full"}, "generate ok"},
        {{"sha", "--str=abc", "/dev/full"}, "generate ok"},
        {{"sm3", "--bin=in.bin", "/dev/full"}, "generate ok"},
        {{"sm3", "--str=abc", "/dev/full"}, "generate ok"},
        {{"aes", "--bin=in.bin", "--key=key", "--nonce=nonce", "/dev/full"}, "encrypt ok"},
        {{"sm4", "--bin=in.bin", "--key=key", "--nonce=nonce", "/dev/full"}, "encrypt ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = d.run(c.args);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(full_line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.ok), std::string::npos) << r.out;
    }
}

// sh always writes beside the program: a directory or a full disk there.
TEST(OutputFailures, SignatureOfAHashThatCannotBeWritten)
{
    CVellumDir d(coretest::settings_text({"sign_algo=ec"}));
    ASSERT_EQ(d.run({"kk", "--ec"}).status, 0);
    ASSERT_EQ(d.run({"lk", "--key=ec_private_key.pem", "--pubkey=ec_public_key.pem"}).status, 0);
    write_file(d.path("h.bin"), pattern(32, 5));
    const std::string sig = d.path("h.sign.ec");

    ASSERT_EQ(mkdir(sig.c_str(), 0755), 0);
    auto r = d.run({"sh", "--hash=h.bin"});
    coretest::expect_ending(r, "failed to create" + sig + " ,err=21\n", 255);
    ASSERT_EQ(rmdir(sig.c_str()), 0);

    if (access("/dev/full", W_OK) == 0) {
        ASSERT_EQ(symlink("/dev/full", sig.c_str()), 0);
        r = d.run({"sh", "--hash=h.bin"});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("failed to write" + sig + " ,err=28\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Signing hash ok"), std::string::npos) << r.out;
    }
}

// A setting that cannot be saved (no room for a single byte: the file size
// limit stands in for a full disk, and holds for root too) is a failure, and
// setting.ini keeps what it held.
TEST(OutputFailures, UnsavableSettingKeepsSettingIni)
{
    CVellumDir d(coretest::settings_text({"support_chip=A|B"}));
    const std::string before = d.settings();
    const struct {
        const char* args;
        std::string out;
        int status;
    } cases[] = {
        {"cc --chip=A", "set chip is A\nsetting chip failed,4.failed to save setting.ini\n", 252},
        {"ss --flag=1", "sign flag is 1\nsetting sign argument failed,5.failed to save setting.ini\n", 251},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = testutil::sh(std::string("trap '' XFSZ; ulimit -f 0; exec ./vellum ") + c.args, d.dir());
        EXPECT_EQ(r.out, "********vellum ver 1.4********\n" + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(d.settings(), before);
    }
}

// kk that cannot write its files (no room for a byte) fails and leaves the
// key pair that was there; a kk with room replaces both files, the private
// one owner-only.
TEST(OutputFailures, FailedKeyGenerationKeepsThePair)
{
    CVellumDir d;
    ASSERT_EQ(mkdir(d.path("k").c_str(), 0755), 0);
    const struct {
        std::string args;
        std::string priv, pub;
        std::string tail;
    } cases[] = {
        {"kk --bits=2048 --out=" + d.path("k"), d.path("k/private_key.pem"), d.path("k/public_key.pem"),
         "generating key failed,6.save key to file.\n"},
        {"kk --ec", d.path("ec_private_key.pem"), d.path("ec_public_key.pem"),
         "generating key failed,5.write key into bio for private key.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = testutil::sh("./vellum " + c.args, d.dir());
        ASSERT_EQ(r.status, 0) << r.out;
        const auto priv = testutil::read_file(c.priv), pub = testutil::read_file(c.pub);
        r = testutil::sh("trap '' XFSZ; ulimit -f 0; exec ./vellum " + c.args, d.dir());
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.size() >= c.tail.size() && r.out.compare(r.out.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
            << r.out;
        EXPECT_EQ(testutil::read_file(c.priv), priv);
        EXPECT_EQ(testutil::read_file(c.pub), pub);
        size_t files = 0;
        for (const auto& e : coretest::fs::directory_iterator(coretest::fs::path(c.priv).parent_path()))
            files += e.path().filename().string().find(".pem.") != std::string::npos;
        EXPECT_EQ(files, 0u);  // no temporary file left

        r = testutil::sh("./vellum " + c.args, d.dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(testutil::read_file(c.priv), priv);
        EXPECT_NE(testutil::read_file(c.pub), pub);
        struct stat st {};
        ASSERT_EQ(stat(c.priv.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

}  // namespace
