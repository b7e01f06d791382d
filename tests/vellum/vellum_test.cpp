// vellum's command line: dispatch, echo lines, failure messages and statuses.
#include <gtest/gtest.h>

#include "vellum/vellum_env.h"

namespace {

using coretest::CVellumDir;
using coretest::lines;

// CVellumDir::run checks the banner and strips it, so the indices below count from the first line
// of the usage text.
TEST(VellumCli, NoCommandPrintsUsage)
{
    CVellumDir d;
    auto r = d.run({});
    EXPECT_EQ(r.status, 1);
    auto l = lines(r.out);
    // An ASSERT, because the checks below index up to l[28] and a shorter output would be read
    // past its end.
    ASSERT_EQ(l.size(), 29u) << r.out;
    EXPECT_EQ(l[0], "NAME");
    EXPECT_EQ(l[1], "\tvellum is a secureboot tool for signing");
    // The leading tab counts as one of the 60 columns: 1 for the tab, 44 for the synopsis and 15
    // spaces.
    EXPECT_EQ(l[2], "SYNOPSIS");
    // Synopsis left-aligned in 60 columns, then the comment.
    EXPECT_EQ(l[3], "\tvellum kk [--bits=2048] [--sm2|--ec] [--out]" + std::string(15, ' ') +
                        "//generating key-pairs");
    // With its tab this synopsis takes 66 characters, more than the 60 columns, so the comment
    // follows at once with no padding and nothing is cut off.
    EXPECT_EQ(l[28], "\tvellum sm4 <--bin> <--key> <--nonce> <--init> [--align] [outfile]"
                     "//do sm4_128_ctr on binary");
}

// Options are echoed in the order given, before the command checks them as a whole. So "kk --ec
// --sm2" prints both key types and only then the refusal, and the expected texts must keep that
// order.
TEST(VellumCli, DispatchTable)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
        // An exit status keeps only the low 8 bits, so a returned -1 shows up as 255 and -2 as
        // 254.
        int status;
    } cases[] = {
        {{"kk", "--ec", "--sm2"},
         "key type is ec\nkey type is sm2\nselect one type from sm2 or ec,invalid input.\n", 1},
        {{"sha", "--bits=224", "--str=abc"},
         "bits is 224\nmessage is abc\ninvalid bits,only support sha160 and sha256.\n", 1},
        {{"sha"}, "generating sha failed,lost argument.\n", 1},
        {{"sha", "--bits=160"}, "bits is 160\ngenerating sha failed,lost argument.\n", 1},
        {{"sm3", "x.sm3"}, "out is x.sm3\ngenerating sm3 failed,lost argument.\n", 1},
        {{"sm3", "--bits=1"},
         "sm3: unrecognized option '--bits=1'\ngenerating sm3 failed,invalid argument.\n", 1},
        {{"sm4", "--bogus"},
         "sm4: unrecognized option '--bogus'\naes encrypt failed,invalid argument.\n", 1},
        {{"aes"}, "binary path is blank\n", 255},
        {{"aes", "--bin=a", "--nonce=n", "--decrypt", "--init=261", "--align=2"},
         "binary is a\nnonce is n\ndecrypt flow\ninit count is 261\nalign is 2\nkey path is blank\n",
         254},
        {{"cc", "--chip"},
         "cc: option '--chip' requires an argument\nsetting chip failed,invalid argument.\n", 1},
        {{"cc"}, "setting chip failed,invalid argument.\n", 1},
        {{"lk"}, "loading key failed,invalid argument.\n", 1},
        {{"mcr"}, "creating cert failed,invalid argument.\n", 1},
        {{"otp"}, "extracting otp failed,invalid argument.\n", 1},
        {{"sh"}, "signing Hash failed,invalid argument.\n", 1},
        {{"vh", "--sig=x"}, "Sig file is x\nverifying hash start...\nfailed to openx ,err=2\n", 255},
        {{"si"}, "signing image failed,invalid argument.\n", 1},
        {{"vi"}, "verify image failed,invalid argument.\n", 1},
        {{"sd"}, "signing ddr failed,invalid argument.\n", 1},
        {{"vd"}, "verify ddr failed,invalid argument.\n", 1},
        {{"sl"}, "signing loader failed,invalid argument.\n", 1},
        {{"vl"}, "verifying loader failed,invalid argument.\n", 1},
        {{"sb"}, "signing idb failed,invalid argument.\n", 1},
        {{"vb"}, "verifying idb failed,invalid argument.\n", 1},
        {{"sf"}, "signing firmware failed,invalid argument.\n", 1},
        {{"vf"}, "verifying firmware failed,invalid argument.\n", 1},
        {{"vf", "--firmware=a", "--x"},
         "Firmware is a\nvf: unrecognized option '--x'\nverifying firmware failed,invalid argument.\n",
         1},
        // optional arguments are taken only with "="; the stray word is ignored
        {{"ss", "--state", "extract"}, "clear sign state\nsetting sign argument ok.\n", 0},
        // unambiguous abbreviations are accepted, ambiguous ones are not
        {{"ss", "--ext"}, "extract state\nsetting sign argument ok.\n", 0},
        {{"ss", "--s=1"}, "sign state is 1\nsetting sign argument ok.\n", 0},
        {{"sha", "--b=1"},
         "sha: option '--b=1' is ambiguous; possibilities: '--bin' '--bits'\n"
         "generating sha failed,invalid argument.\n",
         1},
    };
    for (const auto& c : cases) {
        // The arguments joined by spaces label a failure, since several cases share one command
        // word.
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        // A new directory for each case, because commands can rewrite setting.ini (cc stores the
        // chip there) and one case must not change the settings of the next.
        CVellumDir d;
        auto r = d.run(c.args);
        // The whole text is compared, so an extra, missing or reordered line fails the case, not
        // just a wrong message.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

// An unknown command word: standard output holds the banner alone, as it
// always did; standard error names the word and shows the usage text.
TEST(VellumCli, UnknownCommandIsNamedWithTheUsageOnStandardError)
{
    // One directory serves all the words: the shell empties err.txt each time it opens it for the
    // redirect, so no text is left over from the word before.
    CVellumDir d;
    // "KK" shows that command words are case-sensitive, as "kk" is a real command.
    for (const char* word : {"xx", "KK", "help"}) {
        SCOPED_TRACE(word);
        // Goes through the shell instead of d.run, which strips the banner this test has to see.
        // The redirect keeps the two streams apart, and running in d.dir() lets both ./vellum and
        // err.txt resolve there.
        auto r = testutil::sh("./vellum " + std::string(word) + " 2>err.txt", d.dir());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "********vellum ver 1.4********\n");
        auto err = lines(testutil::read_text(d.path("err.txt")));
        // One line naming the word plus the 29 usage lines, so each usage line sits one index
        // later than in NoCommandPrintsUsage: l[28] there is err[29] here.
        ASSERT_EQ(err.size(), 30u) << testutil::read_text(d.path("err.txt"));
        EXPECT_EQ(err[0], "vellum: unknown command '" + std::string(word) + "'");
        EXPECT_EQ(err[1], "NAME");
        EXPECT_EQ(err[29], "\tvellum sm4 <--bin> <--key> <--nonce> <--init> [--align] [outfile]"
                           "//do sm4_128_ctr on binary");
    }
}

