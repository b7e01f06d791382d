// Interruption of every command that rewrites a file in place (vellum si,
// sb, sd, sl, sf) or replaces an existing output (the three packers, ingot,
// Bindery): each is killed with SIGKILL at several points of a run over a
// large input, and the file must then be either the original or a complete
// result (one that verifies as signed, or equals the output of an
// uninterrupted run).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_env.h"

namespace {

using namespace faults;
using Clock = std::chrono::steady_clock;

// Starts argv in a process group of its own (so that packers started by
// vellum die with it), output discarded.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        putenv(const_cast<char*>(epoch_env().c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
    return pid;
}

int finish(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct Rewrite {
    const char* name;
    // Makes the inputs in dir; returns the file that gets rewritten.
    std::function<std::string(const std::string& dir)> make;
    // Full argument vector (program path first) of the rewriting run.
    std::function<std::vector<std::string>(const std::string& target)> argv;
    // Whether a changed target is a complete result; reference is the output
    // of an uninterrupted run.
    std::function<bool(const std::string& target, const Bytes& reference)> complete;
    // A file beside the target that holds the target's MD5 (Bindery): it
    // must match the target whenever it exists.
    const char* digest = nullptr;
};

Bytes md5_of(const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    out.resize(n);
    return out;
}

// Bindery's description: one user partition of 0x10000 sectors from boot.img.
std::string write_bindery_job(const std::string& d, size_t bootBytes)
{
    testutil::write_file(d + "/ddr.bin", pattern(3000, 1));
    testutil::write_file(d + "/loader.bin", pattern(20000, 2));
    testutil::write_file(d + "/boot.img", pattern(bootBytes, 3));
    testutil::write_file(d + "/fw.ini", "[System]\nFwVersion=1.2.3\n[IDBlock]\nPartOffset=0x40\nPartSize=0x400\n"
                                        "Flag=0x5\nDDR_Bin=" + d + "/ddr.bin\nLoader_Bin=" + d + "/loader.bin\n"
                                        "[UserPart1]\nName=boot\nType=0x8\nFlag=0x1\nPartOffset=0x800\n"
                                        "PartSize=0x10000\nFile=" + d + "/boot.img\n");
    return d + "/fw.ini";
}

std::vector<std::string> ingot_argv(const std::string& d)
{
    return {testutil::bin("ingot"), "-i", d + "/update.img", "-t", "emmc", "-b", "512", "-p", "2", "-o", d + "/out"};
}

const VellumEnv& vellum()
{
    static VellumEnv env;
    return env;
}

std::function<std::vector<std::string>(const std::string&)> vellum_cmd(const char* cmd, const char* opt)
{
    return [=](const std::string& target) {
        return std::vector<std::string>{vellum().program(), cmd, std::string(opt) + target};
    };
}

std::function<bool(const std::string&, const Bytes&)> vellum_check(const char* cmd, const char* opt)
{
    return [=](const std::string& target, const Bytes&) {
        RunResult r = vellum().run({cmd, std::string(opt) + target});
        if (r.status != 0)
            ADD_FAILURE() << cmd << " failed (" << r.status << "):\n" << r.out;
        return r.status == 0;
    };
}

bool same_as_reference(const std::string& target, const Bytes& reference)
{
    return testutil::read_file(target) == reference;
}

constexpr size_t kBig = 16u << 20;

const std::vector<Rewrite>& rewrites()
{
    static const std::vector<Rewrite> all = {
        {"vellum si",
         [](const std::string& d) {
             testutil::write_file(d + "/uboot.img", uboot_image(kBig));
             return d + "/uboot.img";
         },
         vellum_cmd("si", "--img="), vellum_check("vi", "--img=")},
        {"vellum sb",
         [](const std::string& d) {
             testutil::write_file(d + "/idb.img", idblock(8, 40000));
             return d + "/idb.img";
         },
         vellum_cmd("sb", "--idb="), vellum_check("vb", "--idb=")},
        {"vellum sd",
         [](const std::string& d) {
             testutil::write_file(d + "/ddr.bin", ddr_config(4096, kBig));
             return d + "/ddr.bin";
         },
         vellum_cmd("sd", "--cfg="), vellum_check("vd", "--cfg=")},
        {"vellum sl", [](const std::string& d) { return make_loader(d, kBig); }, vellum_cmd("sl", "--loader="),
         vellum_check("vl", "--loader=")},
        {"vellum sf", [](const std::string& d) { return make_update(d, kBig); }, vellum_cmd("sf", "--firmware="),
         vellum_check("vf", "--firmware=")},
        {"ldrjoin pack",
         [](const std::string& d) {
             // An older loader at the output path, then a large new entry.
             const std::string out = make_loader(d);
             testutil::write_file(d + "/FlashBoot.bin", pattern(kBig, 8));
             return out;
         },
         [](const std::string& out) {
             const std::string d = fs::path(out).parent_path().string();
             return std::vector<std::string>{testutil::bin("ldrjoin"), "pack", "-c", "-ZT3308", "-v", "1.2", "-1",
                                             d + "/UsbData.bin", "-3", d + "/FlashData.bin", "-3",
                                             d + "/FlashBoot.bin", "-o", out};
         },
         same_as_reference},
        {"parcelkit pack",
         [](const std::string& d) {
             const std::string out = make_package(d);
             testutil::write_file(d + "/pkg/Image/boot.img", pattern(kBig, 9));
             return out;
         },
         [](const std::string& out) {
             const std::string d = fs::path(out).parent_path().string();
             return std::vector<std::string>{testutil::bin("parcelkit"), "-pack", d + "/pkg", out};
         },
         same_as_reference},
        {"fwstitch",
         [](const std::string& d) {
             const std::string out = make_update(d);
             make_package(d, kBig);
             return out;
         },
         [](const std::string& out) {
             const std::string d = fs::path(out).parent_path().string();
             return std::vector<std::string>{testutil::bin("fwstitch"), "-ZT3308", d + "/ldr/loader.bin",
                                             d + "/package.img", out};
         },
         same_as_reference},
        {"ingot",
         [](const std::string& d) {
             // The outputs of an earlier run, then a larger input.
             make_update(d);
             fs::create_directories(d + "/out");
             EXPECT_EQ(finish(spawn(ingot_argv(d), d)), 0);
             make_update(d, kBig);
             return d + "/out/out_image.bin";
         },
         [](const std::string& out) { return ingot_argv(fs::path(out).parent_path().parent_path().string()); },
         same_as_reference},
        {"Bindery",
         [](const std::string& d) {
             fs::create_directories(d + "/out");
             const std::string cfg = write_bindery_job(d, 4096);
             EXPECT_EQ(finish(spawn({testutil::bin("Bindery"), "-P", cfg, d + "/out"}, d)), 0);
             write_bindery_job(d, kBig);
             return d + "/out/Firmware.img";
         },
         [](const std::string& out) {
             const std::string d = fs::path(out).parent_path().parent_path().string();
             return std::vector<std::string>{testutil::bin("Bindery"), "-P", d + "/fw.ini", d + "/out"};
         },
         same_as_reference, "Firmware.md5"},
    };
    return all;
}

class Interrupt : public ::testing::TestWithParam<size_t> {};

TEST_P(Interrupt, KilledRunLeavesOriginalOrCompleteFile)
{
    const Rewrite& job = rewrites()[GetParam()];
    testutil::ScopedTempDir tmp;
    const std::string target = job.make(tmp.path());
    const Bytes original = testutil::read_file(target);
    ASSERT_FALSE(original.empty());
    const std::vector<std::string> argv = job.argv(target);
    const std::string digest = job.digest ? (fs::path(target).parent_path() / job.digest).string() : "";
    const Bytes originalDigest = job.digest ? testutil::read_file(digest) : Bytes{};
    auto digest_matches = [&] {
        return !job.digest || !fs::exists(digest) || testutil::read_file(digest) == md5_of(testutil::read_file(target));
    };
    ASSERT_TRUE(digest_matches());

    // An uninterrupted run gives the reference result and the run time.
    const auto t0 = Clock::now();
    ASSERT_EQ(finish(spawn(argv, tmp.path())), 0) << job.name;
    const auto total = Clock::now() - t0;
    const Bytes reference = testutil::read_file(target);
    ASSERT_NE(reference, original);
    ASSERT_TRUE(job.complete(target, reference));
    ASSERT_TRUE(digest_matches());

    // Kill points spread over the run, the first one very early and more of
    // them towards the end, where the result is written.
    const double points[] = {0, 1.0 / 6, 2.0 / 6, 3.0 / 6, 4.0 / 6, 0.75, 5.0 / 6, 0.9, 0.95};
    const int kPoints = static_cast<int>(std::size(points));
    int killedOriginal = 0, killedComplete = 0;
    for (int k = 0; k < kPoints; ++k) {
        testutil::write_file(target, original);
        if (job.digest)
            testutil::write_file(digest, originalDigest);
        const auto delay = k == 0 ? std::chrono::duration<double>(0.001)
                                  : std::chrono::duration<double>(total) * points[k];
        pid_t pid = spawn(argv, tmp.path());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay);
        kill(-pid, SIGKILL);
        finish(pid);
        SCOPED_TRACE(std::string(job.name) + " killed at point " + std::to_string(k));
        ASSERT_TRUE(fs::exists(target));
        const Bytes now = testutil::read_file(target);
        EXPECT_TRUE(digest_matches()) << "the digest does not belong to the image beside it";
        if (now == original) {
            ++killedOriginal;
            continue;
        }
        EXPECT_TRUE(job.complete(target, reference)) << "the file is neither the original nor a complete result";
        ++killedComplete;
    }
    EXPECT_EQ(killedOriginal + killedComplete, kPoints);
}

