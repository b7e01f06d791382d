// cmake --install into a staging root: the programs in one folder with links
// in bin/, the starting setting.ini beside vellum, and an installed tree that
// runs the demo pipeline (its signing steps included) unchanged.
#include <gtest/gtest.h>

#include <string>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::ScopedTempDir;

TEST(Install, ProgramsLinksSettingsAndTheDemoRun)
{
    ScopedTempDir tmp;
    const std::string root = tmp / "root";
    RunResult r = testutil::run({FWTOOLS_CMAKE_COMMAND, "--install", FWTOOLS_BUILD_DIR, "--prefix", "/usr"}, "",
                                {"DESTDIR=" + root});
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string lib = root + "/usr/libexec/fwtools";
    for (const char* p : {"vellum", "ingot", "lectern", "Bindery", "eccforge", "ldrjoin", "parcelkit", "fwstitch"}) {
        SCOPED_TRACE(p);
        const std::string link = root + "/usr/bin/" + p;
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link).string(), std::string("../libexec/fwtools/") + p);
        EXPECT_TRUE(fs::equivalent(link, lib + "/" + p));
        EXPECT_EQ(testutil::read_file(lib + "/" + p), testutil::read_file(testutil::bin(p)));
    }
    EXPECT_EQ(testutil::read_text(lib + "/setting.ini"),
              testutil::read_text(std::string(FWTOOLS_SOURCE_DIR) + "/vellum/setting.ini"));

    // Started through its link, vellum finds its settings in its own folder.
    fs::create_directories(tmp / "keys");
    r = testutil::run({root + "/usr/bin/vellum", "kk", "--out=" + (tmp / "keys")}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("setting.ini"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(tmp / "keys/private_key.pem"));

    // The installed demo against the installed programs.
    const std::string demo = root + "/usr/share/fwtools/demo_pipeline.sh";
    ASSERT_TRUE(fs::exists(demo));
    r = testutil::run({"/bin/bash", demo, lib, tmp / "demo"}, "", {"DEMO_REQUIRE_ALL=1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\ndemo: all steps passed\n"), std::string::npos) << r.out;
    // The installed settings were not touched by the demo.
    EXPECT_EQ(testutil::read_text(lib + "/setting.ini"),
              testutil::read_text(std::string(FWTOOLS_SOURCE_DIR) + "/vellum/setting.ini"));
}

}  // namespace
