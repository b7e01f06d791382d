#pragma once
// Update images for the signing tests: a firmware package packed with
// parcelkit from small U-Boot, trust, boot and rootfs images and a loader,
// stitched into an update image with fwstitch, and taken apart again.
#include "support/packed.h"
#include "vellum/sign_env.h"

namespace signtest {

inline constexpr size_t KiB = 1024;

inline const char kParameter[] =
    "FIRMWARE_VER:1.0\n"
    "CMDLINE:console=ttyS0 mtdparts=zt29xxnand:0x00002000@0x00002000(uboot),"
    "0x00002000@0x00004000(trust),0x00002000@0x00006000(boot),-@0x00008000(rootfs:grow)\n";

inline Bytes uboot_img()
{
    Bytes img = pattern(600 * KiB, 41);
    for (size_t off : {size_t(0), 512 * KiB}) {
        std::memset(img.data() + off, 0, 2048);
        std::memcpy(img.data() + off, "LOADER", 6);
        put_le32(img.data() + off + 28, 32);
        for (int i = 0; i < 32; ++i)
            img[off + 32 + i] = static_cast<uint8_t>(i * 3);
    }
    return img;
}

inline Bytes trust_img()
{
    Bytes img = pattern(64 * KiB, 42);
    std::memcpy(img.data(), "BL3X", 4);
    put_le16(img.data() + 8, 0x33);
    put_le16(img.data() + 12, 224);
    put_le16(img.data() + 14, 2);
    return img;
}

inline Bytes boot_img()
{
    Bytes img = pattern(16 * KiB, 43);
    std::memset(img.data(), 0, 2048);
    std::memcpy(img.data(), "ANDROID!", 8);
    put_le32(img.data() + 40, 0x100);
    for (int i = 0; i < 32; ++i)
        img[576 + i] = static_cast<uint8_t>(0x11 * i);
    return img;
}

// Packs an update image with the given loader and, when with_images is set,
// U-Boot, trust and Android boot images; a rootfs image is always there (and
// not signable).
inline std::string make_update(const VellumEnv& env, const Bytes& loader, bool with_images)
{
    std::vector<testfix::PackageFile> files = {
        {"bootloader", "Image/loader.bin", loader},
        {"parameter", "parameter.txt", Bytes(std::begin(kParameter), std::end(kParameter) - 1)},
    };
    if (with_images) {
        files.push_back({"uboot", "Image/uboot.img", uboot_img()});
        files.push_back({"trust", "Image/trust.img", trust_img()});
        files.push_back({"boot", "Image/boot.img", boot_img()});
    }
    files.push_back({"rootfs", "Image/rootfs.img", pattern(8 * KiB, 44)});
    testfix::pack_package(testfix::write_package_dir(env.path("pkg"), files, "\t"), env.path("firmware.img"));
    testutil::write_file(env.path("loader.bin"), loader);
    return testfix::stitch_update("ZTABCD", env.path("loader.bin"), env.path("firmware.img"), env.path("update.img"));
}

// The loader container as ldrjoin packs it from the entries.
inline Bytes ldrjoin_loader(const VellumEnv& env, const Loader& l)
{
    std::string dir = env.path("entries");
    testutil::fs::create_directories(dir);
    std::vector<std::string> argv = {testutil::bin("ldrjoin"), "pack", "-c", "-ZTABCD", "-v", "1.2"};
    for (uint32_t table : {1u, 2u, 4u})
        for (const Entry& e : l.entries)
            if (e.table == table) {
                testutil::write_file(dir + "/" + e.name + ".bin", e.data);
                argv.push_back(table == 1 ? "-1" : table == 2 ? "-2" : "-3");
                argv.push_back(dir + "/" + e.name + ".bin");
            }
    argv.push_back("-o");
    argv.push_back(env.path("packed_loader.bin"));
    RunResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    return testutil::read_file(env.path("packed_loader.bin"));
}

inline uint64_t content_end(const Bytes& img)
{
    return static_cast<uint64_t>(le32(img.data() + 33)) + le32(img.data() + 37);
}

// Takes the signed image apart with the packers into dir.
inline void unpack(const std::string& image, const std::string& dir)
{
    ASSERT_EQ(testutil::run({testutil::bin("fwstitch"), "-unpack", image, dir}).status, 0);
    ASSERT_EQ(testutil::run({testutil::bin("parcelkit"), "-unpack", dir + "/firmware.img", dir + "/p"}).status, 0);
}

}  // namespace signtest
