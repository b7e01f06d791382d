// What a packer run killed outright (SIGKILL) leaves, and what the next run
// of the same program removes: never a truncated file at an item's name,
// and only run folders it can prove are its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "packers_fixture.h"

using namespace pktest;
using testutil::read_file;
using testutil::ScopedTempDir;
using testutil::write_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every entry below dir (relative paths), hidden ones included; files with
// their bytes.
std::map<std::string, Bytes> tree_of(const std::string& dir)
{
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] =
            e.is_regular_file() && !e.is_symlink() ? read_file(e.path().string()) : Bytes{};
    return out;
}

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// A package directory d of n items of size bytes each below Image/.
void make_items(const std::string& d, int n, size_t size, uint32_t seed)
{
    fs::create_directories(d + "/Image");
    std::string list = "package-file\tpackage-file\n";
    for (int i = 0; i < n; ++i) {
        const std::string path = "Image/part" + std::to_string(i) + ".img";
        write_file(d + "/" + path, pattern(size, seed + static_cast<uint32_t>(i)));
        list += "part" + std::to_string(i) + "\t" + path + "\n";
    }
    write_file(d + "/package-file", list);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        testutil::exec_argv(argv);
    }
    return pid;
}

int finish(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A kill that lands in the few system calls between making a run folder or
// a temporary file and recording it leaves that entry unproved, so the next
// run keeps it; such an entry is hidden and always empty.
bool unproved_leftover(const fs::path& p)
{
    return p.filename().string()[0] == '.' && !fs::is_symlink(p) &&
           (fs::is_directory(p) ? fs::is_empty(p) : fs::is_regular_file(p) && fs::file_size(p) == 0);
}

// tree_of and names_in without such entries.
std::map<std::string, Bytes> kept_tree(const std::string& dir)
{
    auto out = tree_of(dir);
    for (auto it = out.begin(); it != out.end();)
        it = unproved_leftover(dir + "/" + it->first) ? out.erase(it) : std::next(it);
    return out;
}

std::set<std::string> kept_names(const std::string& dir)
{
    std::set<std::string> out;
    for (const std::string& name : names_in(dir))
        if (!unproved_leftover(dir + "/" + name))
            out.insert(name);
    return out;
}

// Kill points spread over a run of the given length, the first very early.
std::vector<Clock::duration> kill_points(Clock::duration total)
{
    std::vector<Clock::duration> out = {std::chrono::microseconds(300)};
    for (double f : {0.15, 0.3, 0.45, 0.6, 0.75, 0.85, 0.95})
        out.push_back(std::chrono::duration_cast<Clock::duration>(total * f));
    return out;
}

// parcelkit -unpack killed at points of its run, into a folder that does
// not exist yet and into one that holds an older unpacking and a file of
// the user's: every file at an item's name is the old one or the complete
// new one (in a new folder: nothing, or the whole folder), and the next run
// leaves exactly the unpacked tree, with no temporary or run folder beside.
TEST(PackerLeftovers, KilledUnpackLeavesNoTruncatedItem)
{
    ScopedTempDir tmp;
    make_items(tmp / "old", 12, 3 << 20, 100);
    make_items(tmp / "new", 12, 3 << 20, 200);
    ASSERT_EQ(run_in(tmp.path(), "parcelkit", {"-pack", "old", "old.pkg"}).status, 0);
    ASSERT_EQ(run_in(tmp.path(), "parcelkit", {"-pack", "new", "new.pkg"}).status, 0);
    ASSERT_EQ(run_in(tmp.path(), "parcelkit", {"-unpack", "old.pkg", "ref_old"}).status, 0);
    const auto t0 = Clock::now();
    ASSERT_EQ(run_in(tmp.path(), "parcelkit", {"-unpack", "new.pkg", "ref_new"}).status, 0);
    const auto total = Clock::now() - t0;
    const auto old_tree = tree_of(tmp / "ref_old"), new_tree = tree_of(tmp / "ref_new");
    const mode_t mask = umask(0);
    umask(mask);

    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "into an existing folder" : "into a new folder");
        const std::string work = tmp / (existing ? "ex" : "nw");
        for (const auto delay : kill_points(total)) {
            fs::remove_all(work);
            fs::create_directories(work);
            if (existing) {
                fs::copy(tmp / "ref_old", work + "/out", fs::copy_options::recursive);
                write_file(work + "/out/mine.txt", std::string("the user's"));
            }
            const std::vector<std::string> argv = {testutil::bin("parcelkit"), "-unpack", tmp / "new.pkg", "out"};
            const pid_t pid = spawn(argv, work);
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
            finish(pid);

            if (fs::exists(work + "/out")) {
                const auto now = tree_of(work + "/out");
                if (!existing) {
                    EXPECT_EQ(now, new_tree) << "a new folder stands at its name before it is complete";
                }
                for (const auto& [rel, data] : new_tree) {
                    auto found = now.find(rel);
                    const auto old = old_tree.find(rel);
                    if (found != now.end() && found->second != data) {
                        EXPECT_TRUE(old != old_tree.end() && found->second == old->second)
                            << rel << " is neither the old file nor the new one";
                    }
                }
            }
            // The next run ends with exactly the unpacked tree.
            ASSERT_EQ(finish(spawn(argv, work)), 0);
            EXPECT_EQ(kept_names(work), std::set<std::string>{"out"});
            auto expect = new_tree;
            if (existing)
                expect["mine.txt"] = Bytes{'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's'};
            EXPECT_EQ(kept_tree(work + "/out"), expect);
            if (!existing) {
                EXPECT_EQ(fs::status(work + "/out").permissions(), static_cast<fs::perms>(0777 & ~mask));
            }
        }
    }
}

