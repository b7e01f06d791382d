// A hostile neighbour at work during a run: the input swapped for a link
// while it is being signed, links planted at output names. Nothing outside
// the job may change, and no such run may end as a success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/faults/fault_env.h"

namespace {

using namespace faults;

std::string dir_of_env(const VellumEnv& env)
{
    return fs::path(env.program()).parent_path().string();
}

// Points vellum at stand-in packers in "swap/" that run the real ones, and,
// when their first argument is the one in SWAP_ON, first move the input
// (SWAP_INPUT) aside and put a link to SWAP_VICTIM at its name. With OWN
// unset they do not name the tool set on --version, so sf takes the route
// through the packers.
void use_swapping_packers(const VellumEnv& env)
{
    const std::string dir = dir_of_env(env);
    fs::create_directories(dir + "/swap");
    for (const char* p : {"ldrjoin", "parcelkit", "fwstitch"}) {
        const std::string script = dir + "/swap/" + p;
        testutil::write_file(script,
                             "#!/bin/sh\n"
                             "if [ \"$1\" = \"$SWAP_ON\" ] && [ ! -L \"$SWAP_INPUT\" ]; then\n"
                             "  mv \"$SWAP_INPUT\" \"$SWAP_INPUT.read\" && ln -s \"$SWAP_VICTIM\" \"$SWAP_INPUT\"\n"
                             "fi\n"
                             "[ \"$1\" = --version ] && [ -z \"$OWN\" ] && { echo 'a packer of elsewhere'; exit 0; }\n"
                             "exec '" + dir + "/" + p + "' \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    std::string ini = testutil::read_text(dir + "/setting.ini");
    ini.replace(ini.find("bin_root_dir="), 13, "bin_root_dir=swap");
    testutil::write_file(dir + "/setting.ini", ini);
}

// The input is swapped for a link to another file of the same kind (a stand-in
// for a system file) while the run works on it: sl between the unpacking and
// the packing of the loader, sf through the packers between unpacking and
// packing, sf in process after it took the image up. The run must not replace
// the link's target nor the link, must not end as a success, and the file it
// read stays as it was.
TEST(InputSwap, LinkPutAtTheInputMidRunIsNotWrittenThrough)
{
    const struct {
        const char* name;
        const char* cmd;
        const char* option;
        const char* swap_on;
        bool own;
        bool update;
    } cases[] = {
        {"sl", "sl", "--loader=", "pack", false, false},
        {"sf through the packers", "sf", "--firmware=", "-ZT3308", false, true},
        {"sf in process", "sf", "--firmware=", "--version", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env;
        use_swapping_packers(env);
        testutil::ScopedTempDir tmp;
        const std::string input = c.update ? make_update(tmp / "in") : make_loader(tmp / "in", 40000);
        const std::string victim = tmp / "victim";
        fs::copy_file(input, victim);
        const Bytes before = testutil::read_file(input);
        std::vector<std::string> argv = {env.program(), c.cmd, c.option + input};
        std::vector<std::string> environ = {epoch_env(), "SWAP_ON=" + std::string(c.swap_on), "SWAP_INPUT=" + input,
                                            "SWAP_VICTIM=" + victim};
        if (c.own)
            environ.push_back("OWN=1");
        RunResult r = testutil::run(argv, tmp.path(), environ);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(input + " is no longer the file this run read: left as it is"), std::string::npos)
            << r.out;
        EXPECT_EQ(testutil::read_file(victim), before) << "the link's target was replaced";
        EXPECT_TRUE(fs::is_symlink(input));
        EXPECT_EQ(testutil::read_file(input + ".read"), before);
        EXPECT_EQ(work_leftovers(env.sign_data_dir()), std::vector<std::string>{});
    }
}

// Links planted at the output names of kk (the private key too), sha, sm3,
// otp, aes and sh are replaced by the new files and what they name stays as
// it was; the private key is the owner's alone. A link to a device is a
// device the user names: written to, and left a link.
TEST(OutputLinks, VellumOutputsNeverWrittenThroughALink)
{
    VellumEnv env;
    testutil::ScopedTempDir tmp;
    const std::string in = tmp / "in", out = tmp / "out";
    fs::create_directories(out);
    const std::string data = in + "/data.bin";
    fs::create_directories(in);
    testutil::write_file(data, pattern(70000, 7));
    testutil::write_file(in + "/key", pattern(16, 1));
    const std::string loader = make_loader(in);
    ASSERT_EQ(env.run({"sl", "--loader=" + loader}).status, 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // in out/
    } cases[] = {
        {"kk", {"kk", "--out=" + out}, {"private_key.pem", "public_key.pem"}},
        {"kk --ec", {"kk", "--ec", "--out=" + out}, {"ec_private_key.pem", "ec_public_key.pem"}},
        {"sha", {"sha", "--bin=" + data, out + "/d.sha"}, {"d.sha"}},
        {"sha --str", {"sha", "--str=abc", out + "/m.sha"}, {"m.sha"}},
        {"sm3", {"sm3", "--bin=" + data, out + "/d.sm3"}, {"d.sm3"}},
        {"otp", {"otp", "--loader=" + loader, out + "/otp.bin"}, {"otp.bin"}},
        {"aes", {"aes", "--bin=" + data, "--key=" + in + "/key", "--nonce=" + in + "/key", out + "/d.enc"},
         {"d.enc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult normal = env.run(c.args);
        ASSERT_EQ(normal.status, 0) << normal.out;
        std::vector<Bytes> fresh;
        for (const std::string& o : c.outputs) {
            fresh.push_back(testutil::read_file(out + "/" + o));
            const std::string victim = tmp / ("victim." + o);
            testutil::write_file(victim, std::string("victim"));
            fs::remove(out + "/" + o);
            fs::create_symlink(victim, out + "/" + o);
        }
        const RunResult r = env.run(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        for (size_t i = 0; i < c.outputs.size(); ++i) {
            const std::string o = c.outputs[i];
            EXPECT_EQ(testutil::read_text(tmp / ("victim." + o)), "victim") << o;
            EXPECT_FALSE(fs::is_symlink(out + "/" + o)) << o;
            if (std::string(c.name).rfind("kk", 0) != 0) {
                EXPECT_EQ(testutil::read_file(out + "/" + o), fresh[i]) << o;
            }
            if (o.find("private") != std::string::npos) {
                EXPECT_EQ(fs::status(out + "/" + o).permissions(), fs::perms(0600)) << o;
            }
        }
    }
    fs::create_symlink("/dev/null", out + "/null.sha");
    const RunResult r = env.run({"sha", "--bin=" + data, out + "/null.sha"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_symlink(out + "/null.sha"));
}

// The same for the outputs of eccforge and lectern: a link planted at the
// output name is replaced by the output, and what it names stays as it was.
TEST(OutputLinks, EccforgeAndLecternOutputsNeverWrittenThroughALink)
{
    testutil::ScopedTempDir tmp;
    testutil::write_file(tmp / "in.img", pattern(5000, 3));
    testutil::write_file(tmp / "parameter.txt",
                         std::string("FIRMWARE_VER:1.0\nTYPE: GPT\nCMDLINE:mtdparts=zt:0x00002000@0x00004000(uboot),"
                                     "-@0x00006000(rootfs:grow)\n"));
    const struct {
        const char* name;
        std::string prog;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"eccforge", "eccforge", {tmp / "in.img", tmp / "out.bin", "2048", "64"}, tmp / "out.bin"},
        {"lectern", "lectern", {"-i", tmp / "parameter.txt", "-o", tmp / "env.txt"}, tmp / "env.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_tool(c.prog, c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes fresh = testutil::read_file(c.output);
        const std::string victim = c.output + ".victim";
        testutil::write_file(victim, std::string("victim"));
        fs::remove(c.output);
        fs::create_symlink(victim, c.output);
        r = run_tool(c.prog, c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::read_text(victim), "victim");
        EXPECT_FALSE(fs::is_symlink(c.output));
        EXPECT_EQ(testutil::read_file(c.output), fresh);
    }
}

// The package's prerm and postrm when root's sign data folder "out" beside
// the programs is a link: removing and purging work, only the link goes, and
// what it names (and the settings lock's link target) stays.
TEST(PackageScripts, LinksBesideTheProgramsAreNeverFollowed)
{
    testutil::ScopedTempDir root;
    const std::string dir = root / "usr/libexec/fwtools", elsewhere = root / "elsewhere";
    fs::create_directories(dir);
    fs::create_directories(elsewhere + "/out");
    testutil::write_file(elsewhere + "/out/si_usb_head.bin", std::string("keep"));
    testutil::write_file(elsewhere + "/lock", std::string("keep"));
    fs::create_directory_symlink(elsewhere + "/out", dir + "/out");
    const std::string env = "DPKG_ROOT=" + root.path();
    for (const char* step : {"prerm remove", "postrm purge"}) {
        SCOPED_TRACE(step);
        fs::remove(dir + "/setting.ini.lock");
        fs::create_symlink(elsewhere + "/lock", dir + "/setting.ini.lock");
        const std::string script = std::string(step).substr(0, std::string(step).find(' '));
        const std::string arg = std::string(step).substr(script.size() + 1);
        RunResult r = testutil::run({"/bin/sh", std::string(FWTOOLS_SOURCE_DIR) + "/packaging/" + script, arg},
                                    "", {env});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::read_text(elsewhere + "/out/si_usb_head.bin"), "keep");
        EXPECT_EQ(testutil::read_text(elsewhere + "/lock"), "keep");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/setting.ini.lock")));
        EXPECT_EQ(fs::is_symlink(dir + "/out"), script == "prerm");
    }
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
