// The progress line on standard error (drawn only on a terminal, never on
// standard output, erased at the end) and NO_COLOR (no escape code from any
// program), through a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "common/progress.h"
#include "faults/fault_env.h"

namespace {

using namespace faults;

struct Split {
    int status = -1;
    std::string out, err;
};

// Runs argv with standard output on a pipe and standard error on a
// pseudo-terminal of 80 columns (tty) or on a second pipe, with extra_env
// added to the environment.
Split run_split(const std::vector<std::string>& argv, bool tty, const std::vector<std::string>& extra_env = {})
{
    Split r;
    int out[2], err[2];
    if (pipe(out) != 0)
        return r;
    if (tty) {
        struct winsize ws {};
        ws.ws_col = 80;
        ws.ws_row = 24;
        if (openpty(&err[0], &err[1], nullptr, nullptr, &ws) != 0)
            return r;
    } else if (pipe(err) != 0) {
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (const auto& e : extra_env)
            putenv(const_cast<char*>(e.c_str()));
        testutil::exec_argv(argv);
    }
    close(out[1]);
    close(err[1]);
    // A pseudo-terminal reports EIO once the last writer is gone.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int open_fds = 2; open_fds > 0;) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open_fds;
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

const VellumEnv& vellum()
{
    static VellumEnv env;
    return env;
}

// One long-running command: make its input in a fresh folder d, then run it
// (output also under d, so the messages name the same paths every run).
struct Job {
    const char* name;
    std::function<std::vector<std::string>(const std::string& d)> prepare;
    const char* label;  // start of its progress line
};

std::vector<std::string> tool(const char* prog, std::vector<std::string> args)
{
    args.insert(args.begin(), testutil::bin(prog));
    return args;
}

const std::vector<Job>& jobs()
{
    static const std::vector<Job> all = {
        {"ldrjoin pack",
         [](const std::string& d) {
             make_loader(d, 40000);
             return tool("ldrjoin", {"pack", "-c", "-ZT3308", "-v", "1.2", "-1", d + "/UsbData.bin", "-3",
                                     d + "/FlashBoot.bin", "-o", d + "/out.bin"});
         },
         "ldrjoin pack"},
        {"ldrjoin unpack",
         [](const std::string& d) { return tool("ldrjoin", {"unpack", "-i", make_loader(d), "-o", d + "/e"}); },
         "ldrjoin unpack"},
        {"parcelkit pack",
         [](const std::string& d) { return tool("parcelkit", {"-pack", make_package_dir(d + "/pkg"), d + "/p.img"}); },
         "parcelkit pack"},
        {"parcelkit unpack",
         [](const std::string& d) { return tool("parcelkit", {"-unpack", make_package(d), d + "/items"}); },
         "parcelkit unpack"},
        {"fwstitch pack",
         [](const std::string& d) {
             return tool("fwstitch", {"-ZT3308", make_loader(d + "/ldr"), make_package(d), d + "/u.img"});
         },
         "fwstitch pack"},
        {"fwstitch unpack",
         [](const std::string& d) { return tool("fwstitch", {"-unpack", make_update(d), d + "/parts"}); },
         "fwstitch unpack"},
        {"Bindery",
         [](const std::string& d) {
             testutil::write_file(d + "/ddr.bin", pattern(3000, 1));
             testutil::write_file(d + "/loader.bin", pattern(20000, 2));
             testutil::write_file(d + "/boot.img", pattern(70000, 3));
             testutil::write_file(d + "/fw.ini",
                                  "[System]\nFwVersion=1.2.3\n[IDBlock]\nPartOffset=0x40\nPartSize=0x400\n"
                                  "Flag=0x5\nDDR_Bin=" + d + "/ddr.bin\nLoader_Bin=" + d +
                                      "/loader.bin\n[UserPart1]\nName=boot\nType=0x8\nFlag=0x1\n"
                                      "PartOffset=0x800\nPartSize=0x800\nFile=" + d + "/boot.img\n");
             fs::create_directories(d + "/out");
             return tool("Bindery", {"-P", d + "/fw.ini", d + "/out/"});
         },
         "Adding "},
        {"eccforge",
         [](const std::string& d) {
             testutil::write_file(d + "/raw.bin", pattern(64 * 1024, 4));
             return tool("eccforge", {d + "/raw.bin", d + "/out.bin", "2048", "64"});
         },
         "eccforge"},
        {"ingot",
         [](const std::string& d) {
             fs::create_directories(d + "/out");
             return tool("ingot", {"-i", make_update(d, 40000), "-t", "emmc", "-o", d + "/out"});
         },
         "writing boot..."},
        {"vellum sf",
         [](const std::string& d) {
             return std::vector<std::string>{vellum().program(), "sf", "--firmware=" + make_update(d)};
         },
         "pack update firmware"},
        {"vellum vf",
         [](const std::string& d) {
             const std::string image = make_update(d);
             RunResult r = vellum().run({"sf", "--firmware=" + image});
             EXPECT_EQ(r.status, 0) << r.out;
             return std::vector<std::string>{vellum().program(), "vf", "--firmware=" + image};
         },
         "verifying update hash"},
    };
    return all;
}

// The run of a job in a fresh folder d.
Split run_job(const Job& job, const std::string& d, bool tty, std::vector<std::string> env = {})
{
    std::error_code ec;
    fs::remove_all(d, ec);
    fs::create_directories(d);
    env.push_back(epoch_env());
    return run_split(job.prepare(d), tty, env);
}

// text with the letters and digits after every `lead` replaced by one "X".
std::string masked(const std::string& text, const std::string& lead)
{
    std::string s;
    size_t from = 0;
    for (size_t at; (at = text.find(lead, from)) != std::string::npos;) {
        s.append(text, from, at + lead.size() - from);
        s += 'X';
        from = at + lead.size();
        while (from < text.size() && std::isalnum(static_cast<unsigned char>(text[from])))
            ++from;
    }
    return s + text.substr(from);
}

// Standard output without what differs from run to run (vellum's work
// folder and the process ids it prints).
std::string run_independent(const std::string& out)
{
    return masked(masked(out, "vellum-work."), "pid = ");
}

// The progress text ends erased: the last thing written is a carriage
// return, spaces, and a carriage return.
bool ends_erased(const std::string& err)
{
    if (err.size() < 3 || err.back() != '\r')
        return false;
    size_t cr = err.find_last_of('\r', err.size() - 2);
    return cr != std::string::npos && cr + 2 < err.size() &&
           err.find_first_not_of(' ', cr + 1) == err.size() - 1;
}

// Standard error without vellum's informative lines about what a check
// could not cover (vf prints one for the U-Boot image).
std::string progress_only(std::string err)
{
    const std::string info = "only the header signature of ";
    for (size_t at; (at = err.find(info)) != std::string::npos;)
        err.erase(at, err.find('\n', at) + 1 - at);
    return err;
}

TEST(ProgressLine, OnATerminalsStandardErrorOnlyAndErasedAtTheEnd)
{
    testutil::ScopedTempDir tmp;
    for (const Job& job : jobs()) {
        SCOPED_TRACE(job.name);
        const std::string d = tmp / "job";
        Split piped = run_job(job, d, false);
        ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
        piped.err = progress_only(piped.err);
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(piped.out.find('\r' + std::string(job.label)), std::string::npos);

        Split tty = run_job(job, d, true);
        ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
        tty.err = progress_only(tty.err);
        EXPECT_EQ(run_independent(tty.out), run_independent(piped.out)) << "standard output must not change";
        EXPECT_NE(tty.err.find('\r' + std::string(job.label)), std::string::npos) << tty.err;
        EXPECT_TRUE(ends_erased(tty.err)) << tty.err;
    }
}

TEST(ProgressLine, NoColorMeansNoEscapeCodeAnywhere)
{
    testutil::ScopedTempDir tmp;
    for (const Job& job : jobs()) {
        for (const char* value : {"NO_COLOR=1", "NO_COLOR=yes"}) {
            SCOPED_TRACE(std::string(job.name) + " " + value);
            Split r = run_job(job, tmp / "job", true, {value});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
            // The line is still drawn, by carriage return alone.
            EXPECT_NE(r.err.find('\r' + std::string(job.label)), std::string::npos) << r.err;
        }
    }
}

// ingot with NO_COLOR prints the lines it prints without it, less the
// escape codes and the percentage lines they rewrite.
TEST(IngotNoColor, SameLinesWithoutEscapesOneLinePerPartition)
{
    testutil::ScopedTempDir tmp;
    const std::string image = make_update(tmp.path(), 40000);
    auto args = [&](const std::string& out) {
        fs::create_directories(out);
        return tool("ingot", {"-i", image, "-t", "emmc", "-o", out});
    };
    Split coloured = run_split(args(tmp / "out"), false);
    Split plain = run_split(args(tmp / "out"), false, {"NO_COLOR=1"});
    ASSERT_EQ(coloured.status, 0) << coloured.out;
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_NE(coloured.out.find("\x1b[1A\x1b[2K"), std::string::npos);
    // An empty NO_COLOR counts as unset.
    EXPECT_EQ(run_split(args(tmp / "out"), false, {"NO_COLOR="}).out, coloured.out);

    // Without the escape sequences (ESC "[" digits and ";", a letter) and
    // the lines that end in a percentage.
    std::string bare;
    for (size_t i = 0; i < coloured.out.size(); ++i) {
        if (coloured.out[i] != '\x1b') {
            bare += coloured.out[i];
            continue;
        }
        i = coloured.out.find_first_not_of("[0123456789;", i + 1);
        ASSERT_NE(i, std::string::npos);
    }
    std::string expected;
    for (const std::string& line : testutil::lines_of(bare))
        if (line.empty() || line.back() != '%')
            expected += line + "\n";
    EXPECT_EQ(plain.out, expected);
    for (const char* part : {"uboot", "boot"}) {
        const std::string done = std::string("writing ") + part + "...OK\n";
        EXPECT_NE(plain.out.find(done), std::string::npos) << plain.out;
    }
    EXPECT_EQ(plain.out.find('%'), std::string::npos) << plain.out;
}

TEST(IngotNoColor, ErrorLinesArePlain)
{
    testutil::ScopedTempDir tmp;
    const std::string image = make_update(tmp.path());
    // A spare area too small for the parity fails inside the image creation.
    auto args = tool("ingot", {"-i", image, "-t", "slc", "-b", "128", "-p", "2", "-s", "8", "-o", tmp.path()});
    Split coloured = run_split(args, false);
    Split plain = run_split(args, false, {"NO_COLOR=yes"});
    EXPECT_NE(coloured.out.find("\x1b[30;41msize of oob is not enough\x1b[37;40m\n"), std::string::npos)
        << coloured.out;
    EXPECT_NE(plain.out.find("size of oob is not enough\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
    EXPECT_EQ(plain.status, coloured.status);
    EXPECT_EQ(run_split(args, false, {"NO_COLOR="}).out, coloured.out);
}

TEST(ProgressText, SizesRateAndTimeLeft)
{
    struct Case {
        uint64_t done, total;
        double seconds;
        const char* text;
    } cases[] = {
        {0, 0, 0, "x  0 B"},
        {512, 0, 2, "x  512 B  256 B/s"},
        {3 << 19, 3 << 20, 1, "x  1.5 MiB / 3.0 MiB  1.5 MiB/s  0:01 left"},
        {1 << 20, 100ull << 20, 1, "x  1.0 MiB / 100.0 MiB  1.0 MiB/s  1:39 left"},
        {1 << 10, 4ull << 30, 1, "x  1.0 KiB / 4.0 GiB  1.0 KiB/s  1165:05:03 left"},
        {5 << 20, 5 << 20, 2, "x  5.0 MiB / 5.0 MiB  2.5 MiB/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_text("x", c.done, c.total, c.seconds), c.text);
}

// Drawn at most ten times a second however often the count moves, on the
// terminal this process's standard error is moved to for the test.
TEST(ProgressLine, RedrawnAtMostTenTimesASecond)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(slave, 2);
    const auto start = std::chrono::steady_clock::now();
    {
        CProgressLine line("t", 1000000);
        for (uint64_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(450); ++i)
            line.set(i);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dup2(saved, 2);
    close(saved);
    close(slave);
    std::string got;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(master);
    size_t draws = 0;
    for (size_t at = got.find("\rt  "); at != std::string::npos; at = got.find("\rt  ", at + 1))
        ++draws;
    EXPECT_GE(draws, 2u) << got;
    EXPECT_LE(draws, static_cast<size_t>(seconds * 10) + 1) << got;
    EXPECT_TRUE(ends_erased(got)) << got;
}

}  // namespace
