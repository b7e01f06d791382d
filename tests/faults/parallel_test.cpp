// Parallel runs of one vellum: eight sf (or sl on old-format loaders, which
// are repacked too) on eight different inputs at the same time, repeated.
// Every run must succeed, its input must verify and hold its own content,
// and no work folder may stay behind in the sign data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/faults/fault_env.h"

namespace {

using namespace faults;

constexpr int kRuns = 8;
constexpr int kRounds = 20;

struct Kind {
    const char* name;
    const char* sign;
    const char* verify;
    const char* option;
    // Makes input i in dir; returns its path.
    std::string (*make)(const std::string& dir, int i);
    // Whether the signed input at path still holds the content of input i.
    bool (*holds)(const std::string& path, int i, const std::string& scratch);
};

size_t boot_bytes(int i) { return 4096 + 512 * static_cast<size_t>(i); }
uint8_t seed(int i) { return static_cast<uint8_t>(0x30 + 11 * i); }

bool contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const Kind kKinds[] = {
    {"sf", "sf", "vf", "--firmware=",
     [](const std::string& dir, int i) { return make_update(dir, boot_bytes(i), seed(i)); },
     [](const std::string& path, int i, const std::string&) {
         // The boot partition is stored as it is; no other input's may be there.
         const Bytes img = testutil::read_file(path);
         for (int j = 0; j < kRuns; ++j)
             if (contains(img, pattern(boot_bytes(j), seed(j))) != (i == j))
                 return false;
         return true;
     }},
    {"sl", "sl", "vl", "--loader=",
     [](const std::string& dir, int i) { return make_loader(dir, boot_bytes(i), seed(i)); },
     [](const std::string& path, int i, const std::string& scratch) {
         fs::remove_all(scratch);
         RunResult r = run_tool("ldrjoin", {"unpack", "-i", path, "-o", scratch});
         return r.status == 0 && testutil::read_file(scratch + "/FlashBoot.bin") == pattern(boot_bytes(i), seed(i));
     }},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class ParallelRuns : public ::testing::TestWithParam<Kind> {};

TEST_P(ParallelRuns, EachRunSignsItsOwnInput)
{
    const Kind& kind = GetParam();
    VellumEnv env;
    testutil::ScopedTempDir tmp;
    std::vector<std::string> inputs;
    std::vector<Bytes> originals;
    for (int i = 0; i < kRuns; ++i) {
        inputs.push_back(kind.make(tmp / std::to_string(i), i));
        originals.push_back(testutil::read_file(inputs.back()));
    }
    auto all = [&](const char* cmd) {
        std::vector<std::vector<std::string>> argvs;
        for (const auto& in : inputs)
            argvs.push_back({env.program(), cmd, kind.option + in});
        return testutil::run_all(argvs, "", {epoch_env()});
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < kRuns; ++i)
            testutil::write_file(inputs[i], originals[i]);
        std::vector<RunResult> signed_runs = all(kind.sign);
        for (int i = 0; i < kRuns; ++i)
            ASSERT_EQ(signed_runs[i].status, 0) << "input " << i << ":\n" << signed_runs[i].out;
        std::vector<RunResult> checks = all(kind.verify);
        for (int i = 0; i < kRuns; ++i) {
            ASSERT_EQ(checks[i].status, 0) << "input " << i << ":\n" << checks[i].out;
            ASSERT_TRUE(kind.holds(inputs[i], i, tmp / "check")) << "input " << i << " holds another content";
        }
        ASSERT_EQ(work_leftovers(env.sign_data_dir()), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Vellum, ParallelRuns, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
