#pragma once
// Shared pieces of the fault and interruption tests: small tmpfs mounts (as
// root), a private copy of vellum with its packers, keys and setting.ini,
// and builders of the input files every program reads, made in code.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crc.h"
#include "support/fixtures.h"
#include "support/packed.h"
#include "support/testutil.h"

namespace faults {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testutil::RunResult;

inline bool is_root() { return geteuid() == 0; }

// Whether this process may mount a tmpfs (root, and not kept from it by a
// container); probed once.
inline bool can_mount()
{
    static const bool ok = [] {
        if (!is_root())
            return false;
        testutil::ScopedTempDir probe;
        if (mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=4k") != 0)
            return false;
        umount2(probe.path().c_str(), MNT_DETACH);
        return true;
    }();
    return ok;
}

using testfix::pattern;

// A tmpfs mounted at path for the lifetime of the object; only root can
// mount, so callers skip when ok() is false.
class TmpfsMount {
public:
    TmpfsMount(const std::string& path, size_t bytes) : m_path(path), m_opts("size=" + std::to_string(bytes))
    {
        fs::create_directories(path);
        m_ok = can_mount() && mount("tmpfs", path.c_str(), "tmpfs", 0, m_opts.c_str()) == 0;
    }
    ~TmpfsMount()
    {
        if (m_ok)
            umount2(m_path.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool ok() const { return m_ok; }
    bool make_readonly()
    {
        return mount("tmpfs", m_path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, m_opts.c_str()) == 0;
    }
    // Takes every free byte, so that the next write of any size fails.
    void fill()
    {
        FILE* f = std::fopen((m_path + "/.filler").c_str(), "wb");
        if (!f)
            return;
        std::setvbuf(f, nullptr, _IONBF, 0);
        static const char block[4096] = {};
        while (std::fwrite(block, 1, sizeof block, f) == sizeof block) {
        }
        while (std::fwrite(block, 1, 1, f) == 1) {
        }
        std::fclose(f);
    }

private:
    std::string m_path;
    std::string m_opts;
    bool m_ok = false;
};

// ---- inputs ----------------------------------------------------------------

// U-Boot image: "LOADER", digest length 32 at 28, the digest at 32.
inline Bytes uboot_image(size_t size)
{
    Bytes b = pattern(size, 3);
    std::memcpy(b.data(), "LOADER\0\0", 8);
    put_le32(&b[28], 32);
    return b;
}

// Old-form IDBlock: four header sectors (tag, data and total sector counts
// at 506/508), then data and code sectors.
inline Bytes idblock(uint16_t dataSectors, uint16_t codeSectors)
{
    Bytes b = pattern(2048 + 512u * (dataSectors + codeSectors), 9);
    std::memset(b.data(), 0, 2048);
    put_le32(&b[0], 0x0FF0AA55);
    put_le32(&b[8], 1);  // parts stored plain
    put_le16(&b[506], dataSectors);
    put_le16(&b[508], static_cast<uint16_t>(dataSectors + codeSectors));
    return b;
}

// DDR test config: tag, one 10-byte record at 40 naming an item of itemSize
// bytes at 80, firmware CRC-32 of everything before the last four bytes.
inline Bytes ddr_config(size_t itemSize, size_t fileSize)
{
    Bytes b = pattern(fileSize, 5);
    std::memset(b.data(), 0, 80);
    std::memcpy(b.data(), "CFG\0", 4);
    b[17] = 10;
    put_le32(&b[20], 40);
    put_le16(&b[24], 0);
    put_le32(&b[42], static_cast<uint32_t>(itemSize));
    put_le32(&b[46], 80);
    put_le32(&b[fileSize - 4], crc32(b.data(), static_cast<uint32_t>(fileSize - 4)));
    return b;
}

inline const std::string& epoch_env()
{
    static const std::string e = "SOURCE_DATE_EPOCH=1700000000";
    return e;
}

// Entries of dir that a vellum run leaves behind: its work folder, or the
// fixed work folders older versions kept.
inline std::vector<std::string> work_leftovers(const std::string& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("vellum-work", 0) == 0 || name == "update" || name == "loader")
            found.push_back(name);
    }
    return found;
}

inline RunResult run_tool(const std::string& prog, std::vector<std::string> args, const std::string& cwd = "")
{
    args.insert(args.begin(), testutil::bin(prog));
    return testutil::run(args, cwd, {epoch_env()});
}

// Loader container from four entries; bootBytes sets the FlashBoot size and
// seed its content.
inline std::string make_loader(const std::string& dir, size_t bootBytes = 1100, uint8_t seed = 4)
{
    fs::create_directories(dir);
    testutil::write_file(dir + "/UsbData.bin", pattern(700, 1));
    testutil::write_file(dir + "/UsbBoot.bin", pattern(900, 2));
    testutil::write_file(dir + "/FlashData.bin", pattern(512, 3));
    testutil::write_file(dir + "/FlashBoot.bin", pattern(bootBytes, seed));
    const std::string out = dir + "/loader.bin";
    RunResult r = run_tool("ldrjoin", {"pack", "-c", "-ZT3308", "-v", "1.2", "-1", dir + "/UsbData.bin", "-2",
                                       dir + "/UsbBoot.bin", "-3", dir + "/FlashData.bin", "-3",
                                       dir + "/FlashBoot.bin", "-o", out});
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

// Package directory: parameter (MTD list), a U-Boot image and a raw boot
// partition of bootBytes (content from seed).
inline std::string make_package_dir(const std::string& dir, size_t bootBytes = 8192, uint8_t seed = 6)
{
    const std::string parameter = "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=x:0x800@0x2000(uboot),0x8000@0x2800(boot),"
                                  "-@0xa800(rootfs:grow)\n";
    return testfix::write_package_dir(dir, {{"parameter", "parameter.txt", Bytes(parameter.begin(), parameter.end())},
                                            {"uboot", "Image/uboot.img", uboot_image(4096)},
                                            {"boot", "Image/boot.img", pattern(bootBytes, seed)}});
}

inline std::string make_package(const std::string& dir, size_t bootBytes = 8192, uint8_t seed = 6)
{
    make_package_dir(dir + "/pkg", bootBytes, seed);
    return testfix::pack_package(dir + "/pkg", dir + "/package.img", {epoch_env()});
}

inline std::string make_update(const std::string& dir, size_t bootBytes = 8192, uint8_t seed = 6)
{
    const std::string loader = make_loader(dir + "/ldr");
    const std::string package = make_package(dir, bootBytes, seed);
    return testfix::stitch_update("ZT3308", loader, package, dir + "/update.img", {epoch_env()});
}

// ---- vellum ------------------------------------------------------------------

// A copy of vellum and the packers in a folder of its own, with an RSA-2048
// pair selected for the test chip in setting.ini.
class VellumEnv {
public:
    VellumEnv()
    {
        for (const char* p : {"vellum", "ldrjoin", "parcelkit", "fwstitch"})
            fs::copy_file(testutil::bin(p), m_dir / p);
        RunResult r = testutil::sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + priv() +
                                   " 2>/dev/null && openssl pkey -in " + priv() + " -pubout -out " + pub());
        EXPECT_EQ(r.status, 0) << r.out;
        configure("", "");
    }
    // Rewrites setting.ini with the offline state (sign_state) and the
    // folder of the exchange files (sign_out; empty: "out" beside vellum).
    void configure(const std::string& state, const std::string& signOut) const
    {
        testutil::write_file(m_dir / "setting.ini",
                             "[System]\nusing_hsm=false\nhsm_engine_id=\nhsm_private_key_id=\nhsm_public_key_id=\n"
                             "select_private_key=" + priv() + "\nselect_public_key=" + pub() +
                                 "\nsupport_chip=ZT3308\nselect_chip=ZT3308\nnew_idb=\nhard_sign_pss=\n"
                                 "hard_sign_big_hash=\nsign_state=" + state + "\nsign_out=" + signOut +
                                 "\nsign_flag=\nsign_soft_version=\nsign_nonce=\nsign_cert=\nsign_algo=\nbin_root_dir=\n");
    }
    std::string program() const { return m_dir / "vellum"; }
    // The default folder of the exchange files and the runs' work folders.
    std::string sign_data_dir() const { return m_dir / "out"; }
    RunResult run(const std::vector<std::string>& args, const std::string& cwd = "") const
    {
        std::vector<std::string> argv{program()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::run(argv, cwd, {epoch_env()});
    }

private:
    std::string priv() const { return m_dir / "priv.pem"; }
    std::string pub() const { return m_dir / "pub.pem"; }
    testutil::ScopedTempDir m_dir;
};

}  // namespace faults
