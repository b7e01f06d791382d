// The Debian package: lintian clean, its version naming a test-key build, and
// its life as root installs it and a user who is not root signs with it:
// dpkg into a scratch root, vellum and the installed demo run through runuser
// with VELLUM_HOME, nothing written outside the user's folders, and a purge
// that leaves nothing behind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "vellum/update_env.h"

namespace {

namespace fs = std::filesystem;
using signtest::Bytes;
using testutil::RunResult;
using testutil::ScopedTempDir;
using testutil::run;
using testutil::sh;

const char kTestKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string tool(const std::string& name)
{
    std::string p = sh("PATH=$PATH:/usr/sbin:/sbin command -v " + name).out;
    return p.substr(0, p.find('\n'));
}

// The package of this build, made by cpack in dir.
std::string build_package(const std::string& dir)
{
    RunResult r = run({FWTOOLS_CPACK_COMMAND, "-G", "DEB", "-B", dir, "--config",
                       std::string(FWTOOLS_BUILD_DIR) + "/CPackConfig.cmake"},
                      FWTOOLS_BUILD_DIR);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".deb")
            return e.path();
    return "";
}

std::string deb_field(const std::string& deb, const std::string& field)
{
    std::string v = run({tool("dpkg-deb"), "-f", deb, field}).out;
    return v.substr(0, v.find('\n'));
}

