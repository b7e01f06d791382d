// The demo pipeline (scripts/demo_pipeline.sh) run end to end against the
// built programs: every step must run and pass, a program that only pretends
// to work must stop it, and it must never clear a directory it did not make.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::ScopedTempDir;

const char* const kPrograms[] = {"vellum", "ingot", "lectern", "Bindery", "eccforge",
                                 "ldrjoin", "parcelkit", "fwstitch", "fwinfo"};

std::string pipeline() { return std::string(FWTOOLS_SOURCE_DIR) + "/scripts/demo_pipeline.sh"; }

RunResult run_demo(const std::string& bin, const std::string& out, bool require_all = true)
{
    std::vector<std::string> env;
    if (require_all)
        env.push_back("DEMO_REQUIRE_ALL=1");
    return testutil::run({"/bin/bash", pipeline(), bin, out}, "", env);
}

bool has_line(const std::string& text, const std::string& line)
{
    for (const std::string& l : testutil::lines_of(text))
        if (l == line)
            return true;
    return false;
}

// A bin directory with links to the built programs, one of them replaced by
// a stand-in script.
void make_bin(const std::string& dir, const std::string& replaced = "", const std::string& script = "")
{
    fs::create_directories(dir);
    for (const char* p : kPrograms) {
        std::string target = dir + "/" + p;
        if (p == replaced) {
            testutil::write_file(target, script);
            fs::permissions(target, fs::perms::owner_all);
        } else {
            fs::create_symlink(testutil::bin(p), target);
        }
    }
}

TEST(DemoPipeline, RunsEveryStepAndChecksEachOutput)
{
    ScopedTempDir tmp;
    RunResult r = run_demo(testutil::bin_dir(), tmp / "demo");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = testutil::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "demo: all steps passed");
    EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    // Every program's main step ran and passed.
    for (const char* step : {"loader-new", "package", "update-image", "sign-firmware", "verify-firmware",
                             "update-signature-openssl", "offline-inject-loader", "offline-verify-uboot",
                             "ingot-emmc", "emmc-gpt", "ingot-spinor", "ingot-spinand", "ingot-slc",
                             "slc-pages", "lectern-text", "bindery-md5", "eccforge-layout"})
        EXPECT_TRUE(has_line(r.out, std::string("  ok       ") + step)) << step << "\n" << r.out;
    // With SoftHSM2 and the engine installed, the HSM round ran too.
    if (testutil::have_tool("softhsm2-util") && testutil::have_tool("pkcs11-tool")) {
        EXPECT_TRUE(has_line(r.out, "  ok       hsm-verify-loader")) << r.out;
    }
    // The table names the outputs with their real sizes.
    for (const char* file : {"signed/update.img", "ingot/emmc/out_image.bin", "bindery/Firmware.img",
                             "gpt_env.txt", "nand_ecc.bin"}) {
        std::string size = std::to_string(fs::file_size(tmp / ("demo/" + std::string(file))));
        bool found = false;
        for (const std::string& l : lines)
            if (l.rfind(file, 0) == 0 && l.find(" " + size + "  ") != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << file << " " << size << "\n" << r.out;
    }
    // The demo kept its settings to itself.
    EXPECT_TRUE(fs::exists(tmp / "demo/tools/setting.ini"));
}

// A program that does nothing and reports success, or fails outright, must
// stop the pipeline at its first step with a non-zero status.
TEST(DemoPipeline, StopsAtTheStepOfAProgramThatDoesNotWork)
{
    struct Case {
        const char* program;
        const char* script;
        const char* failed_step;
    } cases[] = {
        {"ldrjoin", "#!/bin/sh\nexit 0\n", "loader-old"},
        {"fwstitch", "#!/bin/sh\nexit 0\n", "update-image"},
        {"vellum", "#!/bin/sh\necho 'generating key ok.'\nexit 0\n", "select-keys"},
        {"ingot", "#!/bin/sh\necho 'creating programming image ok.'\n", "emmc-gpt"},
        {"lectern", "#!/bin/sh\nexit 3\n", "lectern"},
        // eccforge reports its errors with status 0 too: its output is checked.
        {"eccforge", "#!/bin/sh\necho 'Read input file failed!'\n", "slc-pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ScopedTempDir tmp;
        make_bin(tmp / "bin", c.program, c.script);
        RunResult r = run_demo(tmp / "bin", tmp / "demo");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has_line(r.out, std::string("demo: FAILED: ") + c.failed_step) ||
                    r.out.find(std::string("demo: FAILED: ") + c.failed_step + ":") != std::string::npos)
            << r.out;
        EXPECT_FALSE(has_line(r.out, "demo: all steps passed"));
    }
}

