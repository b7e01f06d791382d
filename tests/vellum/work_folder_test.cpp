// The run's work folder (private, fresh, gone at the end, also when a signal
// ends the run) and the exchange files (never written through a link).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "signing/sign_common.h"
#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::read_text;
using testutil::write_file;
namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted and a test can compare them
// with a literal list. Links appear under their own names, and an empty folder gives an empty
// vector.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A stand-in ldrjoin in "fake/": its unpack records the modes and paths of
// its output folder and of the folder around it, leaves a file there, waits
// when HOLD is set, and fails.
void use_fake_ldrjoin(VellumEnv& env)
{
    fs::create_directory(env.path("fake"));
    const std::string script = env.path("fake/ldrjoin");
    // The script takes its fifth argument as the output folder. Its record is built in "$SEEN.tmp"
    // and then renamed, so a test that polls for SEEN never reads a half-written file. The last
    // line is the shell's own pid; exec keeps that pid, so it also names the sleep that holds the
    // packer open.
    write_file(script,
               "#!/bin/sh\n"
               "dir=\"$5\"\n"
               "echo x > \"$dir/FlashBoot.bin\"\n"
               "stat -c '%a %n' \"$dir\" \"$(dirname \"$dir\")\" > \"$SEEN.tmp\"\n"
               "echo $$ >> \"$SEEN.tmp\"\n"
               "mv \"$SEEN.tmp\" \"$SEEN\"\n"
               "if [ -n \"$HOLD\" ]; then exec sleep 30; fi\n"
               "exit 1\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    env.set("bin_root_dir", "fake");
}

TEST(WorkFolder, PrivateFreshAndGoneAfterTheRun)
{
    VellumEnv env;
    use_fake_ldrjoin(env);
    write_file(env.path("loader.bin"), make_loader(old_loader()));
    const std::string seen = env.path("seen");
    env.set_environ({"SEEN=" + seen});
    std::string first;
    // The second run is there for the comparison with the first folder name; in the first pass
    // that name is still empty and the check holds trivially.
    for (int run = 0; run < 2; ++run) {
        RunResult r = env.vellum({"sl", "--loader=" + env.path("loader.bin")});
        // The fake packer exits with 1, so the clean-up is checked here on the path of a failed
        // run.
        EXPECT_NE(r.status, 0) << r.out;
        std::vector<std::string> l = testutil::lines_of(read_text(seen));
        ASSERT_EQ(l.size(), 3u) << read_text(seen);
        // The record's second line is the mode, a space and the path: "700 /a/vellum-work.x"
        // without its first 4 characters is "/a/vellum-work.x".
        const std::string folder = l[1].substr(4);
        EXPECT_EQ(l[0], "700 " + folder + "/loader");
        EXPECT_EQ(l[1].substr(0, 4), "700 ");
        // parent_path() drops the trailing slash that out_dir() carries, so it is added back
        // before comparing.
        EXPECT_EQ(fs::path(folder).parent_path().string() + "/", env.out_dir());
        EXPECT_EQ(fs::path(folder).filename().string().rfind("vellum-work.", 0), 0u) << folder;
        EXPECT_NE(folder, first) << "a run reused the folder of another";
        first = folder;
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(entries(env.out_dir()), std::vector<std::string>{});
    }
}

TEST(WorkFolder, TmpdirWhenTheSignDataFolderIsReadOnly)
{
    VellumEnv env;
    use_fake_ldrjoin(env);
    write_file(env.path("loader.bin"), make_loader(old_loader()));
    testutil::ScopedTempDir tmp;
    env.set_environ({"SEEN=" + env.path("seen"), "TMPDIR=" + tmp.path()});
    // Root writes into any folder: it gets a read-only file system instead.
    const bool root = geteuid() == 0;
    // Permission bits don't stop root, but a read-only mount does. Mounting can itself be refused,
    // for instance in a container, and then the test is skipped.
    if (root && mount("tmpfs", env.out_dir().c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "no read-only folder for root";
    if (!root)
        fs::permissions(env.out_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    RunResult r = env.vellum({"sl", "--loader=" + env.path("loader.bin")});
    // The folder is made usable again before any check, because a failing ASSERT returns at once
    // and would leave the mount or the read-only mode behind.
    if (root)
        umount2(env.out_dir().c_str(), MNT_DETACH);
    else
        fs::permissions(env.out_dir(), fs::perms::owner_all);
    EXPECT_NE(r.status, 0) << r.out;
    std::vector<std::string> l = testutil::lines_of(read_text(env.path("seen")));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(fs::path(l[1].substr(4)).parent_path().string(), tmp.path());
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

// SIGINT, SIGTERM and SIGHUP to vellum alone while its packer runs: the
// packer is stopped and the work folder removed before the run ends.
TEST(WorkFolder, EndSignalRemovesTheFolder)
{
    // Each signal gets a new environment, so a record left by the previous round can't end the
    // wait below too early.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        VellumEnv env;
        use_fake_ldrjoin(env);
        write_file(env.path("loader.bin"), make_loader(old_loader()));
        const Bytes before = read_file(env.path("loader.bin"));
        const std::string seen = env.path("seen");
        // putenv keeps the pointer and makes no copy, so this string has to live until the exec.
        // It is set in the child only, which leaves the test's own environment unchanged.
        const std::string seen_env = "SEEN=" + seen;
        pid_t pid = fork();
        if (pid == 0) {
            putenv(const_cast<char*>(seen_env.c_str()));
            putenv(const_cast<char*>("HOLD=1"));
            const std::string prog = env.path("vellum"), arg = "--loader=" + env.path("loader.bin");
            execl(prog.c_str(), prog.c_str(), "sl", arg.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit keeps the child from running the test process's
            // exit handlers or flushing its copied buffers.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Waits up to 500 * 10 ms = 5 s for the packer's record, which shows that the work folder
        // exists and the packer is running.
        for (int i = 0; i < 500 && !fs::exists(seen); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(seen));
        std::vector<std::string> l = testutil::lines_of(read_text(seen));
        ASSERT_EQ(l.size(), 3u);
        const pid_t packer = static_cast<pid_t>(std::stol(l[2]));
        kill(pid, sig);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // The run must die from the signal itself; a normal exit with an error code would not
        // pass.
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig);
        EXPECT_EQ(entries(env.out_dir()), std::vector<std::string>{});
        // Signal 0 delivers nothing and only probes whether the pid exists. Without a stop by
        // vellum, the 30 s sleep would still be there.
        EXPECT_NE(kill(packer, 0), 0) << "the packer still runs";
        EXPECT_EQ(read_file(env.path("loader.bin")), before);
    }
}

// Starts vellum sl over env's loader with the fake ldrjoin holding, waits
// until the packer runs and kills both outright (SIGKILL), as a crash would:
// the run's work folder stays behind. Returns its path.
std::string folder_of_killed_run(VellumEnv& env)
{
    const std::string seen = env.path("seen");
    fs::remove(seen);
    const std::string seen_env = "SEEN=" + seen;
    pid_t pid = fork();
    if (pid == 0) {
        putenv(const_cast<char*>(seen_env.c_str()));
        putenv(const_cast<char*>("HOLD=1"));
        const std::string prog = env.path("vellum"), arg = "--loader=" + env.path("loader.bin");
        execl(prog.c_str(), prog.c_str(), "sl", arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(seen); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> l = testutil::lines_of(read_text(seen));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (l.size() != 3)
        return "";
    kill(static_cast<pid_t>(std::stol(l[2])), SIGKILL);
    return l[1].substr(4);
}

// As another user (uid), in a forked process: renames from to to.
bool rename_as(uid_t uid, const std::string& from, const std::string& to)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgid(uid) == 0 && setuid(uid) == 0 && rename(from.c_str(), to.c_str()) == 0 ? 0 : 1);
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The folder a killed run (SIGKILL) left behind goes with the next run. What
// only looks like one stays, and each that looks abandoned is named on
// standard error: a folder of the user's own with the prefix, a copy of a
// real one (its mark names another folder), the same one renamed, a folder
// of the user's that another user renamed to the prefix (a shared exchange
// folder without the sticky bit), the folder of a live run (locked), a
// just-made one and links.
TEST(WorkFolder, OnlyFoldersOfKilledRunsGo)
{
    VellumEnv env;
    use_fake_ldrjoin(env);
    write_file(env.path("loader.bin"), make_loader(old_loader()));
    const std::string out = env.out_dir();
    const std::string dead = folder_of_killed_run(env);
    ASSERT_FALSE(dead.empty());
    ASSERT_TRUE(fs::is_directory(dead));
    fs::copy(dead, out + "vellum-work.copy", fs::copy_options::recursive);
    const std::string renamed = folder_of_killed_run(env);
    ASSERT_FALSE(renamed.empty());
    fs::rename(renamed, out + "vellum-work.renamed");
    for (const char* name : {"vellum-work.backup", "vellum-work.live", "vellum-work.new", "keys"}) {
        fs::create_directories(out + name + "/loader");
        write_file(out + name + "/loader/FlashBoot.bin", std::string("x"));
    }
    fs::permissions(out + "keys", fs::perms::owner_all);
    write_file(out + "keys/private_key.pem", std::string("secret"));
    // Another user may write the folder but not the keys folder inside it.
    const bool root = geteuid() == 0;
    if (root) {
        fs::permissions(env.dir(), fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(out, fs::perms::all);
        ASSERT_TRUE(rename_as(4242, out + "keys", out + "vellum-work.keys"));
    } else {
        fs::rename(out + "keys", out + "vellum-work.keys");
    }
    std::vector<std::string> old = {"vellum-work.copy", "vellum-work.renamed", "vellum-work.backup",
                                    "vellum-work.live", "vellum-work.keys"};
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const std::string& name : old)
        fs::last_write_time(out + name, old_time);
    fs::last_write_time(dead, old_time);
    fs::create_directory(env.path("victim"));
    write_file(env.path("victim/keep"), std::string("k"));
    fs::create_directory_symlink(env.path("victim"), out + "vellum-work.link");
    int live = open((out + "vellum-work.live").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    RunResult r = env.vellum({"sl", "--loader=" + env.path("loader.bin")});
    close(live);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(dead)) << r.out;
    EXPECT_EQ(entries(out), (std::vector<std::string>{"vellum-work.backup", "vellum-work.copy",
                                                      "vellum-work.keys", "vellum-work.link",
                                                      "vellum-work.live", "vellum-work.new",
                                                      "vellum-work.renamed"}));
    EXPECT_EQ(read_text(out + "vellum-work.keys/private_key.pem"), "secret");
    EXPECT_EQ(read_text(env.path("victim/keep")), "k");
    const std::vector<std::string> lines = testutil::lines_of(r.out);
    for (const char* name : {"backup", "copy", "renamed", "keys"}) {
        const std::string line = "vellum: " + out + "vellum-work." + name +
                                 " looks like an abandoned work folder but carries no mark of a vellum "
                                 "run made as it: left alone";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1)
            << name << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("vellum-work.live"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("vellum-work.new"), std::string::npos) << r.out;
}

// A run whose folder cannot be locked (a file system without locks, here a
// flock that always fails with ENOLCK) could lose that folder to the
// cleanup of another run: it does not start work in it, and leaves nothing.
TEST(WorkFolder, AFolderThatCannotBeLockedIsNotUsed)
{
    if (!testutil::have_tool("cc"))
        GTEST_SKIP() << "no C compiler for the flock stand-in";
    VellumEnv env;
    use_fake_ldrjoin(env);
    write_file(env.path("loader.bin"), make_loader(old_loader()));
    write_file(env.path("noflock.c"), std::string("#include <errno.h>\n"
                                                  "int flock(int fd, int op) { (void)fd; (void)op; errno = ENOLCK; return -1; }\n"));
    RunResult cc = testutil::run({"/bin/sh", "-c", "cc -shared -fPIC -o noflock.so noflock.c"}, env.dir());
    ASSERT_EQ(cc.status, 0) << cc.out;
    testutil::ScopedTempDir tmp;
    // A sanitizer's runtime would insist on coming first.
    env.set_environ({"SEEN=" + env.path("seen"), "TMPDIR=" + tmp.path(), "LD_PRELOAD=" + env.path("noflock.so"),
                     "ASAN_OPTIONS=verify_asan_link_order=0"});
    RunResult r = env.vellum({"sl", "--loader=" + env.path("loader.bin")});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("failed to prepare " + env.out_dir() + "loader,err=" + std::to_string(ENOLCK)),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(env.path("seen"))) << "the packer ran in an unlocked folder";
    EXPECT_EQ(entries(env.out_dir()), std::vector<std::string>{});
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

// A link (or a second hard link) at an exchange-file name is refused: its
// target stays as it was, the input too, and no success line is printed.
TEST(ExchangeFiles, LinksAtTheirNamesAreRefused)
{
    Bytes uboot = pattern(8 * 1024, 5);
    // The clearing comes first, as it would otherwise wipe the mark at offset 0 and the value at
    // offset 28.
    std::memset(uboot.data(), 0, 2048);
    std::memcpy(uboot.data(), "LOADER", 6);
    put_le32(uboot.data() + 28, 32);
    const struct {
        const char* name;
        const char* cmd;
        const char* option;
        const char* file;
        bool hard;
        const char* success;
    } cases[] = {
        {"sl usb head", "sl", "--loader=", "si_usb_head.bin", false, "signing loader ok"},
        {"sl usb head, hard link", "sl", "--loader=", "si_usb_head.bin", true, "signing loader ok"},
        {"sl new format", "sl", "--loader=", "si_flash_head.bin", false, "signing loader ok"},
        {"si", "si", "--img=", "si_img_01.bin", false, "signing img ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env;
        // The case is picked by its name, so renaming that table entry would silently turn it into
        // an old-format run.
        const bool new_format = std::string(c.name) == "sl new format";
        if (new_format)
            env.set("select_chip", "NEW");
        const std::string input = env.path(std::string(c.cmd) == "si" ? "img.bin" : "loader.bin");
        write_file(input, std::string(c.cmd) == "si" ? uboot : make_loader(new_format ? new_loader() : old_loader()));
        const Bytes before = read_file(input);
        const std::string victim = env.path("victim");
        write_file(victim, std::string("keep me"));
        const std::string at = env.out_dir() + c.file;
        // A hard link looks like a regular file and has no target to read; its link count of 2
        // gives it away. Hence the different refusal text expected below.
        if (c.hard)
            fs::create_hard_link(victim, at);
        else
            fs::create_symlink(victim, at);
        env.set("sign_state", "extract");
        RunResult r = env.vellum({c.cmd, c.option + input});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_FALSE(has_line(r.out, c.success)) << r.out;
        EXPECT_NE(r.out.find(c.hard ? " is not a plain file of its own: refused"
                                    : " is a symbolic link: refused"),
                  std::string::npos)
            << r.out;
        // Both kinds of link lead to this content, so a write through either would change it.
        EXPECT_EQ(read_text(victim), "keep me");
        EXPECT_EQ(read_file(input), before);
    }
}

// An input read for rewriting (si, sd, sb, sl and sf read theirs so) is
// replaced only in the folder it was read from and only while its name still
// names the file read; a link given as the input has its file replaced.
TEST(InputFiles, ReplacedOnlyWhereAndWhileTheyWereRead)
{
    const struct {
        const char* name;
        // Done between the read and the replace, in the test folder.
        std::function<void(const std::string& dir)> meanwhile;
        bool replaced;       // the replace succeeds
        const char* result;  // file that holds the new bytes when it does
    } cases[] = {
        {"nothing", [](const std::string&) {}, true, "in/input"},
        {"swapped for a link",
         [](const std::string& d) {
             fs::rename(d + "/in/input", d + "/in/input.read");
             fs::create_symlink(d + "/victim", d + "/in/input");
         },
         false, nullptr},
        {"another file renamed over it",
         [](const std::string& d) {
             fs::rename(d + "/in/input", d + "/in/input.read");
             fs::copy_file(d + "/victim", d + "/in/input");
         },
         false, nullptr},
        {"its folder swapped for a link",
         [](const std::string& d) {
             fs::rename(d + "/in", d + "/in.moved");
             fs::create_directory(d + "/elsewhere");
             write_file(d + "/elsewhere/input", std::string("victim"));
             fs::create_directory_symlink(d + "/elsewhere", d + "/in");
         },
         true, "in.moved/input"},
    };
    for (bool through_link : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (through_link ? ", given as a link" : ""));
            testutil::ScopedTempDir tmp;
            const std::string d = tmp.path();
            fs::create_directory(d + "/in");
            write_file(d + "/in/input", std::string("input"));
            fs::permissions(d + "/in/input", fs::perms(0640));
            write_file(d + "/victim", std::string("victim"));
            const std::string given = through_link ? d + "/given" : d + "/in/input";
            if (through_link)
                fs::create_symlink(d + "/in/input", given);
            Bytes data;
            ASSERT_TRUE(read_input_file(given, data));
            EXPECT_EQ(std::string(data.begin(), data.end()), "input");
            c.meanwhile(d);
            const Bytes signed_bytes = {'n', 'e', 'w'};
            errno = 0;
            EXPECT_EQ(replace_file(given, signed_bytes), c.replaced);
            const int err = errno;
            EXPECT_EQ(read_text(d + "/victim"), "victim");
            if (fs::exists(d + "/elsewhere")) {
                EXPECT_EQ(read_text(d + "/elsewhere/input"), "victim");
            }
            if (!c.replaced) {
                EXPECT_EQ(err, ESTALE);
                EXPECT_EQ(read_text(d + "/in/input.read"), "input");
                continue;
            }
            EXPECT_EQ(read_text(d + "/" + c.result), "new");
            EXPECT_EQ(fs::status(d + "/" + c.result).permissions(), fs::perms(0640));
            if (through_link) {
                EXPECT_TRUE(fs::is_symlink(given));
            }
        }
    }
}

}  // namespace
}  // namespace signtest
