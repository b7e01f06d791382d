// Runs the built lectern on parameter files made in each test.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

using testutil::ScopedTempDir;

namespace {

// Drives the lectern program from outside: a test writes a parameter file into a fresh temporary
// directory, runs the executable, and compares its exit status, printed text and env file with
// fixed expectations. Partition sizes and starts go in as hexadecimal counts of 512-byte sectors
// and come out in MB or KB, so the expected values follow from that conversion. Refused input must
// give its own status and message and leave no output file. A small parser of the env syntax also
// reads the output back into bytes, which checks the numbers apart from their spelling. The tests
// share constants and helpers but no files, so their order does not matter.
const std::string kBanner = "********lectern ver 1.0********\n";

// Sizes stand before the @ and starts after it. The list covers a plain entry, one with a flag,
// and a last one whose size "-" means the rest of the device. Only userdata has a uuid line, so
// the other two must come out with a ${uuid_gpt_...} placeholder.
const std::string kExample =
    "FIRMWARE_VER:8.1\n"
    "MACHINE_MODEL:board\n"
    "TYPE: GPT\n"
    "CMDLINE:console=ttyS2 mtdparts=zt29xxx:0x00002000@0x00004000(uboot),0x00002000@0x00006000(boot:bootable),"
    "-@0x00008000(userdata:grow)\n"
    "uuid:userdata=614e0000-0000-4b53-8000-1d28000054a9\n";

// The program path becomes argv[0]. Passing prog runs a copy from another place, which matters
// where the default output path depends on the program's own directory.
testutil::RunResult lectern(const std::vector<std::string>& args, const std::string& prog = "")
{
    std::vector<std::string> argv{prog.empty() ? testutil::bin("lectern") : prog};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv);
}

TEST(Lectern, ConvertsPartitionList)
{
    struct Case {
        const char* name;
        std::string param;
        std::vector<std::string> unit;  // -n and its value, or nothing
        std::string expected;
    };
    // One MB is 2048 sectors and one KB is 2 sectors. For uboot, 0x2000@0x4000 is 8192 sectors at
    // 16384, giving size=4MB,start=8MB or size=4096KB,start=8192KB. A GUID from the file loses its
    // dashes in the output. A list whose only entry is malformed still succeeds and yields just
    // the uuid_disk entry.
    const Case cases[] = {
        {"MB by default", kExample, {},
         "uuid_disk=${uuid_gpt_disk};"
         "name=uboot,start=8MB,size=4MB,uuid=${uuid_gpt_uboot};"
         "name=boot,start=12MB,size=4MB,bootable,uuid=${uuid_gpt_boot};"
         "name=userdata,start=16MB,size=-,uuid=614e000000004b5380001d28000054a9;"},
        {"KB", kExample, {"-n", "KB"},
         "uuid_disk=${uuid_gpt_disk};"
         "name=uboot,start=8192KB,size=4096KB,uuid=${uuid_gpt_uboot};"
         "name=boot,start=12288KB,size=4096KB,bootable,uuid=${uuid_gpt_boot};"
         "name=userdata,start=16384KB,size=-,uuid=614e000000004b5380001d28000054a9;"},
        {"lower-case mb selects KB", kExample, {"--unit", "mb"},
         "uuid_disk=${uuid_gpt_disk};"
         "name=uboot,start=8192KB,size=4096KB,uuid=${uuid_gpt_uboot};"
         "name=boot,start=12288KB,size=4096KB,bootable,uuid=${uuid_gpt_boot};"
         "name=userdata,start=16384KB,size=-,uuid=614e000000004b5380001d28000054a9;"},
        // Names without ":" keep their case; with ":" they are lower-cased
        // and cut; a GUID is found whatever the case of its name.
        {"names, GUID case",
         "# comment\r\nmtdparts=x:0x00000800@0x00000800(System),0x1000@0x1800(Misc:BootAble),"
         "0x800@0x2800(Trust)\r\ntype:gpt\r\nuuid:SYSTEM = 00112233-4455-6677-8899-aabbccddeeff\r\n",
         {},
         "uuid_disk=${uuid_gpt_disk};"
         "name=System,start=1MB,size=1MB,uuid=00112233445566778899aabbccddeeff;"
         "name=misc,start=3MB,size=2MB,bootable,uuid=${uuid_gpt_misc};"
         "name=Trust,start=5MB,size=1MB,uuid=${uuid_gpt_Trust};"},
        {"entries all malformed", "TYPE=GPT\nmtdparts=x:2000@4000(a)\n", {}, "uuid_disk=${uuid_gpt_disk};"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "parameter.txt", c.param);
        std::vector<std::string> args{"-i", dir / "parameter.txt", "-o", dir / "env.txt"};
        // An empty unit adds nothing to the command line, so those cases exercise the default unit
        // and not an explicit MB.
        args.insert(args.end(), c.unit.begin(), c.unit.end());
        auto r = lectern(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::read_text(dir / "env.txt"), c.expected);
    }
}

