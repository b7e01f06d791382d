// otp with the output path naming the loader it reads (itself or a link):
// refused before the output is created, the signed loader kept.
#include <unistd.h>

#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

TEST(OtpOutput, OutputOverTheLoaderIsRefused)
{
    VellumEnv env;
    const std::string ldr = env.path("ldr.bin");
    write_file(ldr, make_loader(old_loader()));
    ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);
    const Bytes signed_loader = read_file(ldr);
    ASSERT_EQ(symlink(ldr.c_str(), env.path("link.bin").c_str()), 0);
    for (const std::string& out : {ldr, env.path("link.bin")}) {
        SCOPED_TRACE(out);
        RunResult r = env.vellum({"otp", "--loader=" + ldr, out});
        EXPECT_EQ(r.status, 256 - 8) << r.out;
        EXPECT_TRUE(has_line(r.out, "failed to create " + out + ",err=the output is an input file")) << r.out;
        EXPECT_EQ(read_file(ldr), signed_loader);
    }
    RunResult r = env.vellum({"otp", "--loader=" + ldr, env.path("otp.bin")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(env.path("otp.bin")).size(), 768u);
}

}  // namespace
}  // namespace signtest
