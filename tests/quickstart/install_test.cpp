// cmake --install into a staging root: the programs in one folder with links
// in bin/, the site settings in etc/ with a link beside vellum, a commented
// example of every setting, and an installed tree that runs the demo pipeline
// (its signing steps included) unchanged.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::ScopedTempDir;

const std::string kSettings = std::string(FWTOOLS_SOURCE_DIR) + "/vellum/setting.ini";

RunResult install(const std::string& root, const std::string& prefix)
{
    return testutil::run({FWTOOLS_CMAKE_COMMAND, "--install", FWTOOLS_BUILD_DIR, "--prefix", prefix}, "",
                         {"DESTDIR=" + root});
}

TEST(Install, ProgramsLinksSettingsAndTheDemoRun)
{
    ScopedTempDir tmp;
    // /usr puts the site settings into /etc (the package's layout), any other
    // prefix into <prefix>/etc with a link that stays inside the prefix.
    const struct {
        std::string prefix, etc, link;
    } layouts[] = {
        {"/usr", "/etc/fwtools", "/etc/fwtools/setting.ini"},
        {"/opt/fw", "/opt/fw/etc/fwtools", "../../etc/fwtools/setting.ini"},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.prefix);
        const std::string root = tmp / ("root" + std::to_string(&l - layouts));
        RunResult r = install(root, l.prefix);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string lib = root + l.prefix + "/libexec/fwtools";
        for (const char* p : {"vellum", "ingot", "lectern", "Bindery", "eccforge", "ldrjoin", "parcelkit", "fwstitch", "fwinfo"}) {
            SCOPED_TRACE(p);
            const std::string link = root + l.prefix + "/bin/" + p;
            ASSERT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(fs::read_symlink(link).string(), std::string("../libexec/fwtools/") + p);
            EXPECT_TRUE(fs::equivalent(link, lib + "/" + p));
            EXPECT_EQ(testutil::read_file(lib + "/" + p), testutil::read_file(testutil::bin(p)));
        }
        ASSERT_TRUE(fs::is_symlink(lib + "/setting.ini"));
        EXPECT_EQ(fs::read_symlink(lib + "/setting.ini").string(), l.link);
        EXPECT_EQ(testutil::read_text(root + l.etc + "/setting.ini"), testutil::read_text(kSettings));
    }

    // Started through its link, vellum finds its settings through the link
    // beside it.
    const std::string opt = tmp / "root1/opt/fw";
    fs::create_directories(tmp / "keys");
    RunResult r = testutil::run({opt + "/bin/vellum", "kk", "--out=" + (tmp / "keys")}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("setting.ini"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(tmp / "keys/private_key.pem"));

    // The installed demo against the installed programs; it leaves the
    // installed settings alone.
    const std::string demo = tmp / "root0/usr/share/fwtools/demo_pipeline.sh";
    ASSERT_TRUE(fs::exists(demo));
    r = testutil::run({"/bin/bash", demo, tmp / "root0/usr/libexec/fwtools", tmp / "demo"}, "",
                      {"DEMO_REQUIRE_ALL=1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\ndemo: all steps passed\n"), std::string::npos) << r.out;
    EXPECT_EQ(testutil::read_text(tmp / "root0/etc/fwtools/setting.ini"), testutil::read_text(kSettings));
}

TEST(Install, ExampleSettingsNameEveryKeyAndLoad)
{
    ScopedTempDir tmp;
    const std::string root = tmp / "root";
    RunResult r = install(root, "/opt/fw");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string example = root + "/opt/fw/share/doc/fwtools/examples/setting.ini";
    const std::string text = testutil::read_text(example);

    // Every key of the starting settings, uncommented, with its starting value.
    std::istringstream in(testutil::read_text(kSettings));
    int keys = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find('=') != std::string::npos) {
            ++keys;
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
        }
    EXPECT_GE(keys, 19);

    // vellum reads the commented file as its settings: cc finds every key it
    // needs and refuses the chip only because support_chip is empty.
    fs::copy_file(example, root + "/opt/fw/etc/fwtools/setting.ini", fs::copy_options::overwrite_existing);
    r = testutil::run({root + "/opt/fw/bin/vellum", "cc", "--chip=A"}, tmp.path());
    EXPECT_EQ(r.status, 253) << r.out;
    EXPECT_EQ(r.out.find("failed to get"), std::string::npos) << r.out;
    EXPECT_EQ(testutil::read_text(example), text);
}

// Every file the installed README links to (a picture, another document) is
// installed where the link leads.
TEST(Install, ReadmeLinksLeadToInstalledFiles)
{
    ScopedTempDir tmp;
    const std::string root = tmp / "root";
    ASSERT_EQ(install(root, "/usr").status, 0);
    const std::string doc = root + "/usr/share/doc/fwtools";
    const std::string readme = testutil::read_text(doc + "/README.md");
    int links = 0;
    for (size_t at = readme.find("]("); at != std::string::npos; at = readme.find("](", at + 2)) {
        const size_t end = readme.find(')', at);
        ASSERT_NE(end, std::string::npos);
        const std::string target = readme.substr(at + 2, end - at - 2);
        if (target.find("://") != std::string::npos || target.rfind('#', 0) == 0)
            continue;
        ++links;
        EXPECT_TRUE(fs::is_regular_file(doc + "/" + target)) << target;
    }
    EXPECT_GE(links, 1);
}

TEST(Install, InstallingAgainKeepsTheSiteSettings)
{
    ScopedTempDir tmp;
    const std::string root = tmp / "root", site = root + "/opt/fw/etc/fwtools/setting.ini";
    ASSERT_EQ(install(root, "/opt/fw").status, 0);
    const std::string changed = testutil::read_text(kSettings) + "support_chip=ZT2200\n";
    testutil::write_file(site, changed);
    RunResult r = install(root, "/opt/fw");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::read_text(site), changed);
    EXPECT_EQ(fs::read_symlink(root + "/opt/fw/libexec/fwtools/setting.ini").string(), "../../etc/fwtools/setting.ini");
}

}  // namespace
