// The manual pages lint clean and are found by man after cmake --install;
// the bash completion offers the right words for partial command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::ScopedTempDir;

// The last character of each name is its manual section; the install test cuts the names apart on
// that basis.
const char* const kPages[] = {"vellum.1", "ingot.1", "lectern.1", "Bindery.1", "eccforge.1",
                              "ldrjoin.1", "parcelkit.1", "fwstitch.1", "fwinfo.1", "fwtools.7"};

// Wraps a string for the shell. It must not hold a single quote itself, as that would end the
// quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(ManPages, LintCleanWithEverySection)
{
    for (const char* page : kPages) {
        SCOPED_TRACE(page);
        const std::string path = std::string(FWTOOLS_MAN_BUILD_DIR) + "/" + page;
        RunResult lint = testutil::sh("mandoc -T lint -W warning " + quoted(path) + " 2>&1");
        EXPECT_EQ(lint.status, 0) << lint.out;
        EXPECT_EQ(lint.out, "");
        // groff's own warnings, as man-db formats the page.
        RunResult groff = testutil::sh("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + quoted(path) +
                                       " 2>&1 >/dev/null");
        // In the command above, 2>&1 comes before >/dev/null, so warnings go to the captured
        // output while the formatted page is dropped. Swapping the two would discard both.
        EXPECT_EQ(groff.out, "");
        const std::string text = testutil::read_text(path);
        // Only the section 1 pages describe programs; fwtools.7 has no ".1" in its name and is
        // spared the synopsis, exit status and examples.
        const bool program = std::string(page).find(".1") != std::string::npos;
        for (const char* section : {".SH NAME", ".SH DESCRIPTION", ".SH SEE ALSO"})
            EXPECT_NE(text.find(section), std::string::npos) << section;
        if (program) {
            for (const char* section : {".SH SYNOPSIS", ".SH EXIT STATUS", ".SH EXAMPLES"})
                EXPECT_NE(text.find(section), std::string::npos) << section;
        }
        // This forbids the at sign anywhere in a page, so a literal one in the text would fail as
        // well.
        EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder left unfilled";
    }
}

