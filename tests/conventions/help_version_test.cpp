// --help and --version, each the only argument: the text on standard output
// (nothing on standard error), exit status 0, every option and the exit
// statuses in the help, and the version lines with the line of the build's
// key, also for a build with another key than the test key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::RunResult;

// Standard output alone, and both streams together: equal when the program
// wrote nothing to standard error.
struct Output {
    int status;
    std::string out, both;
};

Output run_alone(const std::string& path, const std::string& arg, const std::string& env = "")
{
    RunResult both = testutil::run({path, arg}, "", env.empty() ? std::vector<std::string>{} : std::vector<std::string>{env});
    RunResult out = testutil::sh(env + " '" + path + "' " + arg + " 2>/dev/null");
    return {out.status, out.out, both.out};
}

struct Program {
    const char* name;
    std::vector<std::string> in_help;  // options and words the help must name
};

const std::vector<Program> kPrograms = {
    {"vellum", {"kk", "lk", "cc", "ss", "si", "vi", "sl", "vl", "sb", "vb", "sf", "vf", "sd", "vd",
                "mcr", "otp", "sha", "sm3", "aes", "sm4", "sh", "vh", "--algo", "--state",
                "--extract", "--inject", "--cert", "--bits", "--sm2", "--ec", "--img", "--loader",
                "--idb", "--firmware", "--cfg", "--hash", "--sign", "--decrypt", "VELLUM_HOME",
                "254", "253"}},
    {"ingot", {"-i", "-o", "-t", "-f", "-b", "-p", "-s", "-2", "-l", "-v", "-h", "--flash_type",
               "--input_format", "--page_list", "SPINAND", "PARAMETER", "255", "241"}},
    {"lectern", {"-i", "--gpt", "-o", "--out", "-n", "--unit", "gpt_env.bin", "252", "255"}},
    {"Bindery", {"-P", "Firmware.img", "Firmware.md5", "2 ", "3 "}},
    {"eccforge", {"PAGE-SIZE", "SPARE-SIZE", "INPUT-SPARE-SIZE", "/?"}},
    {"ldrjoin", {"pack", "unpack", "-c", "-v", "-r", "-1", "-2", "-3", "-o", "-i"}},
    {"parcelkit", {"-pack", "-unpack", "package-file"}},
    {"fwstitch", {"CHIPTAG", "-unpack"}},
    {"fwinfo", {"--json", "--verify", "--pubkey", "--pss", "--raw", "--svg", "--key-file", "--diff"}},
};

TEST(HelpVersion, EveryProgramAnswersOnStandardOutput)
{
    const std::string version = FWTOOLS_VERSION;
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        Output help = run_alone(testutil::bin(p.name), "--help");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, help.both);
        EXPECT_NE(help.out.find(p.name), std::string::npos) << help.out;
        EXPECT_TRUE(help.out.find("xit status") != std::string::npos ||
                    help.out.find("EXIT STATUS") != std::string::npos)
            << help.out;
        for (const std::string& word : p.in_help)
            EXPECT_NE(help.out.find(word), std::string::npos) << word;

        Output ver = run_alone(testutil::bin(p.name), "--version");
        EXPECT_EQ(ver.status, 0);
        EXPECT_EQ(ver.out, ver.both);
        // ingot's --version is its -v, which prints its own version line
        // first; the suite's lines follow.
        const std::string first = p.name == std::string("ingot") ? "ingot v1.25\n" : "";
        EXPECT_EQ(ver.out, first + p.name + " (fwtools) " + version + "\nscrambler key: test key\n");
    }
}

// Neither needs the signing settings: vellum answers them before it looks
// for its home folder.
TEST(HelpVersion, VellumAnswersWithoutItsHome)
{
    for (const char* arg : {"--help", "--version"}) {
        Output o = run_alone(testutil::bin("vellum"), arg, "VELLUM_HOME=/nonexistent/fwtools");
        EXPECT_EQ(o.status, 0) << arg << "\n" << o.both;
        EXPECT_EQ(o.both.find("vellum ver"), std::string::npos) << arg;
    }
}

std::string key_digest_start(const std::string& hex)
{
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    unsigned char md[32];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(key, sizeof(key), md, &len, EVP_sha256(), nullptr), 1);
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += {kHex[md[i] >> 4], kHex[md[i] & 15]};
    return s;
}

// A second configure with another key, building lectern only: its key line
// is the start of the key's SHA-256, and the key itself is not shown.
TEST(HelpVersion, AnotherKeyShowsItsDigestNotTheKey)
{
    const std::string key = "00112233445566778899AaBbCcDdEeFf";
    const std::string dir = std::string(FWTOOLS_CONVENTIONS_DIR) + "/other-key";
    RunResult conf = testutil::run(
        {FWTOOLS_CMAKE_COMMAND, "-S", FWTOOLS_SOURCE_DIR, "-B", dir, "-G", FWTOOLS_CMAKE_GENERATOR,
         "-DCMAKE_BUILD_TYPE=Release", "-DSCRAMBLER_KEY=" + key, "-DFWTOOLS_TESTS=OFF",
         "-DFWTOOLS_BENCH=OFF", "-DCMAKE_CXX_COMPILER=" FWTOOLS_CXX_COMPILER,
         "-DCMAKE_C_COMPILER=" FWTOOLS_C_COMPILER, "-DCMAKE_CXX_FLAGS=", "-DCMAKE_C_FLAGS=",
         "-DCMAKE_EXE_LINKER_FLAGS="});
    ASSERT_EQ(conf.status, 0) << conf.out;
    const char* jobs = std::getenv("JOBS");
    RunResult build = testutil::run({FWTOOLS_CMAKE_COMMAND, "--build", dir, "--target", "lectern",
                                     "-j", jobs && *jobs ? jobs : "4"});
    ASSERT_EQ(build.status, 0) << build.out;

    Output ver = run_alone(dir + "/bin/lectern", "--version");
    EXPECT_EQ(ver.status, 0);
    EXPECT_EQ(ver.out, "lectern (fwtools) " FWTOOLS_VERSION "\nscrambler key: " +
                           key_digest_start(key) + "\n");
    std::string lower = key;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ver.out.find(lower.substr(0, 16)), std::string::npos);
}

}  // namespace
