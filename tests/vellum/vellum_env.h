#pragma once
// Test environment of vellum's core: a private copy of the program with its
// own setting.ini in a temporary directory, and a way to run one unit test
// inside a copy of the test binary placed in such a directory (the settings,
// keys and openssl.cnf are read from beside the running executable).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace coretest {

using testutil::RunResult;
namespace fs = testutil::fs;

// setting.ini as the build installs it, with the given lines added (a later
// line of the same key wins).
inline std::string settings_text(const std::vector<std::string>& extra = {})
{
    std::string text = testutil::read_text(std::string(FWTOOLS_SOURCE_DIR) + "/vellum/setting.ini");
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    for (const auto& line : extra) {
        std::string key = line.substr(0, line.find('='));
        std::string out, l;
        std::istringstream in(text);
        while (std::getline(in, l))
            if (l.compare(0, key.size() + 1, key + "=") != 0)
                out += l + "\n";
        text = out + line + "\n";
    }
    return text;
}

inline std::vector<std::string> lines(const std::string& out)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Value of key in a setting.ini text ("<absent>" when missing).
inline std::string ini_value(const std::string& text, const std::string& key)
{
    for (const auto& l : lines(text))
        if (l.compare(0, key.size() + 1, key + "=") == 0)
            return l.substr(key.size() + 1);
    return "<absent>";
}

// The run ended with the lines tail and the given status.
inline void expect_ending(const RunResult& r, const std::string& tail, int status)
{
    EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << "output:\n" << r.out << "expected to end with:\n" << tail;
    EXPECT_EQ(r.status, status);
}

// ECDSA signature r || s (32 + 32 bytes) in DER form.
inline std::vector<uint8_t> rs_to_der(const uint8_t* rs)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(s, &der);
    std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

// Links (or copies) from into to.
inline void place_file(const std::string& from, const std::string& to)
{
    if (link(from.c_str(), to.c_str()) == 0)
        return;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class CVellumDir {
public:
    explicit CVellumDir(const std::string& settings = settings_text())
    {
        place_file(testutil::bin("vellum"), m_dir / "vellum");
        write_settings(settings);
    }
    void write_settings(const std::string& text) { testutil::write_file(m_dir / "setting.ini", text); }
    std::string settings() const { return testutil::read_text(m_dir / "setting.ini"); }
    std::string path(const std::string& name) const { return m_dir / name; }
    const std::string& dir() const { return m_dir.path(); }

    // Runs vellum in this directory; the banner line is checked and removed.
    RunResult run(const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}) const
    {
        std::vector<std::string> argv = {m_dir / "vellum"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = testutil::run(argv, m_dir.path(), env);
        const std::string banner = "********vellum ver 1.4********\n";
        EXPECT_EQ(r.out.compare(0, banner.size(), banner), 0) << r.out;
        if (r.out.compare(0, banner.size(), banner) == 0)
            r.out.erase(0, banner.size());
        return r;
    }

private:
    testutil::ScopedTempDir m_dir;
};

// In the copy started by run_here, the test body runs; in the normal run the
// test starts that copy and reports its result.
inline bool in_copy()
{
    const char* v = std::getenv("VELLUM_CORE_TEST_COPY");
    return v && *v;
}

// Runs the current test in a copy of this test binary placed in dir, so that
// dir is its program directory.
inline RunResult run_here(const std::string& dir, const std::vector<std::string>& env = {})
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    const std::string copy = dir + "/vellum_tests";
    if (!fs::exists(copy))
        place_file(exe, copy);
    std::vector<std::string> full_env = {"VELLUM_CORE_TEST_COPY=1"};
    full_env.insert(full_env.end(), env.begin(), env.end());
    return testutil::run({copy, "--gtest_filter=" + name}, dir, full_env);
}

// Body of a test that needs its own program directory: the normal run makes
// the directory with setup(dir), runs the test there and expects it to pass.
#define CORE_RUN_IN_COPY(setup)                                                     \
    if (!::coretest::in_copy()) {                                                   \
        testutil::ScopedTempDir copy_dir_;                                          \
        setup(copy_dir_.path());                                                    \
        ::testutil::RunResult r_ = ::coretest::run_here(copy_dir_.path());          \
        EXPECT_EQ(r_.status, 0) << r_.out;                                          \
        EXPECT_NE(r_.out.find("[  PASSED  ] 1 test."), std::string::npos) << r_.out; \
        return;                                                                     \
    }

}  // namespace coretest