TEST(ManPages, InstalledWhereManFindsThemWithTheCompletion)
{
    ScopedTempDir tmp;
    const std::string prefix = tmp / "prefix";
    RunResult inst = testutil::run({FWTOOLS_CMAKE_COMMAND, "--install", FWTOOLS_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(inst.status, 0) << inst.out;
    for (const char* page : kPages) {
        SCOPED_TRACE(page);
        std::string name = page;
        // "vellum.1" gives section "1" and, with the last two characters dropped, name "vellum";
        // the expected path then ends in man1/vellum.1.gz. This holds only for sections of one
        // character.
        const std::string section = name.substr(name.size() - 1);
        name.resize(name.size() - 2);
        // Setting MANPATH replaces the default search path, so a page already installed on the
        // machine cannot satisfy the lookup.
        RunResult w = testutil::sh("MANPATH=" + quoted(prefix + "/share/man") + " man -w " + section + " " + name);
        EXPECT_EQ(w.status, 0) << w.out;
        EXPECT_EQ(w.out, prefix + "/share/man/man" + section + "/" + page + ".gz\n");
    }
    const std::string comp = prefix + "/share/bash-completion/completions/";
    EXPECT_EQ(testutil::read_text(comp + "vellum"), testutil::read_text(FWTOOLS_COMPLETION_SCRIPT));
    // One script serves all programs: the other names are links to vellum's copy. The link text
    // must be the bare name, as an absolute target would break once the installed tree is moved.
    for (const char* prog : {"ingot", "lectern", "Bindery", "eccforge", "ldrjoin", "parcelkit", "fwstitch", "fwinfo"}) {
        SCOPED_TRACE(prog);
        // Stops here if the entry is no link, since read_symlink would throw on it.
        ASSERT_TRUE(fs::is_symlink(comp + prog));
        EXPECT_EQ(fs::read_symlink(comp + prog).string(), "vellum");
    }
}

// Each case: the words typed so far (the last one is being completed) and
// the words the completion must offer, in order.
struct Case {
    // The words are pasted into a bash array as source text, so they follow shell quoting rules;
    // offered is the reply list joined by single spaces.
    std::string words, offered;
};

TEST(Completion, OffersTheWordsOfEachProgram)
{
    ScopedTempDir tmp;
    // Only the names of these entries matter: "u" must match both images, "up" only update.img,
    // and "o" only the folder.
    testutil::write_file(tmp / "update.img", std::string("x"));
    testutil::write_file(tmp / "uboot.img", std::string("x"));
    fs::create_directories(tmp / "outdir");
    const Case cases[] = {
        {"vellum s", "ss si sl sb sf sd sha sm3 sm4 sh"},
        {"vellum v", "vi vl vb vf vd vh"},
        {"vellum --", "--help --version"},
        {"vellum ss --a", "--algo --algo="},
        {"vellum ss --algo = ", "sm2 ec"},
        {"vellum ss --algo=e", "ec"},
        {"vellum kk --bits = ", "2048 4096"},
        {"vellum kk --", "--bits= --sm2 --ec --out="},
        {"vellum si --img = u", "uboot.img update.img"},
        {"vellum aes --d", "--decrypt"},
        {"ingot -t sp", "spinor spinand"},
        {"ingot --flash_type ", "emmc spinor spinand slc"},
        {"ingot -i update.img -f ", "update parameter image"},
        {"ingot -o o", "outdir"},
        {"ingot --p", "--page_size --page_list"},
        {"ingot --d", "--device-sectors"},
        {"ingot --device-sectors ", ""},
        {"lectern -n ", "MB KB"},
        {"ldrjoin ", "pack unpack --help --version"},
        {"ldrjoin pack -", "-c -v -r -1 -2 -3 -o"},
        {"ldrjoin unpack -", "-i -o"},
        {"parcelkit -", "-pack -unpack --help --version"},
        {"fwstitch -", "-unpack --help --version"},
        {"fwstitch -unpack update.img o", "outdir"},
        {"Bindery ", "-P --help --version"},
        {"fwinfo --v", "--verify --version"},
        {"fwinfo --d", "--diff"},
        {"fwinfo --svg = up", "update.img"},
    };
    // With set -u, a completion function that reads an unset variable ends the script with an
    // error instead of quietly offering nothing.
    std::string script = "set -u\nsource " + quoted(FWTOOLS_COMPLETION_SCRIPT) + "\n";
    // Each case sets the variables bash would set, looks up the function registered for the
    // program with complete -p, calls it and prints the reply on one line. "vellum kk --bits = "
    // becomes five words, the last one empty, so COMP_CWORD is 4. COMPREPLY is emptied each time
    // because all cases share one shell and would otherwise inherit earlier replies.
    for (const Case& c : cases) {
        // The words as bash splits the line: "--img=u" gives "--img" "=" "u"
        // (written so above); a trailing blank starts an empty word.
        script += "COMP_WORDS=(" + c.words + (c.words.back() == ' ' ? "''" : "") +
                  "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()\n"
                  "f=$(complete -p \"${COMP_WORDS[0]}\" | sed 's/.*-F \\([^ ]*\\) .*/\\1/')\n"
                  "$f; echo \"${COMPREPLY[*]}\"\n";
    }
    testutil::write_file(tmp / "complete.sh", script);
    // Runs in the scratch folder so that file name completion sees only the entries made above and
    // complete.sh, which none of the typed prefixes match.
    RunResult r = testutil::run({"/bin/bash", "--norc", tmp / "complete.sh"}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = testutil::lines_of(r.out);
    // A case with nothing to offer, such as "ingot --device-sectors ", still prints an empty line,
    // so the counts must agree. Any extra output would shift the pairing below and could index
    // past the end of cases.
    ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], cases[i].offered) << "completing \"" << cases[i].words << "\"";
}

}  // namespace
