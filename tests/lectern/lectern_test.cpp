// Runs the built lectern on parameter files made in each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"

using testutil::ScopedTempDir;

namespace {

const std::string kBanner = "********lectern ver 1.0********\n";

const std::string kExample =
    "FIRMWARE_VER:8.1\n"
    "MACHINE_MODEL:board\n"
    "TYPE: GPT\n"
    "CMDLINE:console=ttyS2 mtdparts=zt29xxx:0x00002000@0x00004000(uboot),0x00002000@0x00006000(boot:bootable),"
    "-@0x00008000(userdata:grow)\n"
    "uuid:userdata=614e0000-0000-4b53-8000-1d28000054a9\n";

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
        // and cut; a GUID is found whatever the case of its name; starts
        // and sizes round down.
        {"names, GUID case, rounding",
         "# comment\r\nmtdparts=x:0x000007FF@0x000007FF(System),0x1000@0x1800(Misc:BootAble),"
         "0x800@0x2800(Trust)\r\ntype:gpt\r\nuuid:SYSTEM = 00112233-4455-6677-8899-aabbccddeeff\r\n",
         {},
         "uuid_disk=${uuid_gpt_disk};"
         "name=System,start=0MB,size=0MB,uuid=00112233445566778899aabbccddeeff;"
         "name=misc,start=3MB,size=2MB,bootable,uuid=${uuid_gpt_misc};"
         "name=Trust,start=5MB,size=1MB,uuid=${uuid_gpt_Trust};"},
        {"entries all malformed", "TYPE=GPT\nmtdparts=x:2000@4000(a)\n", {}, "uuid_disk=${uuid_gpt_disk};"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        testutil::write_file(dir / "parameter.txt", c.param);
        std::vector<std::string> args{"-i", dir / "parameter.txt", "-o", dir / "env.txt"};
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
    EXPECT_EQ(r.out, kBanner + "gpt is " + p + "\noutput File is " + o + "\nUsing MB as Unit \nConverting ok.(" +
                         o + ")\n");

    // Stray arguments, unknown options and a missing option argument are
    // reported and skipped; a later option overrides an earlier one.
    r = lectern({"stray", "-n", "KB", "--gpt", p, "-x", "--out", o, "--unit", "MB", "-n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "regular argument stray\nUnit is KB\ngpt is " + p +
                         "\nUnknown option 120\noutput File is " + o + "\nUnit is MB\nMissing option for 110\n"
                         "Converting ok.(" + o + ")\n");
    EXPECT_EQ(testutil::read_text(o).rfind("uuid_disk=${uuid_gpt_disk};name=uboot,start=8MB,size=4MB,", 0), 0u);
}

TEST(Lectern, DefaultOutputBesideProgram)
{
    ScopedTempDir dir;
    const std::string prog = dir / "lectern";
    std::filesystem::copy_file(testutil::bin("lectern"), prog);
    testutil::write_file(dir / "p.txt", kExample);
    auto r = lectern({"-i", dir / "p.txt"}, prog);
    const std::string out = std::filesystem::canonical(dir.path()).string() + "/gpt_env.bin";
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Converting ok.(" + out + ")\n"), std::string::npos) << r.out;
    EXPECT_EQ(testutil::read_text(out).substr(0, 27), "uuid_disk=${uuid_gpt_disk};");
}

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
        std::string tail;                 // expected end of the output, "@" as above
    };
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
        {"output not creatable", kExample.c_str(), {"-i", "@/p.txt", "-o", "@/no/o.txt"}, 252,
         "Failed to create @/no/o.txt ,err=2\nConverting gpt failed!\n"},
        {"output write fails", kExample.c_str(), {"-i", "@/p.txt", "-o", "/dev/full"}, 252,
         "Failed to write /dev/full ,err=28\nConverting gpt failed!\n"},
    };
    auto subst = [](std::string s, const std::string& d) {
        for (size_t i; (i = s.find('@')) != std::string::npos;)
            s.replace(i, 1, d);
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        if (c.param)
            testutil::write_file(dir / "p.txt", std::string(c.param));
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(subst(a, dir.path()));
        auto r = lectern(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::string tail = subst(c.tail, dir.path());
        ASSERT_GE(r.out.size(), tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_FALSE(std::filesystem::exists(dir / "o.txt"));
    }
}

}  // namespace