// sha handles plain words in their place among the options, so "Out is a.sha" is echoed before the
// message. Each one replaces the output name before it, and the digest is written once, after the
// last argument.
TEST(VellumCli, InOrderModeTakesTheLastPositional)
{
    CVellumDir d;
    auto r = d.run({"sha", "a.sha", "--str=abc", "b.sha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Out is a.sha\nmessage is abc\nOut is b.sha\nstart to generate sha256...\n"
                     "generate ok,file=b.sha\n");
    EXPECT_FALSE(coretest::fs::exists(d.path("a.sha")));
    // The file holds the raw SHA-256 digest of 32 bytes; as hex text it would be 64.
    EXPECT_EQ(testutil::read_file(d.path("b.sha")).size(), 32u);
}

TEST(VellumCli, PermuteModeIgnoresStrayWords)
{
    // Puts B on the chip list itself, so the test does not depend on the chips named in the
    // installed setting.ini.
    CVellumDir d(coretest::settings_text({"support_chip=A|B"}));
    // Unlike sha, cc skips plain words without an echo and still takes an option that follows one.
    auto r = d.run({"cc", "stray", "--chip=B", "more"});
    EXPECT_EQ(r.out, "set chip is B\nsetting chip ok.\n");
    EXPECT_EQ(r.status, 0);
    // Reads the file back, because the success lines alone would not prove that the choice was
    // saved.
    EXPECT_EQ(coretest::ini_value(d.settings(), "select_chip"), "B");
}

}  // namespace