TEST(Package, LintianCleanAndNamedForItsKey)
{
    if (tool("lintian").empty() || tool("dpkg-deb").empty() || tool("dpkg-shlibdeps").empty())
        GTEST_SKIP() << "lintian or dpkg-dev is not installed";
    ScopedTempDir tmp;
    const std::string deb = build_package(tmp.path());
    ASSERT_FALSE(deb.empty());
    // Warnings fail too, unless packaging/lintian-overrides explains them;
    // an override that no longer silences anything has to go.
    RunResult r = run({tool("lintian"), "--fail-on", "error,warning", "--display-info", deb});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("unused-override"), std::string::npos) << r.out;

    std::string key = FWTOOLS_TEST_KEY;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    EXPECT_EQ(deb_field(deb, "Version"),
              std::string(FWTOOLS_VERSION) + (key == kTestKey ? "+testkey" : "") + "-1");
    const std::string depends = deb_field(deb, "Depends");
    for (const char* lib : {"libc6", "libssl3", "libstdc++6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << depends;
    EXPECT_EQ(run({tool("dpkg-deb"), "-I", deb, "conffiles"}).out, "/etc/fwtools/setting.ini\n");
    // The completion it ships loads only where bash-completion is installed.
    EXPECT_EQ(deb_field(deb, "Recommends"), "bash-completion");
}

TEST(Package, VersionCarriesTestKeyOnlyForTheTestKey)
{
    const struct {
        const char* key;
        const char* version;
    } cases[] = {
        {"0F1E2D3C4B5A69788796A5B4C3D2E1F0", "+testkey\")"},
        {"00112233445566778899aabbccddeeff", "\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ScopedTempDir build;
        RunResult r = run({FWTOOLS_CMAKE_COMMAND, "-S", FWTOOLS_SOURCE_DIR, "-B", build.path(),
                           std::string("-DSCRAMBLER_KEY=") + c.key, "-DFWTOOLS_TESTS=OFF", "-DFWTOOLS_BENCH=OFF"});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string config = testutil::read_text(build / "CPackConfig.cmake");
        EXPECT_NE(config.find(std::string("set(CPACK_DEBIAN_PACKAGE_VERSION \"") + FWTOOLS_VERSION + c.version),
                  std::string::npos);
    }
}

// Every entry below root (the dpkg database excepted) with its type, mode,
// owner, size, modification time and link target, one per line, sorted.
std::string tree(const std::string& root)
{
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().string().substr(root.size());
        if (rel == "/var/lib/dpkg") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        lstat(it->path().c_str(), &st);
        std::string line = rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode))
            line += " -> " + fs::read_symlink(it->path()).string();
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// The paths below root, without the dpkg database and its parents.
std::string left_in(const std::string& root)
{
    return sh("cd '" + root + "' && find . -mindepth 1 -path ./var/lib/dpkg -prune -o ! -path ./var ! -path ./var/lib -print | sort").out;
}

// dpkg working on the scratch root with its own database. The libraries the
// package depends on are those of this machine, hence --force-depends.
RunResult dpkg(const std::string& root, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {tool("dpkg"), "--force-not-root", "--force-depends", "--force-script-chrootless",
                                     "--instdir=" + root, "--admindir=" + root + "/var/lib/dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// A user made for this test (no home folder made, no login shell) and
// removed at the end, on every path. The name holds the process id, so that
// parallel runs get different users.
class CTestUser {
public:
    CTestUser() : m_name("fwdeploy" + std::to_string(getpid()))
    {
        for (int i = 0; i < 20; ++i) {
            RunResult r = run({tool("useradd"), "-M", "-s", "/usr/sbin/nologin", m_name});
            if (r.status == 9)  // left by a killed run with the same process id
                remove();
            else if (r.status == 0)
                break;
            // useradd fails while another one holds the lock of /etc/passwd.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (const passwd* pw = getpwnam(m_name.c_str()))
            m_uid = pw->pw_uid, m_gid = pw->pw_gid;
    }
    ~CTestUser() { remove(); }
    CTestUser(const CTestUser&) = delete;
    CTestUser& operator=(const CTestUser&) = delete;

    bool made() const { return m_uid != 0; }
    const std::string& name() const { return m_name; }
    void own(const std::string& path) const { EXPECT_EQ(chown(path.c_str(), m_uid, m_gid), 0) << path; }

private:
    void remove()
    {
        for (int i = 0; i < 20 && getpwnam(m_name.c_str()); ++i) {
            run({tool("userdel"), m_name});
            if (getpwnam(m_name.c_str()))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// The README's steps for the installed package, as a user copies them: the
// root step (its "sudo" lines) and the steps of every user after the blank
// line, with /etc/fwtools/ moved into the scratch root.
struct STRUCT_README_STEPS {
    std::string root, user;
};
STRUCT_README_STEPS readme_steps(const std::string& scratchRoot)
{
    STRUCT_README_STEPS steps;
    const std::vector<std::string> lines =
        testutil::lines_of(testutil::read_text(std::string(FWTOOLS_SOURCE_DIR) + "/README.md"));
    auto at = std::find(lines.begin(), lines.end(), "    # once, as root: the site's chip lists (here the demo's chips)");
    EXPECT_NE(at, lines.end()) << "the README lost its steps for the installed package";
    std::string* part = &steps.root;
    for (; at != lines.end() && (at->empty() || at->rfind("    ", 0) == 0); ++at) {
        if (at->empty()) {
            if (!part->empty())
                part = &steps.user;
            continue;
        }
        std::string l = at->substr(4);
        if (l.rfind("sudo ", 0) == 0)
            l.erase(0, 5);
        for (size_t p; (p = l.find(" /etc/fwtools/")) != std::string::npos;)
            l.replace(p + 1, 1, scratchRoot + "/");
        *part += l + "\n";
    }
    EXPECT_NE(steps.user.find("vellum sl --loader=loader.bin\n"), std::string::npos) << steps.user;
    return steps;
}

TEST(Package, InstalledUsedByAUserWhoIsNotRootAndPurged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (useradd, runuser)";
    for (const char* t : {"runuser", "useradd", "userdel", "dpkg", "dpkg-shlibdeps"})
        if (tool(t).empty())
            GTEST_SKIP() << t << " is not installed";

    ScopedTempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    fs::create_directory(tmp / "pkg");
    const std::string deb = build_package(tmp / "pkg");
    ASSERT_FALSE(deb.empty());

    // Installed as root into a scratch root; the site fills in its chips
    // with the README's root step.
    const std::string root = tmp / "root", lib = root + "/usr/libexec/fwtools";
    fs::create_directories(root + "/var/lib/dpkg/info");
    fs::create_directories(root + "/var/lib/dpkg/updates");
    testutil::write_file(root + "/var/lib/dpkg/status", std::string());
    RunResult r = dpkg(root, {"-i", deb});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(fs::read_symlink(lib + "/setting.ini").string(), "/etc/fwtools/setting.ini");
    const std::string site = root + "/etc/fwtools/setting.ini";
    const STRUCT_README_STEPS readme = readme_steps(root);
    r = run({"/bin/sh", "-e", "-c", readme.root});
    ASSERT_EQ(r.status, 0) << readme.root << r.out;
    const std::string settings = testutil::read_text(site);
    for (const char* line : {"\nsupport_chip=ZT1100|ZT2200\n", "\nnew_idb=ZT2200\n", "\nhard_sign_pss=ZT2200\n"})
        EXPECT_NE(settings.find(line), std::string::npos) << settings;

    // The user's folder (VELLUM_HOME inside it) and an output folder holding
    // a new-format loader and an update image to sign.
    CTestUser user;
    ASSERT_TRUE(user.made());
    const std::string home = tmp / "home", out = tmp / "out", vhome = home + "/vellum";
    for (const std::string& d : {home, out}) {
        fs::create_directory(d);
        fs::permissions(d, fs::perms::owner_all);
        user.own(d);
    }
    {
        signtest::VellumEnv fixtures;
        testutil::write_file(out + "/loader.bin", signtest::make_loader(signtest::new_loader()));
        fs::copy_file(signtest::make_update(fixtures, signtest::ldrjoin_loader(fixtures, signtest::new_loader()), true),
                      out + "/update.img");
        for (const char* f : {"/loader.bin", "/update.img"})
            user.own(out + f);
    }
    const std::string installed = tree(root);

    auto as_user = [&](const std::vector<std::string>& cmd) {
        std::vector<std::string> argv = {tool("runuser"), "-u", user.name(), "--", "/usr/bin/env", "-i",
                                         "PATH=/usr/bin:/bin", "HOME=" + home, "TMPDIR=" + home + "/tmp",
                                         "VELLUM_HOME=" + vhome};
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        return run(argv, out);
    };
    r = as_user({"/bin/sh", "-c", "mkdir \"$VELLUM_HOME\" \"$TMPDIR\" && cp " + site + " \"$VELLUM_HOME\"/"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The README's steps of every user, as they stand, on a loader of their
    // own (the installed programs first on PATH).
    fs::create_directory(out + "/readme");
    fs::copy_file(out + "/loader.bin", out + "/readme/loader.bin");
    user.own(out + "/readme");
    user.own(out + "/readme/loader.bin");
    r = run({tool("runuser"), "-u", user.name(), "--", "/usr/bin/env", "-i", "PATH=" + root + "/usr/bin:/usr/bin:/bin",
             "HOME=" + home, "TMPDIR=" + home + "/tmp", "/bin/sh", "-e", "-c", readme.user},
            out + "/readme");
    ASSERT_EQ(r.status, 0) << readme.user << r.out;
    EXPECT_NE(r.out.find("\nsigning loader ok\n"), std::string::npos) << r.out;
    EXPECT_NE(testutil::read_file(out + "/readme/loader.bin"), testutil::read_file(out + "/loader.bin"));
    const std::string vellum = root + "/usr/bin/vellum";
    const std::vector<std::vector<std::string>> steps = {
        {vellum, "kk", "--bits=2048", "--out=" + vhome},
        {vellum, "lk", "--key=" + vhome + "/private_key.pem", "--pubkey=" + vhome + "/public_key.pem"},
        {vellum, "cc", "--chip=ZT2200"},
        {vellum, "sl", "--loader=" + out + "/loader.bin"},
        {vellum, "vl", "--loader=" + out + "/loader.bin"},
        {vellum, "sf", "--firmware=" + out + "/update.img"},
        {vellum, "vf", "--firmware=" + out + "/update.img"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step[1]);
        r = as_user(step);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    const std::string state = testutil::read_text(vhome + "/setting.ini");
    EXPECT_NE(state.find("\nselect_chip=ZT2200\n"), std::string::npos) << state;
    signtest::Pkey pub = signtest::load_pub(vhome + "/public_key.pem");
    ASSERT_TRUE(pub);
    signtest::Loader signed_ldr = signtest::parse_loader(testutil::read_file(out + "/loader.bin"));
    signtest::expect_nidb_signed(signtest::find_entry(signed_ldr, 4, "FlashHead")->data, pub.get(), "rsa");

    // The installed demo runs for this user too, every step of it, with
    // the tools it needs found where Debian puts them (sgdisk in /usr/sbin,
    // which is not on the user's PATH).
    r = as_user({"DEMO_REQUIRE_ALL=1", "/bin/bash", root + "/usr/share/fwtools/demo_pipeline.sh", lib,
                 home + "/demo"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\ndemo: all steps passed\n"), std::string::npos) << r.out;

    // Nothing changed in the installed tree (site settings included), and
    // the user owns nothing in the folders every user can write to, outside
    // its own two.
    EXPECT_EQ(tree(root), installed);
    r = sh("find /tmp /var/tmp /dev/shm '" + tmp.path() + "' -user " + user.name() + " 2>/dev/null");
    EXPECT_NE(r.out.find(vhome + "/setting.ini\n"), std::string::npos) << r.out;
    std::istringstream owned(r.out);
    for (std::string p; std::getline(owned, p);)
        EXPECT_TRUE(p == home || p == out || p.rfind(home + "/", 0) == 0 || p.rfind(out + "/", 0) == 0) << p;

    // What a root run without VELLUM_HOME leaves beside the programs (the
    // settings lock, the default sign data folder) goes with the package;
    // removing keeps the changed site settings only, purging them too.
    testutil::write_file(lib + "/setting.ini.lock", std::string());
    fs::create_directory(lib + "/out");
    r = dpkg(root, {"-r", "fwtools"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(left_in(root), "./etc\n./etc/fwtools\n./etc/fwtools/setting.ini\n");
    EXPECT_EQ(testutil::read_text(site), settings);
    r = dpkg(root, {"-P", "fwtools"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(left_in(root), "");
}

}  // namespace