// SIGTERM or SIGHUP at points of an unpacking into a new folder: the run
// removes what it made, so the folder holds nothing new, or the whole
// unpacked folder when the signal came after it was renamed into place.
TEST(PackerLeftovers, EndSignalsLeaveNothingBehind)
{
    ScopedTempDir tmp;
    make_items(tmp / "d", 12, 3 << 20, 400);
    ASSERT_EQ(run_in(tmp.path(), "parcelkit", {"-pack", "d", "p.pkg"}).status, 0);
    const std::vector<std::string> argv = {testutil::bin("parcelkit"), "-unpack", tmp / "p.pkg", "out"};
    const std::string work = tmp / "w";
    fs::create_directories(work);
    const auto t0 = Clock::now();
    ASSERT_EQ(finish(spawn(argv, work)), 0);
    const auto total = Clock::now() - t0;
    const auto reference = tree_of(work + "/out");
    for (const int sig : {SIGTERM, SIGHUP}) {
        for (const auto delay : kill_points(total)) {
            fs::remove_all(work + "/out");
            const pid_t pid = spawn(argv, work);
            std::this_thread::sleep_for(delay);
            kill(pid, sig);
            const int status = finish(pid);
            EXPECT_TRUE(status == 0 || status == 128 + sig) << status;
            const std::set<std::string> left = names_in(work);
            if (left.empty() && status != 0)
                continue;
            EXPECT_EQ(left, std::set<std::string>{"out"});
            EXPECT_EQ(tree_of(work + "/out"), reference);
        }
    }
}

// parcelkit -pack killed at points: the next run leaves the folder with its
// inputs and the one output (fwstitch and ldrjoin write theirs the same way).
TEST(PackerLeftovers, KilledPackLeavesNothingAfterTheNextRun)
{
    ScopedTempDir tmp;
    make_items(tmp / "d", 8, 4 << 20, 300);
    ASSERT_EQ(run_in(tmp.path(), "parcelkit", {"-pack", "d", "in.pkg"}).status, 0);
    const std::set<std::string> inputs = names_in(tmp.path());
    const std::vector<std::string> argv = {testutil::bin("parcelkit"), "-pack", "d", "out.pkg"};
    const auto t0 = Clock::now();
    ASSERT_EQ(finish(spawn(argv, tmp.path())), 0);
    const auto total = Clock::now() - t0;
    const Bytes reference = read_file(tmp / "out.pkg");
    for (const auto delay : kill_points(total)) {
        fs::remove(tmp / "out.pkg");
        const pid_t pid = spawn(argv, tmp.path());
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
        finish(pid);
        ASSERT_EQ(finish(spawn(argv, tmp.path())), 0);
        auto expect = inputs;
        expect.insert("out.pkg");
        EXPECT_EQ(kept_names(tmp.path()), expect);
        EXPECT_EQ(read_file(tmp / "out.pkg"), reference);
    }
}

// Runs body in a child process, which ends it with SIGKILL (no destructor,
// no cleanup), as a killed run ends.
void killed_run(const std::function<void()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(1);
    }
    ASSERT_EQ(finish(pid), 128 + SIGKILL);
}