TEST(Lectern, PrintsEveryStep)
{
    ScopedTempDir dir;
    const std::string p = dir / "p.txt", o = dir / "o.txt";
    testutil::write_file(p, kExample);
    auto r = lectern({"-i", p, "-o", o});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so the space before the newline after "Unit" is part of the
    // expectation. The "Using MB as Unit" line belongs to runs that set no unit; the second run
    // below sets one and must not print it.
    EXPECT_EQ(r.out, kBanner + "gpt is " + p + "\noutput File is " + o + "\nUsing MB as Unit \nConverting ok.(" +
                         o + ")\n");

    // Stray arguments, unknown options and a missing option argument are
    // reported and skipped; a later option overrides an earlier one.
    r = lectern({"stray", "-n", "KB", "--gpt", p, "-x", "--out", o, "--unit", "MB", "-n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "regular argument stray\nUnit is KB\ngpt is " + p +
                         "\nUnknown option 120\noutput File is " + o + "\nUnit is MB\nMissing option for 110\n"
                         "Converting ok.(" + o + ")\n");
    // Calling rfind with position 0 can match only at the start, so this is a prefix test. It
    // shows that the later MB won, since KB would have given start=8192KB.
    EXPECT_EQ(testutil::read_text(o).rfind("uuid_disk=${uuid_gpt_disk};name=uboot,start=8MB,size=4MB,", 0), 0u);
}

TEST(Lectern, DefaultOutputBesideProgram)
{
    ScopedTempDir dir;
    const std::string prog = dir / "lectern";
    // Without -o the result goes beside the executable, so the test runs a copy in the temporary
    // directory and keeps the build directory untouched.
    std::filesystem::copy_file(testutil::bin("lectern"), prog);
    testutil::write_file(dir / "p.txt", kExample);
    auto r = lectern({"-i", dir / "p.txt"}, prog);
    // The program reports a resolved path. The temporary directory may be reached through a
    // symbolic link, so it has to be made canonical before the two are compared.
    const std::string out = std::filesystem::canonical(dir.path()).string() + "/gpt_env.bin";
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Converting ok.(" + out + ")\n"), std::string::npos) << r.out;
    // The disk entry with its semicolon is exactly 27 characters long.
    EXPECT_EQ(testutil::read_text(out).substr(0, 27), "uuid_disk=${uuid_gpt_disk};");
}

// The status tells how far a run got: 255 without arguments, 254 without an input name, 253 when
// the input does not exist, and 252 once reading, parsing, checking or writing fails.
TEST(Lectern, Failures)
{
    const std::string usage =
        "NAME\n\tlectern - Converting gpt into env variable tool\nSYNOPSIS\n\tlectern [-i:o:n::]\nOPTIONS:\n"
        "\t  -i\tinput the gpt parameter file\n\t  -o\tset output file\n"
        "\t  -n\tpartition unit[MB|KB],default as MB,\n";
    struct Case {
        const char* name;
        const char* param;                // written to p.txt, or null
        std::vector<std::string> args;    // "@" stands for the temp directory
        int status;
        // Only the end is compared, so a case need not repeat the banner and progress lines that
        // come before its error.
        std::string tail;                 // expected end of the output, "@" as above
    };
    // The numbers sit close to the limits. uboot covers 0x2000 to 0x3fff, so a start of 0x3000
    // overlaps it. 0xFFFFF800 + 0x800 - 1 gives the end sector 0xffffffff. 0x7FF is one sector
    // short of a MB, and 0xFFF is odd while a KB takes two sectors. On Linux, error 2 is a missing
    // path and error 28 is no space left, which /dev/full returns for writes.
    const Case cases[] = {
        {"no arguments", nullptr, {}, 255, kBanner + usage},
        {"no input", nullptr, {"-o", "@/o.txt"}, 254, "gpt file is blank!\n"},
        {"missing input", nullptr, {"-i", "@/none.txt", "-o", "@/o.txt"}, 253,
         "Using MB as Unit \n@/none.txt is not existed!\n"},
        {"input is a directory", nullptr, {"-i", "@", "-o", "@/o.txt"}, 252,
         "Failed to read from gpt parameter!\nConverting gpt failed!\n"},
        {"no GPT line", "# TYPE: GPT\nmtdparts=x:0x10@0x20(a)\n", {"-i", "@/p.txt", "-o", "@/o.txt"}, 252,
         "No found Gpt Line in the parameter!\nConverting gpt failed!\n"},
        {"no mtdparts", "TYPE: GPT\n", {"-i", "@/p.txt", "-o", "@/o.txt"}, 252,
         "Failed to parse gpt parameter!\nConverting gpt failed!\n"},
        {"name too long", "TYPE: GPT\nmtdparts=x:0x10@0x20(abcdefghijklmnopqrstuvwxyz0123)\n",
         {"-i", "@/p.txt", "-o", "@/o.txt"}, 252, "Failed to parse gpt parameter!\nConverting gpt failed!\n"},
        // Lists that would give the boot loader a broken table, and values
        // the unit cannot express, are refused before any output.
        {"overlapping partitions", "TYPE: GPT\nmtdparts=x:0x2000@0x2000(uboot),0x2000@0x3000(boot)\n",
         {"-i", "@/p.txt", "-o", "@/o.txt"}, 252,
         "partition boot overlaps partition uboot\nConverting gpt failed!\n"},
        {"size 0", "TYPE: GPT\nmtdparts=x:0x0@0x2000(misc)\n", {"-i", "@/p.txt", "-o", "@/o.txt"}, 252,
         "partition misc has size 0: its end lies before its start\nConverting gpt failed!\n"},
        {"over the table", "TYPE: GPT\nmtdparts=x:0x800@0x0(loader)\n", {"-i", "@/p.txt", "-o", "@/o.txt"},
         252, "partition loader starts at sector 0x0, inside the partition table (sectors 0x0-0x21)\n"
              "Converting gpt failed!\n"},
        {"past 2^32 sectors", "TYPE: GPT\nmtdparts=x:0x800@0xFFFFF800(last)\n",
         {"-i", "@/p.txt", "-o", "@/o.txt"}, 252,
         "partition last ends at sector 0xffffffff, beyond the last usable sector 0xffffffdd\n"
         "Converting gpt failed!\n"},
        {"start not whole MB", "TYPE: GPT\nmtdparts=x:0x800@0x7FF(a)\n", {"-i", "@/p.txt", "-o", "@/o.txt"},
         252, "partition a: start 0x7ff sectors is not a whole MB, use the unit KB (-n KB)\n"
              "Converting gpt failed!\n"},
        {"size not whole MB", "TYPE: GPT\nmtdparts=x:0x100@0x800(a)\n", {"-i", "@/p.txt", "-o", "@/o.txt"},
         252, "partition a: size 0x100 sectors is not a whole MB, use the unit KB (-n KB)\n"
              "Converting gpt failed!\n"},
        {"start not whole KB", "TYPE: GPT\nmtdparts=x:0x100@0x800(a),0x100@0xFFF(b)\n",
         {"-i", "@/p.txt", "-o", "@/o.txt", "-n", "KB"}, 252,
         "partition b: start 0xfff sectors is not a whole KB\nConverting gpt failed!\n"},
        {"output not creatable", kExample.c_str(), {"-i", "@/p.txt", "-o", "@/no/o.txt"}, 252,
         "Failed to create @/no/o.txt ,err=2\nConverting gpt failed!\n"},
        {"output write fails", kExample.c_str(), {"-i", "@/p.txt", "-o", "/dev/full"}, 252,
         "Failed to write /dev/full ,err=28\nConverting gpt failed!\n"},
    };
    // Replaces each "@" in s, which is taken by value so the table stays unchanged. The search
    // starts again from the front after a replacement, so d must not contain "@" itself or the
    // loop would never end.
    auto subst = [](std::string s, const std::string& d) {
        for (size_t i; (i = s.find('@')) != std::string::npos;)
            s.replace(i, 1, d);
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        // A null param leaves p.txt absent, for the cases that have no input, a missing one or a
        // directory in its place.
        if (c.param)
            testutil::write_file(dir / "p.txt", std::string(c.param));
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(subst(a, dir.path()));
        auto r = lectern(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::string tail = subst(c.tail, dir.path());
        // The size has to be checked first, and fatally: with output shorter than the tail the
        // subtraction below would wrap around and substr would throw.
        ASSERT_GE(r.out.size(), tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        // A refused conversion must not leave an empty or partial env file that a later step could
        // pick up.
        EXPECT_FALSE(std::filesystem::exists(dir / "o.txt"));
    }
}

// One partition as the boot loader's gpt command reads it from the env text
// "name=<name>,start=<n><unit>,size=<n><unit>|-[,bootable][,uuid=<guid>];".
struct EnvPartition {
    // Must not be empty in a finished entry; parse_env takes an empty name as a missing one.
    std::string name;
    uint64_t start = 0;  // bytes
    int64_t size = -1;   // bytes; -1 for "-" (rest of the device)
    bool bootable = false;
    // Kept as written, either a ${...} placeholder or hex digits, and empty when the field is
    // absent.
    std::string uuid;
};

// A number with an optional KB/MB/GB suffix, in bytes.
bool parse_env_bytes(const std::string& v, uint64_t& bytes)
{
    size_t digits = 0;
    // The cast is needed because isdigit is undefined for negative values, which a plain char
    // above 127 can have.
    while (digits < v.size() && std::isdigit(static_cast<unsigned char>(v[digits])))
        ++digits;
    if (digits == 0)
        return false;
    const std::string unit = v.substr(digits);
    // Zero marks an unknown suffix. The comparison is case-sensitive, so "8mb" is refused, while
    // "8MB" splits into "8" and "MB" and gives 8 * 1048576 = 8388608.
    uint64_t scale = unit.empty() ? 1 : unit == "KB" ? 1024 : unit == "MB" ? 1 << 20 : unit == "GB" ? 1 << 30 : 0;
    if (scale == 0)
        return false;
    // The output is written only on success, so a caller's value survives a refused text.
    bytes = std::stoull(v.substr(0, digits)) * scale;
    return true;
}

// Reads the whole env text; false (with a reason) at the first thing the
// boot loader would not take.
bool parse_env(const std::string& text, std::vector<EnvPartition>& parts, std::string& why)
{
    std::vector<std::string> entries;
    // Each entry has to end in a semicolon, the last one too. The loop stops when pos reaches the
    // end of the text, so a closing semicolon does not produce an extra empty entry.
    for (size_t pos = 0; pos < text.size();) {
        size_t semi = text.find(';', pos);
        if (semi == std::string::npos) {
            why = "entry without ';': " + text.substr(pos);
            return false;
        }
        entries.push_back(text.substr(pos, semi - pos));
        pos = semi + 1;
    }
    // The disk entry must be first and match exactly; the loop below relies on that and starts at
    // index 1.
    if (entries.empty() || entries[0] != "uuid_disk=${uuid_gpt_disk}") {
        why = "no uuid_disk first";
        return false;
    }
    for (size_t i = 1; i < entries.size(); ++i) {
        EnvPartition p;
        // Separate flags are needed because the defaults are legal values: a start of 0 or a size
        // of -1 cannot show whether the field was present.
        bool haveStart = false, haveSize = false;
        std::stringstream fields(entries[i]);
        for (std::string f; std::getline(fields, f, ',');) {
            size_t eq = f.find('=');
            // For a field without "=", eq is npos, so the key is the whole field and the value is
            // empty. "bootable" is matched on the whole field, which makes "bootable=1" a bad
            // field.
            std::string key = f.substr(0, eq), value = eq == std::string::npos ? "" : f.substr(eq + 1);
            uint64_t bytes = 0;
            if (f == "bootable")
                p.bootable = true;
            else if (key == "name" && !value.empty())
                p.name = value;
            else if (key == "start" && parse_env_bytes(value, bytes))
                p.start = bytes, haveStart = true;
            else if (key == "size" && (value == "-" || parse_env_bytes(value, bytes)))
                p.size = value == "-" ? -1 : static_cast<int64_t>(bytes), haveSize = true;
            else if (key == "uuid" && !value.empty())
                p.uuid = value;
            else {
                why = "bad field '" + f + "' in " + entries[i];
                return false;
            }
        }
        // This also catches an empty entry between two semicolons: it has no fields, so the loop
        // above never runs for it.
        if (p.name.empty() || !haveStart || !haveSize) {
            why = "incomplete entry " + entries[i];
            return false;
        }
        // Entries are appended and parts is never cleared, so the caller passes an empty vector.
        // After a failure it may still hold the entries before the bad one.
        parts.push_back(p);
    }
    return true;
}

// What lectern writes reads back, through the boot loader's syntax, as the
// starts and sizes of the parameter file.
TEST(Lectern, OutputReadsBackAsTheParameterList)
{
    std::string eight = "TYPE: GPT\nmtdparts=x:";
    for (int i = 0; i < 8; ++i) {
        char entry[32];
        // Builds adjacent partitions of 256 sectors, or 128 KiB, from 0x100@0x800(p0) up to
        // 0x100@0xf00(p7). The comma left after p7 must not count as a ninth partition.
        std::snprintf(entry, sizeof entry, "0x100@0x%x(p%d),", 0x800 + 0x100 * i, i);
        eight += entry;
    }
    struct Case {
        const char* name;
        std::string param;
        const char* unit;
        // starts and sizes in sectors, size -1 for "-"
        std::vector<std::pair<uint64_t, int64_t>> expected;
    } cases[] = {
        {"example in MB", kExample, "MB", {{0x4000, 0x2000}, {0x6000, 0x2000}, {0x8000, -1}}},
        {"example in KB", kExample, "KB", {{0x4000, 0x2000}, {0x6000, 0x2000}, {0x8000, -1}}},
        {"eight 128 KiB partitions in KB", eight + "\n", "KB",
         {{0x800, 0x100}, {0x900, 0x100}, {0xA00, 0x100}, {0xB00, 0x100},
          {0xC00, 0x100}, {0xD00, 0x100}, {0xE00, 0x100}, {0xF00, 0x100}}},
        {"odd KB values", "TYPE: GPT\nmtdparts=x:0x2@0x22(a),0x7FE@0x802(b)\n", "KB", {{0x22, 2}, {0x802, 0x7FE}}},
    };
    // The odd values show the finest KB steps: 0x22 sectors is 17KB and is the first sector after
    // the partition table, while 0x802 is 1025KB and 0x7FE is 1023KB.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "p.txt", c.param);
        auto r = lectern({"-i", dir / "p.txt", "-o", dir / "env.txt", "-n", c.unit});
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<EnvPartition> parts;
        std::string why;
        ASSERT_TRUE(parse_env(testutil::read_text(dir / "env.txt"), parts, why)) << why;
        // Fatal, because the loop below uses the same index for both lists.
        ASSERT_EQ(parts.size(), c.expected.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].start, c.expected[i].first * 512) << parts[i].name;
            // The -1 for "-" is a marker and not a count, so it must not be multiplied by 512.
            EXPECT_EQ(parts[i].size, c.expected[i].second < 0 ? -1 : c.expected[i].second * 512) << parts[i].name;
        }
    }
    // The same eight partitions are refused in MB rather than written as
    // "start=1MB,size=0MB" each.
    ScopedTempDir dir;
    testutil::write_file(dir / "p.txt", eight + "\n");
    auto r = lectern({"-i", dir / "p.txt", "-o", dir / "env.txt"});
    EXPECT_EQ(r.status, 252);
    // p0 is the first partition that does not fit the unit, so it is the one named.
    EXPECT_NE(r.out.find("partition p0: size 0x100 sectors is not a whole MB, use the unit KB (-n KB)\n"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "env.txt"));
}

}  // namespace
