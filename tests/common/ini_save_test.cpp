// Saving an INI store over an existing file: a save that fails half-way (full
// disk, quota, file size limit) keeps the old file whole, a link keeps
// pointing at the saved file, the file keeps its mode, and no temporary file
// is left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/cmIniFile.h"
#include "support/testutil.h"

namespace {

namespace fs = testutil::fs;

const std::string kOld = "[System]\nsupport_chip=A|B\nselect_private_key=/keys/p.pem\n";

size_t entries_in(const std::string& dir)
{
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

// Saves in a child whose file size limit lets no byte through; the child's
// exit status is 0 when Save reported the failure.
int save_with_no_room(const cm::cmIniFileA& ini, const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {0, 0};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(ini.Save(path, true) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IniSaveFile, FailedSaveKeepsTheOldFile)
{
    testutil::ScopedTempDir dir;
    const std::string path = dir / "setting.ini";
    testutil::write_file(path, kOld);
    cm::cmIniFileA ini;
    ASSERT_TRUE(ini.Load(path, false));
    ini.SetKeyValue("System", "select_chip", "A");

    EXPECT_EQ(save_with_no_room(ini, path), 0);
    EXPECT_EQ(testutil::read_text(path), kOld);
    EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left

    ASSERT_TRUE(ini.Save(path, true));
    EXPECT_EQ(testutil::read_text(path), kOld + "select_chip=A\n");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(IniSaveFile, LinkModeAndNewFiles)
{
    testutil::ScopedTempDir dir;
    cm::cmIniFileA ini;
    ini.SetKeyValue("System", "k", "v");

    // The target of a link is saved; the link stays a link.
    fs::create_directory(dir / "real");
    testutil::write_file(dir / "real/setting.ini", kOld);
    fs::create_symlink(dir / "real/setting.ini", dir / "setting.ini");
    ASSERT_TRUE(ini.Save(dir / "setting.ini", true));
    EXPECT_TRUE(fs::is_symlink(dir / "setting.ini"));
    EXPECT_EQ(testutil::read_text(dir / "real/setting.ini"), "[System]\nk=v\n");
    EXPECT_EQ(entries_in(dir / "real"), 1u);

    // An owner-only file stays owner-only.
    const std::string priv = dir / "private.ini";
    testutil::write_file(priv, kOld);
    ASSERT_EQ(chmod(priv.c_str(), 0600), 0);
    ASSERT_TRUE(ini.Save(priv, true));
    struct stat st {};
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testutil::read_text(priv), "[System]\nk=v\n");

    // A new file gets the usual mode for the umask.
    const mode_t mask = umask(022);
    ASSERT_TRUE(ini.Save(dir / "new.ini", false));
    umask(mask);
    ASSERT_EQ(stat((dir / "new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
