// A description that names Firmware.img itself as an input (a user image, the
// DDR image or the loader, also through a link): reading it would copy the
// half-written image into itself behind "Generating firmware OK.". Refused
// with a "Packing Error:" line and exit 3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::ScopedTempDir;

std::string description(const std::string& ddr, const std::string& loader, const std::string& user)
{
    return "[System]\nFwVersion=1.2.3\n[IDBlock]\nPartOffset=0x40\nPartSize=0x400\nFlag=0x5\nDDR_Bin=" + ddr +
           "\nLoader_Bin=" + loader +
           "\n[UserPart1]\nName=a\nType=0x8\nFlag=0x1\nPartOffset=0x800\nPartSize=0x1000\nFile=" + user + "\n";
}

TEST(BinderyOutputAsInput, FirmwareImgIsNoInput)
{
    const struct {
        const char* name;
        std::string config;
        std::string named;  // the name in the error line
    } cases[] = {
        {"user image", description("ddr.bin", "loader.bin", "out/Firmware.img"), "out/Firmware.img"},
        {"user image through a link", description("ddr.bin", "loader.bin", "link.img"), "link.img"},
        {"DDR image", description("out/Firmware.img", "loader.bin", "a.img"), "out/Firmware.img"},
        {"loader", description("ddr.bin", "out/Firmware.img", "a.img"), "out/Firmware.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "ddr.bin", std::vector<uint8_t>(3000, 1));
        testutil::write_file(dir / "loader.bin", std::vector<uint8_t>(2049, 2));
        testutil::write_file(dir / "a.img", std::vector<uint8_t>(5000, 3));
        testutil::fs::create_directory(dir / "out");
        testutil::write_file(dir / "out/Firmware.img", std::vector<uint8_t>(3000, 4));  // an earlier run's
        ASSERT_EQ(symlink((dir / "out/Firmware.img").c_str(), (dir / "link.img").c_str()), 0);
        testutil::write_file(dir / "pack.ini", c.config);
        auto r = testutil::run({testutil::bin("Bindery"), "-P", dir / "pack.ini", dir / "out"});
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.out.find("Packing Error:" + c.named + " is the output file!\r\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Generating firmware OK."), std::string::npos) << r.out;
        EXPECT_FALSE(testutil::fs::exists(dir / "out/Firmware.md5"));
    }

    // The same description with its own images packs.
    ScopedTempDir dir;
    testutil::write_file(dir / "ddr.bin", std::vector<uint8_t>(3000, 1));
    testutil::write_file(dir / "loader.bin", std::vector<uint8_t>(2049, 2));
    testutil::write_file(dir / "a.img", std::vector<uint8_t>(5000, 3));
    testutil::fs::create_directory(dir / "out");
    testutil::write_file(dir / "pack.ini", description("ddr.bin", "loader.bin", "a.img"));
    auto r = testutil::run({testutil::bin("Bindery"), "-P", dir / "pack.ini", dir / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