std::string only_run_folder(const std::string& dir, const std::string& target)
{
    std::string found;
    for (const std::string& name : names_in(dir))
        if (name.rfind("." + target + ".", 0) == 0 && fs::is_directory(dir + "/" + name))
            found = name;
    return found;
}

// The cleanup removes the run folders of runs that were killed, and the
// temporary files they list; a look-alike of every kind stays: a folder
// without a mark, a copy of a marked folder, a mark of another program, a
// link, a live run's folder, and a listed temporary that was replaced.
TEST(PackerLeftovers, OnlyProvenAbandonedRunsAreRemoved)
{
    ScopedTempDir tmp;
    const std::string top = tmp.path();
    fs::create_directories(top + "/ex");
    std::string err;
    killed_run([&] {
        packers::CUnpackDir d;
        packers::CAtomicFile f;
        if (d.Open(top + "/new", err) && d.OpenFile("a.bin", f, err) && f.Write("partial", 7, err))
            raise(SIGKILL);
    });
    killed_run([&] {
        packers::CUnpackDir d;
        packers::CAtomicFile a, b;
        if (d.Open(top + "/ex", err) && d.OpenFile("sub/a.bin", a, err) && d.OpenFile("b.bin", b, err) &&
            a.Write("partial", 7, err) && b.Write("partial", 7, err))
            raise(SIGKILL);
    });
    const std::string killed_new = only_run_folder(top, "new"), killed_ex = only_run_folder(top + "/ex", "ex");
    ASSERT_FALSE(killed_new.empty());
    ASSERT_FALSE(killed_ex.empty());
    EXPECT_FALSE(fs::exists(top + "/new"));
    std::string temp_a, temp_b;
    for (const std::string& n : names_in(top + "/ex/sub"))
        temp_a = n;
    for (const std::string& n : names_in(top + "/ex"))
        if (n.rfind(".b.bin.", 0) == 0)
            temp_b = n;
    ASSERT_FALSE(temp_a.empty());
    ASSERT_FALSE(temp_b.empty());
    // The listed b is swapped for another file of the same name.
    write_file(top + "/ex/swap", std::string("someone else's"));
    fs::rename(top + "/ex/swap", top + "/ex/" + temp_b);

    // Look-alikes beside the killed runs.
    fs::create_directories(top + "/.plain.Abc123");
    write_file(top + "/.plain.Abc123/keep", std::string("kept"));
    fs::copy(top + "/" + killed_new, top + "/.copy.Def456", fs::copy_options::recursive);
    fs::create_directories(top + "/.other.Ghi789");
    {
        struct stat st;
        ASSERT_EQ(stat((top + "/.other.Ghi789").c_str(), &st), 0);
        write_file(top + "/.other.Ghi789/.fwtools-run",
                   "fwtools packer run\nprogram=someone-else\nowner=" + std::to_string(st.st_uid) +
                       "\nfolder=.other.Ghi789\nid=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) +
                       "\ntoken=" + std::string(32, 'x') + "\n");
        chmod((top + "/.other.Ghi789/.fwtools-run").c_str(), 0600);
    }
    fs::create_directories(top + "/elsewhere");
    write_file(top + "/elsewhere/keep", std::string("kept"));
    fs::create_directory_symlink(top + "/elsewhere", top + "/.link.Jkl012");
    packers::CRunFolder live;
    CFd topfd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(live.Make(topfd.get(), top, "live", err)) << err;
    const std::string live_name = only_run_folder(top, "live");

    packers::remove_abandoned_runs(topfd.get());
    CFd exfd(open((top + "/ex").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    packers::remove_abandoned_runs(exfd.get());

    const std::set<std::string> left = names_in(top);
    EXPECT_EQ(left, (std::set<std::string>{".plain.Abc123", ".copy.Def456", ".other.Ghi789", ".link.Jkl012",
                                           "elsewhere", "ex", live_name}));
    EXPECT_EQ(testutil::read_text(top + "/.plain.Abc123/keep"), "kept");
    EXPECT_EQ(testutil::read_text(top + "/elsewhere/keep"), "kept");
    EXPECT_EQ(names_in(top + "/ex"), (std::set<std::string>{"sub", temp_b}));
    EXPECT_TRUE(names_in(top + "/ex/sub").empty());
    EXPECT_EQ(testutil::read_text(top + "/ex/" + temp_b), "someone else's");
}

}  // namespace
