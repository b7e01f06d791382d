// Two rules of the offline workflow that are easy to "fix" by mistake: the
// base name of an input is cut at the last "." of the whole path, and only the
// exact words "extract" and "inject" leave signing to an outside signer.
#include "signing/sign_common.h"
#include "signing/strutil.h"
#include "vellum/sign_env.h"

namespace signtest {
namespace {

TEST(OfflineNames, BaseNameCutsAtTheLastDotOfTheWholePath)
{
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"out/image.bin", "image"},
        {"boot", "boot"},
        {"dir/x.tar.gz", "x.tar"},
        {"a.d/fw", "a"},           // the dot is in a directory name
        {"../images/boot", "."},   // cut at the second of the leading dots
        {"/abs/path/uboot.img", "uboot"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base_name(c.path), c.base) << c.path;
}

TEST(OfflineNames, OnlyTheExactStateWordsSignOffline)
{
    EXPECT_EQ(sign_mode_of("extract"), SIGN_MODE_EXTRACT);
    EXPECT_EQ(sign_mode_of("inject"), SIGN_MODE_INJECT);
    for (const char* s : {"Extract", "INJECT", " extract", "extract ", ""})
        EXPECT_EQ(sign_mode_of(s), SIGN_MODE_LOCAL) << '"' << s << '"';

    // Through the program: "Extract" signs with the local key and writes no
    // exchange file.
    VellumEnv env;
    env.set("sign_state", "Extract");
    env.set("sign_out", env.out_dir());
    Bytes img = pattern(4096, 9);
    std::memcpy(img.data(), "LOADER", 6);
    put_le32(img.data() + 28, 32);
    const std::string path = env.path("uboot.img");
    testutil::write_file(path, img);
    RunResult r = env.vellum({"si", "--img=" + path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "writing signed data...")) << r.out;
    EXPECT_TRUE(testutil::fs::is_empty(env.out_dir()));
    EXPECT_EQ(env.vellum({"vi", "--img=" + path}).status, 0);
}

}  // namespace
}  // namespace signtest
