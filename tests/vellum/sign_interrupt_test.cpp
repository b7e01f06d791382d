// A signing run killed at any moment leaves its input either as it was or
// completely signed.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

// Starts vellum, kills it after delay_us (or lets it finish when the delay
// is negative) and returns the time the run took.
double run_and_kill(const VellumEnv& env, const std::vector<std::string>& args, long delay_us)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        if (chdir(env.dir().c_str()) != 0)
            _exit(126);
        std::vector<std::string> argv = {env.path("vellum")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // Its own process group, so the packers it starts die with it.
        setpgid(0, 0);
        execv(a[0], a.data());
        _exit(127);
    }
    setpgid(pid, pid);
    if (delay_us >= 0) {
        struct timespec ts = {delay_us / 1000000, (delay_us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

struct Case {
    const char* name;
    const char* sign;
    const char* verify;
    const char* option;
    std::string file;
    Bytes content;
};

TEST(SignInterrupt, KilledRunLeavesOriginalOrSignedFile)
{
    VellumEnv env;
    Bytes uboot = pattern(8 << 20, 1);
    std::memset(uboot.data(), 0, 2048);
    std::memcpy(uboot.data(), "LOADER", 6);
    put_le32(uboot.data() + 28, 32);
    for (int i = 0; i < 32; ++i)
        uboot[32 + i] = static_cast<uint8_t>(0xA0 + i);
    Case cases[] = {
        {"old-format loader", "sl", "vl", "--loader=", env.path("ldr.bin"), make_loader(old_loader())},
        {"U-Boot image of 8 MiB", "si", "vi", "--img=", env.path("uboot.img"), uboot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.file, c.content);
        double full = run_and_kill(env, {c.sign, c.option + c.file}, -1);
        ASSERT_EQ(env.vellum({c.verify, c.option + c.file}).status, 0);
        int original = 0;
        const int steps = 10;
        for (int i = 0; i < steps; ++i) {
            write_file(c.file, c.content);
            run_and_kill(env, {c.sign, c.option + c.file}, static_cast<long>(full * i / steps));
            Bytes now = read_file(c.file);
            if (now == c.content) {
                ++original;
                continue;
            }
            RunResult r = env.vellum({c.verify, c.option + c.file});
            EXPECT_EQ(r.status, 0) << "killed after " << full * i / steps << " us\n" << r.out;
        }
        // The first kill comes before anything was written.
        EXPECT_GT(original, 0);
    }
}

}  // namespace
}  // namespace signtest
