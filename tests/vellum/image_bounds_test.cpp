// si / vi on boot images too short for the parts their headers name: each is
// refused with its message and code, the file stays as it was, and vi fails.
#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

// "BL3X" header: form/kind at 8, signature offset in words at 12, component
// count at 14; the signed part is the 800-byte header and 48 bytes per
// component, the 256-byte signature follows it.
Bytes trust_head(size_t size, uint16_t components)
{
    Bytes img = pattern(size, 3);
    std::memcpy(img.data(), "BL3X", 4);
    put16(img.data() + 8, static_cast<uint16_t>(2 << 4 | 3));
    put16(img.data() + 12, static_cast<uint16_t>((800 + 48 * components) / 4));
    put16(img.data() + 14, components);
    return img;
}

Bytes android_head(size_t size)
{
    Bytes img = pattern(size, 5);
    std::memcpy(img.data(), "ANDROID!", 8);
    put32(img.data() + 40, 0x100);
    put32(img.data() + 620, 0x100);
    // The command line ends before the signature block, whose place is free.
    if (size > 1023)
        std::memset(img.data() + 1023, 0, std::min<size_t>(size, 1548) - 1023);
    return img;
}

Bytes uboot_head(uint32_t digest_len, size_t size = 4096)
{
    Bytes img = pattern(size, 9);
    std::memcpy(img.data(), "LOADER", 6);
    put32(img.data() + 28, digest_len);
    return img;
}

TEST(ImageBounds, ShortImagesAreRefusedAndKeptAsTheyWere)
{
    VellumEnv env;
    struct Case {
        const char* name;
        Bytes img;
        int status;
        const char* line;
    } cases[] = {
        // 800 + 2 * 48 signed bytes and the signature need 1152 bytes.
        {"trust signature past the end", trust_head(1151, 2), 256 - 20, "failed to read trust data,err=5"},
        {"trust header cut", trust_head(799, 0), 256 - 7, "failed to read trust header,err=5"},
        {"trust with many components", trust_head(4096, 200), 256 - 20, "failed to read trust data,err=5"},
        // Two signatures and the marker end at 1548.
        {"Android signature block past the end", android_head(1547), 256 - 7, "failed to read boot header,err=5"},
        {"Android header cut", android_head(687), 256 - 7, "failed to read boot header,err=5"},
        {"U-Boot header cut", uboot_head(32, 2047), 256 - 7,
         "failed to read uboot header,err=5"},
        {"U-Boot digest length 0", uboot_head(0), 256 - 13, "signing long failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env.path("long.img");
        write_file(path, c.img);
        RunResult r = env.vellum({"si", "--img=" + path});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        EXPECT_FALSE(has_line(r.out, "signing long ok")) << r.out;
        EXPECT_EQ(read_file(path), c.img);
        EXPECT_NE(env.vellum({"vi", "--img=" + path}).status, 0);
    }
}

// The smallest images that hold everything sign and verify.
TEST(ImageBounds, ImagesEndingRightAfterTheSignatureSign)
{
    VellumEnv env;
    const struct {
        const char* name;
        Bytes img;
    } cases[] = {
        {"trust", trust_head(1152, 2)},
        {"Android", android_head(1548)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env.path("edge.img");
        write_file(path, c.img);
        RunResult r = env.vellum({"si", "--img=" + path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(path).size(), c.img.size());
        r = env.vellum({"vi", "--img=" + path});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

}  // namespace
}  // namespace signtest