TEST(DemoPipeline, MissingProgramsAreReportedAsNotBuilt)
{
    ScopedTempDir tmp;
    fs::create_directories(tmp / "bin");
    fs::create_symlink(testutil::bin("lectern"), tmp / "bin/lectern");
    RunResult r = run_demo(tmp / "bin", tmp / "demo", false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "  ok       lectern-text")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  skipped  signing: vellum not built yet")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  skipped  bindery: Bindery not built yet")) << r.out;
    EXPECT_FALSE(has_line(r.out, "demo: all steps passed"));

    r = run_demo(tmp / "bin", tmp / "demo", true);
    EXPECT_EQ(r.status, 1) << r.out;
}

// A tool the demo needs is missing: the line names its Debian package, and
// points to deps.sh only where there is one (a source tree, not an installed
// demo).
TEST(DemoPipeline, MissingToolNamesItsPackage)
{
    ScopedTempDir tmp;
    // A PATH with every program of /usr/bin but the sparse-image tools.
    fs::create_directories(tmp / "path");
    for (const auto& e : fs::directory_iterator("/usr/bin")) {
        const std::string name = e.path().filename();
        if (name != "img2simg" && name != "simg2img")
            fs::create_symlink(e.path(), tmp / ("path/" + name));
    }
    fs::create_directories(tmp / "share");
    fs::copy_file(pipeline(), tmp / "share/demo_pipeline.sh");
    const struct {
        std::string script, line;
    } cases[] = {
        {pipeline(), "demo: FAILED: img2simg is missing (package android-sdk-libsparse-utils; " +
                         std::string(FWTOOLS_SOURCE_DIR) + "/scripts/deps.sh installs it)"},
        {tmp / "share/demo_pipeline.sh",
         "demo: FAILED: img2simg is missing (install the Debian package android-sdk-libsparse-utils: "
         "apt install android-sdk-libsparse-utils)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        RunResult r = testutil::run({"/bin/bash", c.script, testutil::bin_dir(), tmp / "demo"}, "",
                                    {"PATH=" + (tmp / "path")});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
    }
}

// scripts/quickstart.sh, with cmake and its two helper scripts replaced by
// stand-ins that record how they were called: it builds every program the
// install rules name and runs the demo with every program required.
TEST(Quickstart, BuildsEveryProgramAndRequiresThemAll)
{
    ScopedTempDir tmp;
    const std::string root = tmp / "src", log = tmp / "log";
    fs::create_directories(root + "/scripts");
    for (const char* f : {"quickstart.sh", "common.sh"})
        fs::copy_file(std::string(FWTOOLS_SOURCE_DIR) + "/scripts/" + f, root + "/scripts/" + f);
    auto script = [](const std::string& path, const std::string& text) {
        testutil::write_file(path, "#!/bin/sh\n" + text);
        fs::permissions(path, fs::perms::owner_all);
    };
    script(root + "/scripts/deps.sh", "echo deps >>" + log + "\n");
    script(root + "/scripts/demo_pipeline.sh",
           "echo \"demo DEMO_REQUIRE_ALL=$DEMO_REQUIRE_ALL $*\" >>" + log + "\n");
    fs::create_directories(tmp / "path");
    script(tmp / "path/cmake", "echo \"cmake $*\" >>" + log + "\n");
    const char* path = std::getenv("PATH");
    RunResult r = testutil::run({"/bin/bash", root + "/scripts/quickstart.sh"}, "",
                                {"PATH=" + (tmp / "path") + ":" + (path ? path : "/usr/bin:/bin"), "JOBS=3"});
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string targets = FWTOOLS_PROGRAM_LIST;
    EXPECT_EQ(std::count(targets.begin(), targets.end(), ' '), 8) << targets;
    EXPECT_EQ(testutil::read_text(log),
              "deps\n"
              "cmake --preset release\n"
              "cmake --build --preset release -j3 --target " + targets + "\n"
              "demo DEMO_REQUIRE_ALL=1 " + root + "/build/release/bin " + root + "/demo-out\n");
}

TEST(DemoPipeline, LeavesForeignDirectoriesAlone)
{
    ScopedTempDir tmp;
    testutil::write_file(tmp / "keep.txt", std::string("mine"));
    RunResult r = run_demo(testutil::bin_dir(), tmp.path());
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(testutil::read_text(tmp / "keep.txt"), "mine");

    testutil::write_file(tmp / "file", std::string("x"));
    r = run_demo(testutil::bin_dir(), tmp / "file");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(testutil::read_text(tmp / "file"), "x");

    r = testutil::run({"/bin/bash", pipeline(), testutil::bin_dir()});
    EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
