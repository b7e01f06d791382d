/*
 * Loads short texts into an INI store, edits it, and judges the result mostly by the text it
 * saves, since one string shows the sections, keys, order and exact values together. There are two
 * orders to compare: SaveByOrder writes in order of creation, while operator<< sorts by name. The
 * later tests do the same through real files in a temporary directory, where the second argument
 * of Save picks the order and that of Load picks merging.
 */
#include "common/cmIniFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/testutil.h"

namespace {

std::string saved_by_order(const cm::cmIniFileA& ini)
{
    std::ostringstream out;
    ini.SaveByOrder(out);
    return out.str();
}

std::string saved_by_name(const cm::cmIniFileA& ini)
{
    std::ostringstream out;
    out << ini;
    return out.str();
}

// With merge false the store's old contents are replaced; with true the text is laid over them.
void load_text(cm::cmIniFileA& ini, const std::string& text, bool merge = false)
{
    std::istringstream in(text);
    ini.Load(in, merge);
}

// Each case loads a text and compares the creation-order save, which shows
// which sections and keys were taken and exactly what their values are.
TEST(IniLoad, LineRules)
{
    // The expected text shows blanks exactly. In the first row the name is trimmed, the line is
    // cut at "#", and the value keeps the blank on each side, so "Name= value " comes out. A "#"
    // hides a header only when it stands before the bracket: "# [Sec]" is dropped, but "[x#y]"
    // names a section. A ";" starts no comment, so ";k" is an ordinary key.
    struct Case {
        const char* name;
        const char* text;
        const char* saved;
    } cases[] = {
        {"value keeps blanks after = and before #", "[S]\n  Name = value # note  \n", "[S]\nName= value \n"},
        {"comment lines and header with comment", "[S]\n#Name=value\n# [Sec]\n[Sec] # note\n", "[S]\n[Sec]\n"},
        {"brackets win over =", "[S]\nPath=a[1]\n", "[S]\n[1]\n"},
        {"text around the brackets is dropped", "x[A]y\nk=v\n", "[A]\nk=v\n"},
        {"# inside the brackets", "[x#y]\nk=v\n", "[x#y]\nk=v\n"},
        {"] before [ is no header", "a]b[c\n[A]\n", "[A]\n"},
        {"keys above the first header", "k=v\n[A]\nx=1\n", "[A]\nx=1\n"},
        {"empty value keeps an existing one", "[A]\nKey=\nK2=x\nK2=\n", "[A]\nKey=\nK2=x\n"},
        {"repeated key overwrites, first spelling kept", "[A]\nKey=1\nKEY=2\n", "[A]\nKey=2\n"},
        {"CRLF ends", "[A]\r\nx=1\r\n\r\n", "[A]\nx=1\n"},
        {"last line without LF", "[A]\nx=1", "[A]\nx=1\n"},
        {"repeated header in another case", "[A]\nx=1\n[B]\n[a]\ny=2\n", "[A]\nx=1\ny=2\n[B]\n"},
        {"names trimmed of spaces and tabs", "\t[ A\t]\t\n\t k\t=v\t\n", "[A]\nk=v\n"},
        {"second = and # belong to the value", "[A]\nk=v=w#c#d\n", "[A]\nk=v=w\n"},
        {"stray lines dropped", "garbage\n[A]\nnoequals\n;k=v\n", "[A]\n;k=v\n"},
        {"empty section and key names", "[]\n=v\n", "[]\n=v\n"},
        {"creation order", "[Zeta]\n[alpha]\n[Beta]\n", "[Zeta]\n[alpha]\n[Beta]\n"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cm::cmIniFileA ini;
        load_text(ini, c.text);
        EXPECT_EQ(saved_by_order(ini), c.saved);
    }
}

TEST(IniTrim, Sets)
{
    struct Case {
        const char* in;
        const char* l;
        const char* r;
        const char* both;
    } cases[] = {
        {" \tab\t ", "ab\t ", " \tab", "ab"},
        {"a b", "a b", "a b", "a b"},
        {" \t\t ", "", "", ""},
        {"", "", "", ""},
        {"\rx\n", "\rx\n", "\rx\n", "\rx\n"},  // CR and LF are not in the name set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The trim functions change their argument in place, so each gets its own copy.
        std::string l = c.in, r = c.in, both = c.in;
        cm::LTrim(l, " \t");
        cm::RTrim(r, " \t");
        cm::Trim(both, " \t");
        EXPECT_EQ(l, c.l);
        EXPECT_EQ(r, c.r);
        EXPECT_EQ(both, c.both);
    }
}

TEST(IniLoad, LookupIgnoresCaseAndBlanksOfTheName)
{
    cm::cmIniFileA ini;
    load_text(ini, "[System]\nKEY=abc\n");
    EXPECT_EQ(ini.GetKeyValue(" system\t", "key"), "abc");
    ASSERT_NE(ini.GetSection("SYSTEM"), nullptr);
    EXPECT_EQ(ini.GetSection("SYSTEM")->GetSectionName(), "System");
    ASSERT_NE(ini.GetSection("system")->GetKey(" Key "), nullptr);
    EXPECT_EQ(ini.GetSection("system")->GetKey(" Key ")->GetKeyName(), "KEY");
    // An empty string is returned for a missing section or key as well as for an empty value;
    // GetSection and GetKey tell these apart by returning null.
    EXPECT_EQ(ini.GetKeyValue("System", "missing"), "");
    EXPECT_EQ(ini.GetKeyValue("Missing", "KEY"), "");
    EXPECT_EQ(ini.GetSection("Sys"), nullptr);
}

TEST(IniSave, NameOrderAndCreationOrder)
{
    cm::cmIniFileA ini;
    load_text(ini, "[Zeta]\nb=2\na=1\n[alpha]\n[Beta]\nZ=\n");
    // Sorting ignores case: by character code "Beta" and "Zeta" would both come before "alpha".
    // Keys are sorted within their section too.
    EXPECT_EQ(saved_by_name(ini), "[alpha]\n[Beta]\nZ=\n[Zeta]\na=1\nb=2\n");
    EXPECT_EQ(saved_by_order(ini), "[Zeta]\nb=2\na=1\n[alpha]\n[Beta]\nZ=\n");
}

// Found by fuzzing: the key "\0[x" is the empty name; saved whole, its line
// loaded back as a section header and the key was lost.
TEST(IniSave, NameEndsAtItsFirstNul)
{
    cm::cmIniFileA ini;
    // The length is given because the text holds a NUL, at which a plain literal would end. The
    // line after it has the empty name and no value; the next line sets that same empty key to
    // "]".
    load_text(ini, std::string("[s]\n\0[x=\n=]\n", 12));
    const std::string saved = saved_by_order(ini);
    EXPECT_EQ(saved, "[s]\n=]\n");
    EXPECT_EQ(saved_by_name(ini), saved);
    cm::cmIniFileA again;
    load_text(again, saved);
    EXPECT_EQ(again.GetKeyValue("s", ""), "]");
    // Loading the saved text and saving it again must change nothing, or a name or value was read
    // back as something else.
    EXPECT_EQ(saved_by_order(again), saved);
}

TEST(IniLoad, MergeKeepsWhatIsThere)
{
    cm::cmIniFileA ini;
    load_text(ini, "[A]\nx=1\ny=2\n");
    std::istringstream more("[a]\ny=3\n[B]\nz=4\n");
    // The wrapper makes >> merge: "[a]" finds the existing A, y is overwritten in its old place,
    // and B goes to the end.
    more >> cm::cmIniMergeA(ini);
    EXPECT_EQ(saved_by_order(ini), "[A]\nx=1\ny=3\n[B]\nz=4\n");

    std::istringstream fresh("[C]\n");
    fresh >> ini;  // not merging: everything before is gone
    EXPECT_EQ(saved_by_order(ini), "[C]\n");
}

TEST(IniEdit, IndexesAreNeverReused)
{
    cm::cmIniFileA ini;
    load_text(ini, "[A]\n[B]\n[C]\nk1=1\nk2=2\n");
    // A removed name gets no claim on its old place. B comes back after C, and k1 comes back after
    // k2, because each new entry takes a fresh index.
    ini.RemoveSection(" b ");
    ini.AddSection("B");
    ini.GetSection("C")->RemoveKey("K1");
    ini.SetKeyValue("c", "k1", "again");
    ini.RemoveSection("nothing");  // no effect
    EXPECT_EQ(saved_by_order(ini), "[A]\n[C]\nk2=2\nk1=again\n[B]\n");

    ini.RemoveAllSections();
    ini.AddSection("Z");
    ini.AddSection("Y");
    EXPECT_EQ(saved_by_order(ini), "[Z]\n[Y]\n");
    // Four sections were created before Z, counting B twice, so an index above 3 shows that
    // RemoveAllSections does not restart the counter.
    EXPECT_GT(ini.GetSection("Z")->m_uiIndex, 3u);
}

TEST(IniEdit, RemoveByPointer)
{
    cm::cmIniFileA ini;
    cm::cmIniSectionA* a = ini.AddSection("A");
    a->SetKeyValue("k", "v");
    a->SetKeyValue("j", "w");
    a->RemoveKey(a->GetKey("k"));
    // The cast picks the overload that takes a key pointer rather than a name. A null pointer is
    // ignored, so the result of a failed GetKey can be passed on.
    a->RemoveKey(static_cast<cm::cmIniKeyA*>(nullptr));
    ini.AddSection("B");
    ini.RemoveSection(ini.GetSection("B"));
    EXPECT_EQ(saved_by_order(ini), "[A]\nj=w\n");
}

TEST(IniEdit, Renaming)
{
    cm::cmIniFileA ini;
    load_text(ini, "[A]\nk=1\nj=2\n[B]\n");
    // The new name is looked up ignoring case and outer blanks, and the entry's own name counts as
    // taken, so a rename cannot change just the spelling.
    EXPECT_FALSE(ini.RenameSection("A", "a"));       // own name in another case
    EXPECT_FALSE(ini.RenameSection("A", " b "));     // taken
    EXPECT_FALSE(ini.RenameSection("missing", "X"));
    EXPECT_FALSE(ini.RenameKey("A", "k", "J"));
    EXPECT_FALSE(ini.RenameKey("A", "missing", "x"));
    EXPECT_FALSE(ini.RenameKey("missing", "k", "x"));
    EXPECT_EQ(saved_by_order(ini), "[A]\nk=1\nj=2\n[B]\n");

    EXPECT_TRUE(ini.RenameSection("a", "\tC "));
    EXPECT_TRUE(ini.RenameKey("C", "K", "m"));
    EXPECT_EQ(ini.GetSection("A"), nullptr);
    EXPECT_EQ(ini.GetKeyValue("c", "M"), "1");
    // The renamed section and key keep their places.
    EXPECT_EQ(saved_by_order(ini), "[C]\nm=1\nj=2\n[B]\n");
    // The sorted save follows the new names: the section moves behind B, and m moves behind j.
    EXPECT_EQ(saved_by_name(ini), "[B]\n[C]\nj=2\nm=1\n");
}

TEST(IniFile, LoadFailureLeavesTheStoreAlone)
{
    testutil::ScopedTempDir dir;
    // Load is asked not to merge, which would normally empty the store, so it must know that the
    // file can be read before it clears anything. A directory counts as unreadable.
    for (const std::string& path : {dir / "missing.ini", dir.path()}) {
        SCOPED_TRACE(path);
        cm::cmIniFileA ini;
        ini.SetKeyValue("Keep", "k", "v");
        EXPECT_FALSE(ini.Load(path, false));
        EXPECT_EQ(saved_by_order(ini), "[Keep]\nk=v\n");
    }
}

TEST(IniFile, SaveAndLoadRoundTrip)
{
    testutil::ScopedTempDir dir;
    const std::string path = dir / "setting.ini";
    testutil::write_file(path, std::string("# settings\r\n[System]\r\nusing_hsm = true\r\n\r\n[Chip]\r\nb=\r\na=1\r\n"));

    cm::cmIniFileA ini;
    ASSERT_TRUE(ini.Load(path, false));
    EXPECT_EQ(ini.GetKeyValue("system", "USING_HSM"), " true");
    ini.SetKeyValue("System", "cur_chip", "x");
    ASSERT_TRUE(ini.Save(path, true));
    // Comments, blank lines and CR line ends are not kept by a save, but the blank after "=" is,
    // as it belongs to the value.
    EXPECT_EQ(testutil::read_text(path), "[System]\nusing_hsm= true\ncur_chip=x\n[Chip]\nb=\na=1\n");
    ASSERT_TRUE(ini.Save(path, false));
    EXPECT_EQ(testutil::read_text(path), "[Chip]\na=1\nb=\n[System]\ncur_chip=x\nusing_hsm= true\n");

    // Merging a file into a store.
    cm::cmIniFileA other;
    other.SetKeyValue("Extra", "e", "1");
    ASSERT_TRUE(other.Load(path, true));
    // The file was last saved in name order, so Chip and its sorted keys are now created first and
    // follow the section that was already there.
    EXPECT_EQ(saved_by_order(other), "[Extra]\ne=1\n[Chip]\na=1\nb=\n[System]\ncur_chip=x\nusing_hsm= true\n");
}

TEST(IniFile, SaveReportsFailures)
{
    testutil::ScopedTempDir dir;
    cm::cmIniFileA ini;
    ini.SetKeyValue("A", "k", "v");
    EXPECT_FALSE(ini.Save(dir / "no/such/dir.ini", true));
    // A path that names a directory cannot be replaced by a file.
    EXPECT_FALSE(ini.Save(dir.path(), true));
    // Every write to /dev/full fails with ENOSPC: the text never reaches the
    // disk, so the save must not report success.
    if (testutil::fs::exists("/dev/full")) {
        EXPECT_FALSE(ini.Save("/dev/full", false));
    }
}

}  // namespace
