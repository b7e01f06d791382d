// Every command block of README.md marked runnable (a fence "```sh runnable")
// runs as shown, in order, in one scratch folder with the built programs on
// PATH; a block "```ini file=NAME" is written to NAME there first. Then the
// examples of the manual pages run there too. The scratch folder starts with
// the sample files of the demo pipeline under the names the documents use,
// and the programs are a copy with the starting settings: whatever else a
// block needs, an earlier block shows.
// Every CTest label the README names has tests.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::ScopedTempDir;

struct Block {
    std::string file;  // empty: a command block to run
    std::string text;
    size_t line;
};

std::vector<Block> marked_blocks(const std::string& readme)
{
    std::vector<Block> blocks;
    std::vector<std::string> lines = testutil::lines_of(readme);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const bool run = l == "```sh runnable";
        const bool file = l.rfind("```ini file=", 0) == 0;
        if (!run && !file)
            continue;
        Block b{file ? l.substr(12) : "", "", i + 1};
        for (++i; i < lines.size() && lines[i] != "```"; ++i)
            b.text += lines[i] + "\n";
        blocks.push_back(b);
    }
    return blocks;
}

// The command blocks (.nf to .fi) of a manual page's EXAMPLES section that
// run the program (not the sample files shown there), with the roff escape
// of "-" undone.
std::vector<Block> man_examples(const std::string& page, const std::string& program)
{
    std::vector<Block> blocks;
    std::vector<std::string> lines = testutil::lines_of(testutil::read_text(page));
    bool in_examples = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(".SH", 0) == 0)
            in_examples = lines[i] == ".SH EXAMPLES";
        if (!in_examples || lines[i] != ".nf")
            continue;
        Block b{"", "", i + 1};
        for (++i; i < lines.size() && lines[i] != ".fi"; ++i) {
            std::string l = lines[i];
            for (size_t at; (at = l.find("\\-")) != std::string::npos;)
                l.erase(at, 1);
            b.text += l + "\n";
        }
        if (b.text.find("\n" + program + " ") != std::string::npos ||
            b.text.find(" " + program + " ") != std::string::npos || b.text.rfind(program + " ", 0) == 0)
            blocks.push_back(b);
    }
    return blocks;
}

TEST(Readme, DocumentedCommandsRunAsShown)
{
    const std::vector<Block> blocks =
        marked_blocks(testutil::read_text(std::string(FWTOOLS_SOURCE_DIR) + "/README.md"));
    ASSERT_GE(blocks.size(), 6u) << "the README lost its runnable blocks";

    ScopedTempDir tmp;
    const std::string demo = tmp / "demo", work = tmp / "work", home = tmp / "home";
    RunResult d = testutil::run({std::string(FWTOOLS_SOURCE_DIR) + "/scripts/demo_pipeline.sh",
                                 testutil::bin_dir(), demo});
    ASSERT_EQ(d.status, 0) << d.out;
    fs::create_directories(work);
    fs::create_directories(home);
    for (const char* f : {"update.img", "parameter.txt", "ddr.bin", "miniloader.bin", "nand_raw.bin", "Image",
                          "stages/new/UsbHead.bin", "stages/new/FlashHead.bin"})
        fs::copy(demo + "/src/" + f, work + "/" + fs::path(f).filename().string(), fs::copy_options::recursive);
    fs::copy(demo + "/src/package", work + "/src", fs::copy_options::recursive);
    // A fresh copy of the built programs with the starting settings beside
    // vellum, as a build tree has them: the blocks set up what they need
    // themselves, and the build's own settings stay as they are.
    const std::string bin = tmp / "bin";
    fs::create_directories(bin);
    for (const char* prog : {"vellum", "ingot", "lectern", "Bindery", "eccforge", "ldrjoin", "parcelkit",
                             "fwstitch", "fwinfo"})
        fs::copy_file(testutil::bin(prog), bin + "/" + prog);
    fs::copy_file(std::string(FWTOOLS_SOURCE_DIR) + "/vellum/setting.ini", bin + "/setting.ini");

    const char* path = std::getenv("PATH");
    const std::vector<std::string> env = {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"),
                                          "HOME=" + home, "SOURCE_DATE_EPOCH=1700000000"};
    std::vector<std::pair<std::string, Block>> all;
    for (const Block& b : blocks)
        all.push_back({"README.md", b});
    size_t examples = 0;
    for (const char* prog : {"vellum", "ingot", "lectern", "Bindery", "eccforge", "ldrjoin", "parcelkit",
                             "fwstitch", "fwinfo"}) {
        const std::string page = std::string(prog) + ".1.in";
        std::vector<Block> ex = man_examples(std::string(FWTOOLS_SOURCE_DIR) + "/man/" + page, prog);
        EXPECT_FALSE(ex.empty()) << page << " shows no example";
        examples += ex.size();
        for (const Block& b : ex)
            all.push_back({"man/" + page, b});
    }
    ASSERT_GE(examples, 9u);
    for (const auto& [doc, b] : all) {
        SCOPED_TRACE(doc + " line " + std::to_string(b.line));
        if (!b.file.empty()) {
            testutil::write_file(work + "/" + b.file, b.text);
            continue;
        }
        RunResult r = testutil::run({"/bin/bash", "--norc", "-e", "-o", "pipefail", "-c", b.text}, work, env);
        EXPECT_EQ(r.status, 0) << b.text << "----\n" << r.out;
    }
}

TEST(Readme, EveryCtestLabelItNamesHasTests)
{
    const std::string readme = testutil::read_text(std::string(FWTOOLS_SOURCE_DIR) + "/README.md");
    // The label after "-L" on every line that runs ctest.
    std::set<std::string> labels;
    for (const std::string& line : testutil::lines_of(readme)) {
        const size_t c = line.find("ctest ");
        const size_t l = c == std::string::npos ? c : line.find(" -L ", c);
        if (l == std::string::npos)
            continue;
        std::istringstream rest(line.substr(l + 4));
        std::string label;
        rest >> label;
        while (!label.empty() && (label.back() == '`' || label.back() == ','))
            label.pop_back();
        labels.insert(label);
    }
    ASSERT_FALSE(labels.empty());
    for (const std::string& label : labels) {
        SCOPED_TRACE(label);
        RunResult r = testutil::run({FWTOOLS_CTEST_COMMAND, "--test-dir", FWTOOLS_BUILD_DIR, "-N", "-L", label});
        EXPECT_EQ(r.status, 0) << r.out;
        const size_t at = r.out.find("Total Tests: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_GT(std::stoi(r.out.substr(at + 13)), 0) << r.out;
    }
}

}  // namespace
