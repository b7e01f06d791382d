// Fault matrix through the built programs: every program and each of its
// outputs against a missing or read-only output directory, a full disk, a
// truncated and an unreadable input. Each case must end with a non-zero
// status and an error line, never print the success line, and leave the
// input as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/faults/fault_env.h"

namespace {

using namespace faults;
using testutil::ScopedTempDir;

// The cut length is size * fraction + delta, so {0, 60} keeps the first 60 bytes, {0.5, 0} the
// first half and {1, -1} all but the last byte. The result must lie between 0 and the input's
// length, because that many bytes are taken from a buffer holding the whole input.
struct Cut {
    double fraction;  // of the input's length
    long delta;       // added to it
};

// One command line of a program under test, split so that a test can choose where the input is
// made and where the output goes. The table in jobs() fills the fields by position, so a new field
// belongs at the end with a default, as signState has; one put in the middle would shift the
// values of the existing rows.
struct Job {
    const char* name;
    const char* prog;
    // Writes the inputs into dir and returns the path of the main input
    // (empty for a command without one).
    std::function<std::string(const std::string& dir)> make;
    // Arguments after the program for the input and the output location
    // (a file path or a directory, as the program takes it).
    std::function<std::vector<std::string>(const std::string& in, const std::string& out)> args;
    // Null for a program that prints nothing on success; the checks for the line are then skipped.
    const char* success;   // text of the success line
    // When set, the tests append "/output.bin" to the output folder; otherwise the folder itself
    // is passed.
    bool outIsFile;        // the output location names a file
    // Such a job ignores the output location it is given. Faults on the output side are then
    // applied to the folder that holds the input.
    bool inPlace;          // the output is the input itself (vellum)
    bool directWrite;      // opens the output path itself (so /dev/full applies)
    // The missing-directory fault does not apply to these jobs. The link test also uses this flag
    // to pick out the unpackers.
    bool makesDir;         // creates its output directory, parents included
    // An empty list means the truncation fault runs nothing for this job.
    std::vector<Cut> cuts; // truncations that must be refused
    // vellum only: the offline state; with "extract" the output location is
    // the folder of the exchange files.
    const char* signState = "";
};

// The output carries a line that says what went wrong.
bool names_the_failure(std::string out)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold when the output has bytes above 0x7F.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The words are matched as substrings of the lowercased text, so they must be lowercase
    // themselves; "fail" also covers "failed" and "failure". The trailing space in "not " keeps
    // words such as "note" and "nothing" from counting as an error.
    for (const char* word : {"fail", "error", "invalid", "cannot", "not ", "too short", "mismatch", "truncated",
                             "outside", "err="}) {
        if (out.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// The one vellum installation that the tests in this program share. Its setting.ini is shared
// state: code that changes it with configure() has to put the defaults back before another job
// runs.
const VellumEnv& vellum()
{
    // Built on first use and kept until exit, so the RSA key pair is generated once. Runs of the
    // same job sign with the same key, which lets the files of two runs be compared byte for byte.
    static VellumEnv env;
    return env;
}

// The returned path is what a make function hands back as the main input, the file that the faults
// act on and that must stay unchanged.
std::string write_in(const std::string& dir, const std::string& name, const Bytes& data)
{
    fs::create_directories(dir);
    testutil::write_file(dir + "/" + name, data);
    return dir + "/" + name;
}

// The table that the tests below walk through. The make functions build their inputs from fixed
// patterns and a fixed SOURCE_DATE_EPOCH, so calling one again in another folder gives an
// equivalent input; the tests that compare two runs depend on this.
const std::vector<Job>& jobs()
{
    static const std::vector<Job> all = {
        {"lectern", "lectern",
         [](const std::string& d) {
             fs::create_directories(d);
             testutil::write_file(d + "/parameter.txt",
                                  "TYPE: GPT\nCMDLINE:mtdparts=x:0x2000@0x4000(uboot),-@0x6000(userdata:grow)\n");
             return d + "/parameter.txt";
         },
         [](const std::string& in, const std::string& out) { return std::vector<std::string>{"-i", in, "-o", out}; },
         "Converting ok.", true, false, true, false, {{0, 0}}},
        {"Bindery", "Bindery",
         [](const std::string& d) {
             write_in(d, "ddr.bin", pattern(3000, 1));
             write_in(d, "loader.bin", pattern(20000, 2));
             write_in(d, "boot.img", pattern(70000, 3));
             testutil::write_file(d + "/fw.ini",
                                  "[System]\nFwVersion=1.2.3\n[IDBlock]\nPartOffset=0x40\nPartSize=0x400\nFlag=0x5\n"
                                  "DDR_Bin=" + d + "/ddr.bin\nLoader_Bin=" + d + "/loader.bin\n[UserPart1]\n"
                                  "Name=boot\nType=0x8\nFlag=0x1\nPartOffset=0x800\nPartSize=0x800\nFile=" + d +
                                  "/boot.img\n");
             // The ini is the main input, so truncation and unreadability hit it and not the three
             // binaries it names. Those are named by full path, which ties the ini to the folder
             // it was made in.
             return d + "/fw.ini";
         },
         [](const std::string& in, const std::string& out) { return std::vector<std::string>{"-P", in, out}; },
         "Generating firmware OK.", false, false, false, false, {{0, 0}}},
        {"eccforge", "eccforge",
         [](const std::string& d) { return write_in(d, "raw.bin", pattern(64 * 1024, 4)); },
         [](const std::string& in, const std::string& out) {
             // eccforge has no success line, and no cuts because any input length is valid for it:
             // an empty input gives an empty output and a short last unit is filled up with 0xFF.
             return std::vector<std::string>{in, out, "2048", "64"};
         },
         nullptr, true, false, true, false, {}},
        {"ingot", "ingot", [](const std::string& d) { return make_update(d); },
         [](const std::string& in, const std::string& out) {
             return std::vector<std::string>{"-i", in, "-t", "emmc", "-b", "512", "-p", "2", "-o", out};
         },
         "creating programming image ok.", false, false, false, false, {{0, 0}, {0, 60}, {0.5, 0}}},
        {"ingot slc", "ingot", [](const std::string& d) { return make_update(d); },
         [](const std::string& in, const std::string& out) {
             return std::vector<std::string>{"-i", in, "-t", "slc", "-b", "128", "-p", "2", "-s", "64", "-o", out};
         },
         "creating programming image ok.", false, false, false, false, {{0, 0}, {0.5, 0}}},
        {"ldrjoin pack", "ldrjoin",
         [](const std::string& d) { return fs::path(make_loader(d, 40000)).parent_path().string() + "/FlashBoot.bin"; },
         [](const std::string& in, const std::string& out) {
             // make_loader has written the entry files side by side, so the others are found from
             // the folder of the main input, FlashBoot.bin. The loader.bin it packed there as well
             // is not used by this job.
             const std::string d = fs::path(in).parent_path().string();
             return std::vector<std::string>{"pack", "-c", "-ZT3308", "-v", "1.2", "-1", d + "/UsbData.bin",
                                             "-3", d + "/FlashData.bin", "-3", in, "-o", out};
         },
         "ldrjoin: packed", true, false, false, false, {}},
        {"ldrjoin unpack", "ldrjoin", [](const std::string& d) { return make_loader(d, 40000); },
         [](const std::string& in, const std::string& out) {
             // The unpackers get a folder below the output location that does not exist yet. In
             // the recorded output tree it appears as "entries", and what lies in it as
             // "entries/...", which is how the link test tells the named folder from those inside
             // it.
             return std::vector<std::string>{"unpack", "-i", in, "-o", out + "/entries"};
         },
         "ldrjoin: unpacked", false, false, false, true, {{0, 0}, {0, 101}, {0.5, 0}, {1, -1}}},
        {"parcelkit pack", "parcelkit",
         [](const std::string& d) { return make_package_dir(d + "/pkg", 40000) + "/package-file"; },
         [](const std::string& in, const std::string& out) {
             // The packer takes a directory, while the faults need a file to act on. The main
             // input is therefore the package-file, and its parent is what goes on the command
             // line.
             return std::vector<std::string>{"-pack", fs::path(in).parent_path().string(), out};
         },
         "parcelkit: packed", true, false, false, false, {}},
        {"parcelkit unpack", "parcelkit", [](const std::string& d) { return make_package(d, 40000); },
         [](const std::string& in, const std::string& out) {
             return std::vector<std::string>{"-unpack", in, out + "/items"};
         },
         "parcelkit: unpacked", false, false, false, true, {{0, 0}, {0, 200}, {0.5, 0}}},
        {"fwstitch pack", "fwstitch", [](const std::string& d) { return make_loader(d + "/ldr", 40000); },
         [](const std::string& in, const std::string& out) {
             // The input is <d>/ldr/loader.bin, so going up two levels gives <d>, where the
             // package is kept beside the loader's folder.
             const std::string d = fs::path(in).parent_path().parent_path().string();
             // The package is built on the first call and reused for later runs in the same
             // folder, so the three truncation runs share one intact package and differ only in
             // the loader.
             if (!fs::exists(d + "/package.img"))
                 make_package(d);
             return std::vector<std::string>{"-ZT3308", in, d + "/package.img", out};
         },
         "fwstitch: wrote", true, false, false, false, {{0, 0}, {0.5, 0}, {1, -1}}},
        {"fwstitch unpack", "fwstitch", [](const std::string& d) { return make_update(d, 40000); },
         [](const std::string& in, const std::string& out) {
             return std::vector<std::string>{"-unpack", in, out + "/parts"};
         },
         "fwstitch: unpacked", false, false, false, true, {{0, 0}, {0, 60}, {0.5, 0}, {1, -1}}},
        {"vellum sha", "vellum", [](const std::string& d) { return write_in(d, "data.bin", pattern(70000, 7)); },
         [](const std::string& in, const std::string& out) {
             return std::vector<std::string>{"sha", "--bin=" + in, out};
         },
         "generate ok", true, false, true, false, {}},
        {"vellum kk", "vellum", [](const std::string&) { return std::string(); },
         [](const std::string&, const std::string& out) {
             return std::vector<std::string>{"kk", "--out=" + out};
         },
         "generating key ok.", false, false, false, false, {}},
        {"vellum otp", "vellum",
         [](const std::string& d) {
             // The otp command is given a signed loader, so the loader is signed in place here.
             // This happens while the input is being made, with the default settings and before
             // the fault run changes setting.ini.
             const std::string loader = make_loader(d);
             RunResult r = vellum().run({"sl", "--loader=" + loader});
             EXPECT_EQ(r.status, 0) << r.out;
             return loader;
         },
         [](const std::string& in, const std::string& out) {
             return std::vector<std::string>{"otp", "--loader=" + in, out};
         },
         "extract ok", true, false, true, false, {{0, 0}, {0.5, 0}, {1, -1}}},
        {"vellum si extract", "vellum",
         [](const std::string& d) { return write_in(d, "uboot.img", uboot_image(64 * 1024)); },
         [](const std::string& in, const std::string&) { return std::vector<std::string>{"si", "--img=" + in}; },
         "signing uboot ok", false, false, false, false, {}, "extract"},
        {"vellum sb extract", "vellum", [](const std::string& d) { return write_in(d, "idb.img", idblock(8, 100)); },
         [](const std::string& in, const std::string&) { return std::vector<std::string>{"sb", "--idb=" + in}; },
         "signing idb ok", false, false, false, false, {}, "extract"},
        {"vellum si", "vellum", [](const std::string& d) { return write_in(d, "uboot.img", uboot_image(64 * 1024)); },
         [](const std::string& in, const std::string&) { return std::vector<std::string>{"si", "--img=" + in}; },
         "signing uboot ok", false, true, false, false, {{0, 0}, {0, 100}, {0, 2047}}},
        {"vellum sb", "vellum", [](const std::string& d) { return write_in(d, "idb.img", idblock(8, 100)); },
         [](const std::string& in, const std::string&) { return std::vector<std::string>{"sb", "--idb=" + in}; },
         "signing idb ok", false, true, false, false, {{0, 0}, {0, 511}, {1, -1}}},
        {"vellum sd", "vellum", [](const std::string& d) { return write_in(d, "ddr.bin", ddr_config(4096, 64 * 1024)); },
         [](const std::string& in, const std::string&) { return std::vector<std::string>{"sd", "--cfg=" + in}; },
         "signing ddr ok", false, true, false, false, {{0, 0}, {0, 64}, {0.5, 0}, {1, -1}}},
        {"vellum sl", "vellum", [](const std::string& d) { return make_loader(d, 40000); },
         [](const std::string& in, const std::string&) { return std::vector<std::string>{"sl", "--loader=" + in}; },
         "signing loader ok", false, true, false, false, {{0, 0}, {0.5, 0}, {1, -1}}},
        {"vellum sf", "vellum", [](const std::string& d) { return make_update(d, 40000); },
         [](const std::string& in, const std::string&) { return std::vector<std::string>{"sf", "--firmware=" + in}; },
         "signing firmware ok", false, true, false, false, {{0, 0}, {0.5, 0}, {1, -1}}},
    };
    return all;
}

// The parameter of the fault matrix. A new value also needs its text in fault_name(), a case in
// the EveryProgram switch, an entry in the suite's value list and a test name there.
enum class Fault { None, OutputMissing, OutputReadOnly, DiskFull, DevFull, Truncated, Unreadable, WorkFull };

const char* fault_name(Fault f)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a value that was added without a text.
    switch (f) {
    case Fault::None: return "no fault";
    case Fault::OutputMissing: return "output directory missing";
    case Fault::OutputReadOnly: return "output directory read-only";
    case Fault::DiskFull: return "disk full";
    case Fault::DevFull: return "/dev/full";
    case Fault::Truncated: return "input truncated";
    case Fault::Unreadable: return "input unreadable";
    case Fault::WorkFull: return "sign data folder full";
    }
    return "";
}

// The parameter is the fault, not the job: there is one test per fault, and it goes through the
// whole job table. A failure therefore has to name its job, which the trace in check() does.
class FaultMatrix : public ::testing::TestWithParam<Fault> {
protected:
    // One job under one fault; inputDir is where the inputs are made.
    // signData (vellum only): the sign data folder of a run that signs at once.
    void check(const Job& job, Fault fault, const std::string& inputDir, const std::string& outRoot,
               const std::string& input, const std::string& label, const std::string& signData = "")
    {
        // No input (key generation) or one that is not a file: nothing to compare.
        const bool isDir = input.empty() || fs::is_directory(input);
        // Taken after the fault has been prepared, so a truncated input is compared with its
        // truncated form and not with the full original.
        const Bytes before = isDir ? Bytes{} : testutil::read_file(input);
        std::string out = outRoot;
        // /dev/full is already a complete file path; appending a name would make it a path below a
        // device, which fails on open instead of on write.
        if (job.outIsFile && fault != Fault::DevFull)
            out += "/output.bin";
        RunResult r;
        if (std::string(job.prog) == "vellum") {
            // An extract job has no output argument. Its output location is passed through
            // setting.ini as sign_out, so a fault on the output folder becomes a fault on the
            // exchange folder.
            const bool extract = std::string(job.signState) == "extract";
            vellum().configure(job.signState, extract ? out : signData);
            r = vellum().run(job.args(input, out), inputDir);
            // Puts the shared settings back at once. Otherwise a later job, or a make function
            // that runs vellum itself, would start in the extract state or with a folder that is
            // gone.
            vellum().configure("", "");
            // Whatever happened, the run's work folder is gone.
            const std::string data = extract ? out : signData.empty() ? vellum().sign_data_dir() : signData;
            // A data folder that does not exist counts as having no leftovers, because
            // work_leftovers() lists it with an error code instead of throwing. That matters when
            // the missing output directory is the exchange folder. The job is named in the message
            // because the trace is set only afterwards.
            EXPECT_EQ(work_leftovers(data), std::vector<std::string>{}) << job.name << ", " << fault_name(fault);
        } else {
            r = run_tool(job.prog, job.args(input, out), inputDir);
        }
        SCOPED_TRACE(std::string(job.name) + ", " + fault_name(fault) + label + ":\n" + r.out);
        // With FAULTS_VERBOSE set in the environment, passing cases are printed too, so the error
        // texts can be read.
        if (std::getenv("FAULTS_VERBOSE"))
            std::printf("== %s, %s%s: status %d\n%s", job.name, fault_name(fault), label.c_str(), r.status,
                        r.out.c_str());
        // This baseline gives the other faults their meaning: if the inputs already failed without
        // a fault, a non-zero status there would prove nothing.
        if (fault == Fault::None) {
            // The same inputs work when nothing is wrong.
            EXPECT_EQ(r.status, 0);
            if (job.success) {
                EXPECT_NE(r.out.find(job.success), std::string::npos);
            }
            return;
        }
        EXPECT_NE(r.status, 0);
        // A crash also gives a non-zero status, so death by signal is ruled out separately: 128 +
        // 11 = 139 for SIGSEGV and 128 + 6 = 134 for SIGABRT on Linux.
        EXPECT_NE(r.status, 128 + SIGSEGV);
        EXPECT_NE(r.status, 128 + SIGABRT);
        EXPECT_TRUE(names_the_failure(r.out)) << "no error line";
        if (job.success) {
            EXPECT_EQ(r.out.find(job.success), std::string::npos);
        }
        // For an in-place job this is the main check: a failed rewrite must leave the original
        // complete, not partly overwritten.
        if (!isDir) {
            EXPECT_TRUE(testutil::read_file(input) == before) << "input changed";
        }
    }

};

TEST_P(FaultMatrix, EveryProgram)
{
    const Fault fault = GetParam();
    if ((fault == Fault::DiskFull || fault == Fault::WorkFull) && !can_mount())
        GTEST_SKIP() << "a full disk needs a small tmpfs, which only root can mount (and not here)";
    // Permission bits do not stop root, so root needs a tmpfs remounted read-only. An ordinary
    // user gets the same effect below by taking write permission from the folder.
    if (fault == Fault::OutputReadOnly && is_root() && !can_mount())
        GTEST_SKIP() << "root writes into any directory, and no read-only tmpfs can be mounted here";
    // Each job gets its own temporary tree, so nothing one job leaves behind can help or hinder
    // the next.
    for (const Job& job : jobs()) {
        ScopedTempDir tmp;
        const std::string inDir = tmp / "in";
        const std::string outDir = tmp / "out";
        fs::create_directories(inDir);
        fs::create_directories(outDir);
        switch (fault) {
        case Fault::None:
            check(job, fault, inDir, outDir, job.make(inDir), "");
            break;
        case Fault::OutputMissing: {
            // An in-place job has no separate output directory to miss, and a job that creates its
            // directory would rightly succeed.
            if (job.inPlace || job.makesDir)
                break;
            const std::string input = job.make(inDir);
            check(job, fault, inDir, tmp / "missing/deeper", input, "");
            break;
        }
        case Fault::OutputReadOnly: {
            if (job.inPlace) {
                // The file's own directory cannot take the rewritten copy.
                TmpfsMount m(tmp / "ro", 64u << 20);
                // If the mount failed, the input goes to the ordinary folder, whose permissions
                // are reduced instead.
                const std::string dir = m.ok() ? tmp / "ro" : inDir;
                // The input must be written before the remount or the permission change, since
                // afterwards nothing can be created there.
                const std::string input = job.make(dir);
                if (m.ok())
                    ASSERT_TRUE(m.make_readonly());
                else
                    fs::permissions(fs::path(input).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
                check(job, fault, dir, outDir, input, "");
                // Write permission comes back before the temporary tree is removed; without it the
                // files inside could not be deleted.
                if (!m.ok())
                    fs::permissions(fs::path(input).parent_path(), fs::perms::owner_all, fs::perm_options::add);
                break;
            }
            const std::string input = job.make(inDir);
            // The constructor creates the folder even when mounting fails, so the permission
            // branch below has a directory to work on.
            TmpfsMount m(tmp / "ro", 1u << 20);
            if (m.ok())
                ASSERT_TRUE(m.make_readonly());
            else
                fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
            check(job, fault, inDir, tmp / "ro", input, "");
            if (!m.ok())
                fs::permissions(tmp / "ro", fs::perms::owner_all, fs::perm_options::add);
            break;
        }
        case Fault::DiskFull: {
            if (job.inPlace) {
                // Room for the input, none for its rewritten copy.
                TmpfsMount m(tmp / "full", 64u << 20);
                ASSERT_TRUE(m.ok());
                // The input goes in first and the filler takes what is left; the other way round,
                // making the input would fail.
                const std::string input = job.make(tmp / "full");
                m.fill();
                check(job, fault, tmp / "full", outDir, input, "");
                break;
            }
            // The input stays on the ordinary disk here, so the output location is the only place
            // without room.
            const std::string input = job.make(inDir);
            TmpfsMount m(tmp / "full", 256u << 10);
            ASSERT_TRUE(m.ok());
            // The tmpfs is written full to the last byte, so its 256 KiB size only keeps the
            // filling short.
            m.fill();
            check(job, fault, inDir, tmp / "full", input, "");
            break;
        }
        case Fault::DevFull: {
            // /dev/full can be opened but refuses writes with ENOSPC, so this reaches the handling
            // of failed writes and not of failed opens.
            if (!job.directWrite)
                break;
            const std::string input = job.make(inDir);
            check(job, fault, inDir, "/dev/full", input, "");
            break;
        }
        case Fault::Truncated: {
            const std::string input = job.make(inDir);
            // The full input is kept in memory so that each cut is taken from the original and not
            // from the previous, shorter file.
            const Bytes whole = testutil::read_file(input);
            for (const Cut& c : job.cuts) {
                // For the 65536-byte input of "vellum sd" the four cuts give 0, 64, 32768 and
                // 65535 bytes. The conversion to size_t drops a fraction, so half of an odd length
                // rounds down.
                const size_t n = static_cast<size_t>(static_cast<double>(whole.size()) * c.fraction + c.delta);
                testutil::write_file(input, whole.data(), n);
                // The output folder is emptied between cuts, so files from one run cannot affect
                // the next.
                fs::remove_all(outDir);
                fs::create_directories(outDir);
                check(job, fault, inDir, outDir, input, " at " + std::to_string(n) + " bytes");
            }
            break;
        }
        case Fault::Unreadable: {
            const std::string input = job.make(inDir);
            // Key generation reads no input, so there is nothing to make unreadable.
            if (input.empty())
                break;
            if (is_root()) {
                // Root reads any file: a directory in its place cannot be read.
                fs::remove(input);
                // check() sees a directory here and skips the comparison of contents; the status
                // and the error line are still checked.
                fs::create_directory(input);
            } else {
                fs::permissions(input, fs::perms::none);
            }
            check(job, fault, inDir, outDir, input, "");
            break;
        }
        case Fault::WorkFull: {
            // The commands that take their input apart, with no room for that.
            const std::string name = job.name;
            // Limited to these two jobs by name. Both rewrite their input in place, so the output
            // folder passed below is not used by them.
            if (name != "vellum sl" && name != "vellum sf")
                break;
            const std::string input = job.make(inDir);
            TmpfsMount m(tmp / "full", 256u << 10);
            ASSERT_TRUE(m.ok());
            m.fill();
            // Only the sign data folder is full. The input lies on the ordinary disk, so a failure
            // comes from the lack of work space and not from the rewritten copy.
            check(job, fault, inDir, outDir, input, "", tmp / "full");
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix,
                         ::testing::Values(Fault::None, Fault::OutputMissing, Fault::OutputReadOnly, Fault::DiskFull,
                                           Fault::DevFull, Fault::Truncated, Fault::Unreadable, Fault::WorkFull),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs them to be unique. The texts of fault_name()
                             // contain spaces and a slash, so they cannot be used.
                             switch (i.param) {
                             case Fault::None: return std::string("Baseline");
                             case Fault::OutputMissing: return std::string("OutputMissing");
                             case Fault::OutputReadOnly: return std::string("OutputReadOnly");
                             case Fault::DiskFull: return std::string("DiskFull");
                             case Fault::DevFull: return std::string("DevFull");
                             case Fault::Truncated: return std::string("Truncated");
                             case Fault::Unreadable: return std::string("Unreadable");
                             case Fault::WorkFull: return std::string("WorkFull");
                             }
                             return std::string();
                         });

// ---- standard descriptors, links at output names, long names ---------------

// In place of a descriptor to close: standard output and error are a pipe
// whose reader has gone.
constexpr int kBrokenPipe = 3;

// closedFd is -1 for a normal run, 0 to 2 for the descriptor to close, or kBrokenPipe. The first
// two are left to testutil::run; the broken pipe is set up by hand in a child process, and its
// result has no output text because nobody can read it.
RunResult run_with(const std::vector<std::string>& argv, const std::string& cwd, int closedFd)
{
    if (closedFd != kBrokenPipe)
        return testutil::run(argv, cwd, {epoch_env()}, closedFd);
    RunResult r;
    pid_t pid = fork();
    if (pid == 0) {
        int p[2];
        if (pipe(p) != 0)
            _exit(125);
        // The pipe is created after the fork, so this child holds its only read end. Once that is
        // closed, a write to standard output or error fails with EPIPE, or kills the program with
        // SIGPIPE if it has not arranged otherwise.
        close(p[0]);
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // putenv keeps the pointer instead of copying the string; epoch_env() returns a static
        // string, so it stays valid. The fixed time is needed here as in the other runs, or the
        // files could differ from those of the normal run.
        putenv(const_cast<char*>(epoch_env().c_str()));
        testutil::exec_argv(argv);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Same encoding as in the crash checks above. A program killed by SIGPIPE shows up as 128 + 13
    // = 141, which the test's demand for status 0 catches.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Starts a job for the tests outside the fault matrix. vellum is run from its private copy, next
// to the setting.ini that is written for it; the other programs come straight from the build.
RunResult run_job(const Job& job, const std::string& input, const std::string& out, const std::string& cwd,
                  int closedFd = -1)
{
    std::vector<std::string> argv = job.args(input, out);
    if (std::string(job.prog) != "vellum") {
        argv.insert(argv.begin(), testutil::bin(job.prog));
        return run_with(argv, cwd, closedFd);
    }
    const bool extract = std::string(job.signState) == "extract";
    vellum().configure(job.signState, extract ? out : "");
    argv.insert(argv.begin(), vellum().program());
    RunResult r = run_with(argv, cwd, closedFd);
    // Restored here for the same reason as in check(): the next job, or its make function, expects
    // the defaults.
    vellum().configure("", "");
    return r;
}

// Every entry below root by relative path: the bytes of a regular file,
// "->" for a link, "/" for a folder.
std::map<std::string, Bytes> tree(const std::string& root)
{
    // A map keeps the paths sorted, so two trees compare equal whatever order the file system
    // lists them in.
    std::map<std::string, Bytes> all;
    // A run that left no output folder gives an empty tree instead of an exception.
    if (!fs::exists(root))
        return all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // Links must be tested first, because is_directory() and reading the file both follow
        // them. A link that is still in place would otherwise look like the file or folder it
        // points to.
        if (e.is_symlink())
            all[rel] = Bytes{'-', '>'};
        else if (e.is_directory())
            all[rel] = Bytes{'/'};
        else
            all[rel] = testutil::read_file(e.path());
    }
    return all;
}

std::vector<std::string> names(const std::map<std::string, Bytes>& t)
{
    std::vector<std::string> out;
    for (const auto& [name, bytes] : t)
        out.push_back(name);
    return out;
}

// One run of a job in a fresh folder: its status, output and what it left.
struct Outcome {
    RunResult run;
    std::map<std::string, Bytes> files;  // the input (rewritten in place) or the output tree
};

// closedFd applies to the job's own run only; helper programs started by make keep their normal
// descriptors. The outcome holds the file contents themselves, so it stays usable after root is
// deleted.
Outcome run_fresh(const Job& job, const std::string& root, int closedFd)
{
    const std::string inDir = root + "/in", outDir = root + "/out";
    fs::create_directories(inDir);
    fs::create_directories(outDir);
    const std::string input = job.make(inDir);
    const std::string out = job.outIsFile ? outDir + "/output.bin" : outDir;
    Outcome o;
    o.run = run_job(job, input, out, inDir, closedFd);
    // An in-place result is stored under the fixed key "input"; other results use paths relative
    // to the output folder, such as "output.bin" for a job with a single output file.
    if (job.inPlace)
        o.files["input"] = testutil::read_file(input);
    else
        o.files = tree(outDir);
    return o;
}

// A closed standard descriptor, or messages to a reader that went away,
// change neither the files a run leaves nor its status: no output file
// becomes standard output, and messages that go nowhere fail nothing.
TEST(StandardDescriptors, ClosedInTurnGiveTheSameFiles)
{
    for (const Job& job : jobs()) {
        testutil::ScopedTempDir base;
        const Outcome normal = run_fresh(job, base / "normal", -1);
        ASSERT_EQ(normal.run.status, 0) << job.name << ":\n" << normal.run.out;
        // Covers descriptors 0, 1 and 2 in turn and then the broken pipe, which has the next
        // number for this loop's sake. With a descriptor closed, the next file opened gets that
        // number, so messages could end up inside an output file; the comparison below would show
        // it.
        for (int fd = 0; fd <= kBrokenPipe; ++fd) {
            SCOPED_TRACE(std::string(job.name) + (fd == kBrokenPipe ? std::string(", output to a broken pipe")
                                                                    : ", descriptor " + std::to_string(fd) + " closed"));
            testutil::ScopedTempDir tmp;
            const Outcome closed = run_fresh(job, tmp.path(), fd);
            EXPECT_EQ(closed.run.status, 0) << closed.run.out;
            if (std::string(job.name) == "vellum kk") {
                EXPECT_EQ(names(closed.files), names(normal.files));  // new keys each run
            } else {
                // EXPECT_TRUE on the comparison keeps a mismatch from printing whole binary files.
                EXPECT_TRUE(closed.files == normal.files) << "files differ from a normal run";
            }
        }
    }
}

// Selects by program and not by job name, so both ingot layouts and the pack and unpack forms are
// covered, while lectern, eccforge and vellum are left out. The copy into a std::string makes ==
// compare text instead of pointers.
bool writes_outputs_itself(const Job& job)
{
    const std::string prog = job.prog;
    return prog == "ingot" || prog == "Bindery" || prog == "ldrjoin" || prog == "parcelkit" || prog == "fwstitch";
}

// Links planted at every output name are replaced and what they name stays;
// a link at a folder inside an unpack target is refused and nothing is
// written through it.
TEST(OutputLinks, ReplacedAtFileNamesRefusedAtFolders)
{
    for (const Job& job : jobs()) {
        if (!writes_outputs_itself(job))
            continue;
        SCOPED_TRACE(job.name);
        testutil::ScopedTempDir base;
        // A plain run first shows which names the job writes; the links are then planted at
        // exactly those names.
        const Outcome normal = run_fresh(job, base / "normal", -1);
        ASSERT_EQ(normal.run.status, 0) << normal.run.out;

        testutil::ScopedTempDir tmp;
        const std::string inDir = tmp / "in", outDir = tmp / "out", victims = tmp / "victims";
        fs::create_directories(inDir);
        fs::create_directories(victims);
        const std::string input = job.make(inDir);
        const std::string out = job.outIsFile ? outDir + "/output.bin" : outDir;
        int i = 0;
        for (const auto& [rel, bytes] : normal.files) {
            if (bytes == Bytes{'/'}) {
                fs::create_directories(outDir + "/" + rel);
                continue;
            }
            // Each link has its own victim file, so a write through any one of them can be told
            // from the others by its number.
            const std::string victim = victims + "/" + std::to_string(i++);
            testutil::write_file(victim, std::string("victim"));
            fs::create_directories(fs::path(outDir + "/" + rel).parent_path());
            fs::create_symlink(victim, outDir + "/" + rel);
        }
        RunResult r = run_job(job, input, out, inDir);
        EXPECT_EQ(r.status, 0) << r.out;
        // Equal trees also prove that the links are gone: tree() records a remaining one as "->",
        // which would not match the file's bytes.
        EXPECT_TRUE(tree(outDir) == normal.files) << "outputs differ from a run without links";
        for (const auto& [rel, bytes] : tree(victims))
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "victim") << rel;

        // Folders strictly inside the named output folder of an unpacker.
        for (const auto& [rel, bytes] : normal.files) {
            // Only folders below the one named on the command line count. For an unpacker writing
            // to "items", the entry "items" has no slash and is skipped, while a folder "items/x"
            // is tested.
            if (!job.makesDir || bytes != Bytes{'/'} || rel.find('/') == std::string::npos)
                continue;
            SCOPED_TRACE("link at folder " + rel);
            testutil::ScopedTempDir again;
            const std::string in2 = again / "in", out2 = again / "out", outside = again / "outside";
            fs::create_directories(in2);
            fs::create_directories(outside);
            const std::string input2 = job.make(in2);
            fs::create_directories(fs::path(out2 + "/" + rel).parent_path());
            // The link leads to a real, writable and empty folder, so a program that followed it
            // would succeed and leave files that the last check finds.
            fs::create_directory_symlink(outside, out2 + "/" + rel);
            RunResult refused = run_job(job, input2, out2, in2);
            EXPECT_NE(refused.status, 0) << refused.out;
            // The message must name the cause, so that a failure for some unrelated reason does
            // not pass as a refusal.
            EXPECT_NE(refused.out.find("symbolic link"), std::string::npos) << refused.out;
            EXPECT_TRUE(fs::is_empty(outside)) << "written outside the output folder";
        }
    }
}

// An output that replaces an existing file keeps that file's mode (0640
// here, which no program gives a new file) and gets the same bytes.
TEST(OutputModes, ReplacedOutputsKeepTheirMode)
{
    for (const Job& job : jobs()) {
        if (!writes_outputs_itself(job))
            continue;
        SCOPED_TRACE(job.name);
        testutil::ScopedTempDir base;
        const Outcome normal = run_fresh(job, base / "normal", -1);
        ASSERT_EQ(normal.run.status, 0) << normal.run.out;
        testutil::ScopedTempDir tmp;
        const std::string inDir = tmp / "in", outDir = tmp / "out";
        fs::create_directories(inDir);
        const std::string input = job.make(inDir);
        for (const auto& [rel, bytes] : normal.files) {
            const std::string at = outDir + "/" + rel;
            if (bytes == Bytes{'/'}) {
                fs::create_directories(at);
                continue;
            }
            fs::create_directories(fs::path(at).parent_path());
            testutil::write_file(at, std::string("old"));
            // Set after the file is written, because the mode of a new file depends on the umask
            // while an explicit change does not. 0640 is read and write for the owner and read for
            // the group.
            fs::permissions(at, fs::perms(0640));
        }
        RunResult r = run_job(job, input, job.outIsFile ? outDir + "/output.bin" : outDir, inDir);
        EXPECT_EQ(r.status, 0) << r.out;
        // The old files held only "old", so matching the fresh run shows that they were fully
        // replaced and that no extra file was left beside them.
        EXPECT_TRUE(tree(outDir) == normal.files) << "outputs differ from a fresh run";
        for (const auto& [rel, bytes] : normal.files) {
            if (bytes != Bytes{'/'}) {
                EXPECT_EQ(fs::status(outDir + "/" + rel).permissions(), fs::perms(0640)) << rel;
            }
        }
    }
}

// An output name as long as a file name may be still works: the temporary
// name beside it stays within the limit.
TEST(OutputLinks, LongestOutputNames)
{
    for (const Job& job : jobs()) {
        // Only jobs whose output is a single named file qualify, since the test has to choose that
        // name itself: the pack forms of ldrjoin, parcelkit and fwstitch.
        if (!writes_outputs_itself(job) || !job.outIsFile)
            continue;
        SCOPED_TRACE(job.name);
        testutil::ScopedTempDir tmp;
        const Outcome normal = run_fresh(job, tmp / "normal", -1);
        ASSERT_EQ(normal.run.status, 0) << normal.run.out;
        const std::string inDir = tmp / "in";
        const std::string input = job.make(inDir);
        // With the 255-byte limit usual on Linux, 250 characters leave room for 5 more. A
        // temporary name made by adding a longer suffix to the full output name would be refused.
        const std::string out = tmp / std::string(250, 'n');
        RunResult r = run_job(job, input, out, inDir);
        EXPECT_EQ(r.status, 0) << r.out;
        // The name of an output must not influence its contents, so the bytes have to match the
        // run that wrote "output.bin". Testing for existence first avoids reading a file that is
        // not there.
        EXPECT_TRUE(fs::exists(out) && testutil::read_file(out) == normal.files.at("output.bin"));
    }
}

}  // namespace
