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

}  // namespace