// SIGTERM, SIGINT or SIGHUP to vellum alone (its packer keeps running until
// vellum stops it) at points spread over sf and sl runs: the file is the
// original or a complete result, and no work folder stays behind.
TEST(EndSignal, LeavesNoWorkFolder)
{
    const int sigs[] = {SIGTERM, SIGINT, SIGHUP};
    for (const char* name : {"vellum sf", "vellum sl"}) {
        const Rewrite* job = nullptr;
        for (const Rewrite& r : rewrites())
            if (r.name == std::string(name))
                job = &r;
        ASSERT_NE(job, nullptr);
        testutil::ScopedTempDir tmp;
        const std::string target = job->make(tmp.path());
        const Bytes original = testutil::read_file(target);
        const std::vector<std::string> argv = job->argv(target);
        const auto t0 = Clock::now();
        ASSERT_EQ(finish(spawn(argv, tmp.path())), 0) << name;
        const auto total = Clock::now() - t0;
        const Bytes reference = testutil::read_file(target);
        const double points[] = {0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95};
        for (size_t k = 0; k < std::size(points); ++k) {
            const int sig = sigs[k % std::size(sigs)];
            SCOPED_TRACE(std::string(name) + " signal " + std::to_string(sig) + " at point " + std::to_string(k));
            testutil::write_file(target, original);
            pid_t pid = spawn(argv, tmp.path());
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::duration<double>(total) * points[k]);
            kill(pid, sig);
            finish(pid);
            EXPECT_EQ(work_leftovers(vellum().sign_data_dir()), std::vector<std::string>{});
            const Bytes now = testutil::read_file(target);
            if (now != original) {
                EXPECT_TRUE(job->complete(target, reference)) << "neither the original nor a complete result";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrites, Interrupt, ::testing::Range(size_t(0), rewrites().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             std::string n = rewrites()[i.param].name;
                             for (char& c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n;
                         });

}  // namespace
