// The old-format secure header of loaders and IDBlocks, and the DDR header of
// both chip kinds, hold an RSA-2048 key only: every other key (RSA-4096, EC,
// SM2) is refused up front with a clear line, and the file stays as it was.
#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

// Unsigned old IDBlock: plain sector 0 (tag, parts stored plain, 4 header
// sectors, 8 data and 20 code sectors), three more header sectors, the parts.
Bytes old_idblock()
{
    Bytes f(512, 0);
    put_le32(f.data(), 0x0FF0AA55);
    put_le32(f.data() + 8, 1);
    put_le16(f.data() + 12, 4);
    put_le16(f.data() + 506, 8);
    put_le16(f.data() + 508, 28);
    Bytes rest = pattern(1536 + 28 * 512, 13);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

TEST(HeaderKeyFit, KeysTheHeaderCannotHoldAreRefused)
{
    const bool ldrjoin = testutil::fs::exists(testutil::bin("ldrjoin"));
    struct Target {
        const char* name;
        const char* command;
        const char* option;
        const char* chip;
        Bytes file;
        const char* line;
    };
    std::vector<Target> targets = {
        {"old IDBlock", "sb", "--idb=", "OLD", old_idblock(), "the secure header holds an RSA-2048 key only"},
        {"DDR, old header", "sd", "--cfg=", "OLD", ddr_test_config(), "the secure header holds an RSA-2048 key only"},
        {"DDR, new header", "sd", "--cfg=", "NEW", ddr_test_config(), "the ddr secure header holds an RSA-2048 key only"},
    };
    if (ldrjoin)
        targets.push_back({"old loader", "sl", "--loader=", "OLD", make_loader(old_loader()),
                           "the secure header holds an RSA-2048 key only"});
    // The same files sign with an RSA-2048 key.
    {
        VellumEnv env("rsa");
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(t.name) + " with rsa");
            env.set("select_chip", t.chip);
            const std::string path = env.path("target.bin");
            write_file(path, t.file);
            RunResult r = env.vellum({t.command, std::string(t.option) + path});
            EXPECT_EQ(r.status, 0) << r.out;
        }
    }
    for (const char* key : {"rsa4096", "ec", "sm2"}) {
        VellumEnv env(key);
        env.set("sign_algo", std::string(key) == "rsa4096" ? "" : key);
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(t.name) + " with " + key);
            env.set("select_chip", t.chip);
            const std::string path = env.path("target.bin");
            write_file(path, t.file);
            RunResult r = env.vellum({t.command, std::string(t.option) + path});
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_TRUE(has_line(r.out, t.line)) << r.out;
            EXPECT_EQ(r.out.find(" ok\n"), std::string::npos) << r.out;
            EXPECT_EQ(read_file(path), t.file);
        }
    }
}

}  // namespace
}  // namespace signtest
