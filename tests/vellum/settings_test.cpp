// setting.ini: chip selection, offline-signing arguments and the getters.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "vellum/vellum_env.h"
#include "common/os/linux/platform.h"
#include "signing/settings.h"

namespace {

using coretest::CVellumDir;
using coretest::ini_value;
using coretest::settings_text;
namespace fs = testutil::fs;

// Blanks around the names in support_chip are ignored, but the name on the command line is taken
// literally: both " A" with its blank and lower-case a are refused.
TEST(Settings, ChipSelection)
{
    const std::string start = settings_text({"support_chip= A | B", "; hand note", "[Other]", "x=1"});
    const struct {
        const char* chip;
        std::string out;
        // The exit status is 256 minus the number in the failure message, here 256 - 3 = 253. The
        // other tables follow the same rule.
        int status;
        const char* selected;  // nullptr: file unchanged
    } cases[] = {
        {"A", "set chip is A\nsetting chip ok.\n", 0, "A"},
        {"B", "set chip is B\nsetting chip ok.\n", 0, "B"},
        {" A", "set chip is  A\nsetting chip failed,3. A is not in the support list\n", 253, nullptr},
        {"a", "set chip is a\nsetting chip failed,3.a is not in the support list\n", 253, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        CVellumDir d(start);
        auto r = d.run({"cc", std::string("--chip=") + c.chip});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        if (!c.selected) {
            // A refused chip must leave the file unchanged to the byte.
            EXPECT_EQ(d.settings(), start);
            continue;
        }
        // Saved in creation order: the other section and keys stay.
        EXPECT_EQ(ini_value(d.settings(), "select_chip"), c.selected);
        // The blank after the equals sign is still there: saving one key does not tidy the values
        // of the others.
        EXPECT_EQ(ini_value(d.settings(), "support_chip"),  " A | B");
        EXPECT_NE(d.settings().find("[Other]\nx=1\n"), std::string::npos) << d.settings();
    }
}

// The first line of each output comes from looking up using_hsm, before the command does its own
// work. A missing using_hsm key is only reported, and the command still ends with 0. The last row
// shows that the section name may be written [system].
TEST(Settings, MissingFileSectionAndKey)
{
    const struct {
        const char* text;  // nullptr: no setting.ini
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {nullptr, {"cc", "--chip=A"},
         "failed to open setting.ini\nset chip is A\nsetting chip failed,1.failed to open setting.ini\n", 255},
        {"[Other]\nusing_hsm=false\n", {"cc", "--chip=A"},
         "failed to get System section\nset chip is A\nsetting chip failed,2.failed to get System section\n",
         254},
        {"[System]\nsupport_chip=A\n", {"cc", "--chip=A"},
         "failed to get key = using_hsm\nset chip is A\nsetting chip ok.\n", 0},
        {nullptr, {"ss"},
         "failed to open setting.ini\nsetting sign argument failed,1.failed to open setting.ini\n", 255},
        {"[system]\n", {"ss", "--flag=1"},
         "failed to get key = using_hsm\nsign flag is 1\nsetting sign argument ok.\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        CVellumDir d;
        if (c.text)
            d.write_settings(c.text);
        else
            coretest::fs::remove(d.path("setting.ini"));
        auto r = d.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

// Every case starts with all seven keys filled, so both cleared and untouched keys show. An option
// without a value clears its key, and ss alone clears all seven.
TEST(Settings, SignArguments)
{
    testutil::ScopedTempDir out_dir;
    const std::string full = settings_text({"sign_state=inject", "sign_out=" + out_dir.path(),
                                            "sign_flag=1", "sign_soft_version=2", "sign_nonce=n",
                                            "sign_cert=c", "sign_algo=ec"});
    // Same order as the values in the table; the loop at the end pairs them by index.
    const char* keys[] = {"sign_state", "sign_out",   "sign_flag", "sign_soft_version",
                          "sign_nonce", "sign_cert", "sign_algo"};
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
        // In the failing --out row, --flag=5 has already been announced, yet the file must stay as
        // it was: one bad argument discards the whole run. With --inject and --state=x together,
        // the saved state is x.
        std::vector<std::string> values;  // the seven keys afterwards; empty: file unchanged
    } cases[] = {
        {{"ss"}, "clear all of sign arguments\nsetting sign argument ok.\n", 0,
         {"", "", "", "", "", "", ""}},
        {{"ss", "--state"}, "clear sign state\nsetting sign argument ok.\n", 0,
         {"", out_dir.path(), "1", "2", "n", "c", "ec"}},
        {{"ss", "--extract", "--algo=sm2", "--nonce=0x1122", "--cert"},
         "extract state\nsign algo is sm2\nsign nonce is 0x1122\nclear sign cert\nsetting sign argument ok.\n",
         0, {"extract", out_dir.path(), "1", "2", "0x1122", "", "sm2"}},
        {{"ss", "--out"}, "clear sign data location\nsetting sign argument ok.\n", 0,
         {"inject", "", "1", "2", "n", "c", "ec"}},
        {{"ss", "--out=/no/such/dir", "--flag=5"},
         "sign data location is /no/such/dir\nsign flag is 5\nsetting sign argument failed,3./no/such/dir is not existed\n",
         253, {}},
        {{"ss", "--algo=rsa"}, "sign algo is rsa\nsetting sign algo failed,4.rsa is not accepted\n", 252, {}},
        {{"ss", "--algo"}, "clear sign algo\nsetting sign argument ok.\n", 0,
         {"inject", out_dir.path(), "1", "2", "n", "c", ""}},
        {{"ss", "--inject", "--state=x"}, "inject state\nsign state is x\nsetting sign argument ok.\n", 0,
         {"x", out_dir.path(), "1", "2", "n", "c", "ec"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        CVellumDir d(full);
        auto r = d.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        // An empty list marks the rows that fail, where the text must equal the starting file
        // exactly.
        if (c.values.empty()) {
            EXPECT_EQ(d.settings(), full);
            continue;
        }
        for (size_t i = 0; i < 7; ++i)
            EXPECT_EQ(ini_value(d.settings(), keys[i]), c.values[i]) << keys[i];
    }
}

TEST(Settings, UnsavableSettingIsAFailure)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root can write a read-only file";
    CVellumDir d(settings_text({"support_chip=A"}));
    // The file can still be read, so the commands pass their checks and fail only when saving.
    coretest::fs::permissions(d.path("setting.ini"), coretest::fs::perms::owner_read);
    auto r = d.run({"cc", "--chip=A"});
    EXPECT_EQ(r.out, "set chip is A\nsetting chip failed,4.failed to save setting.ini\n");
    // cc reports a failed save as 4 and ss as 5, hence 252 and 251. In ss the number 4 already
    // means a refused algorithm, so a status can be read only together with its command.
    EXPECT_EQ(r.status, 252);
    r = d.run({"ss", "--flag=1"});
    EXPECT_EQ(r.out, "sign flag is 1\nsetting sign argument failed,5.failed to save setting.ini\n");
    EXPECT_EQ(r.status, 251);
}

// The getters run inside a copy of the test binary whose directory holds the
// setting.ini written for each case.
void no_setup(const std::string&) {}

void write_settings_here(const std::vector<std::string>& extra)
{
    testutil::write_file(get_setting_path(), settings_text(extra));
    // The getters answer from settings held in memory, so without this they would still return the
    // values of the previous case.
    reload_settings();
}

TEST(Settings, HexAndNonceGetters)
{
    CORE_RUN_IN_COPY(no_setup);
    // The prefix is optional and may be 0x or 0X. Text that is not a number, a leading blank and
    // an empty value all read as 0 and still count as success. Too many digits keep the low 32
    // bits: 123456789 loses its first digit and becomes 0x23456789.
    const struct {
        const char* text;
        bool ok;
        uint32_t value;
    } hex[] = {
        {"0x1A", true, 26}, {"1a", true, 26},     {"xyz", true, 0},          {"", true, 0},
        {"0x", true, 0},    {"0X1f", true, 31},   {"123456789", true, 0x23456789},
        {" 1", true, 0},
    };
    for (const auto& c : hex) {
        SCOPED_TRACE(c.text);
        write_settings_here({std::string("sign_flag=") + c.text, std::string("sign_soft_version=") + c.text});
        // Starts at 7, a value no row expects, so a result of 0 proves that the getter wrote it.
        uint32_t flag = 7, ver = 7;
        EXPECT_EQ(get_sign_flag(flag), c.ok);
        EXPECT_EQ(get_sign_ver(ver), c.ok);
        EXPECT_EQ(flag, c.value);
        EXPECT_EQ(ver, c.value);
    }
    // A missing key, unlike an empty one, is a failure and leaves the caller's number alone.
    testutil::write_file(get_setting_path(), "[System]\n");
    reload_settings();
    uint32_t untouched = 7;
    EXPECT_FALSE(get_sign_flag(untouched));
    EXPECT_EQ(untouched, 7u);

    // A nonce is cut to 8 characters, or to 18 when it begins with 0x, which is the prefix plus 16
    // digits. Only the lower-case prefix counts, so 0X112233445566778899 is cut to 0X112233. Short
    // and empty values pass through as they are.
    const struct {
        const char* text;
        const char* nonce;
    } nonces[] = {
        {"ABCDEFGHIJ", "ABCDEFGH"},
        {"0x112233445566778899", "0x1122334455667788"},
        {"0X112233445566778899", "0X112233"},
        {"", ""},
        {"abc", "abc"},
    };
    for (const auto& c : nonces) {
        SCOPED_TRACE(c.text);
        write_settings_here({std::string("sign_nonce=") + c.text});
        std::string nonce;
        EXPECT_TRUE(get_sign_nonce(nonce));
        EXPECT_EQ(nonce, c.nonce);
    }
}

TEST(Settings, AlgoCertChipSetAndHsmFlag)
{
    CORE_RUN_IN_COPY(no_setup);
    const struct {
        const char* text;
        bool ok;
        const char* algo;
    } algos[] = {{"sm2", true, "sm2"}, {"ec", true, "ec"}, {"RSA", false, ""}, {"", false, ""}};
    for (const auto& c : algos) {
        SCOPED_TRACE(c.text);
        write_settings_here({std::string("sign_algo=") + c.text});
        // Preset so that the refused rows show the string being emptied and not left with its old
        // content.
        std::string algo = "stale";
        EXPECT_EQ(get_sign_algo(algo), c.ok);
        EXPECT_EQ(algo, c.algo);
    }

    // The getter succeeds only if the named file exists; setting.ini itself serves as one that is
    // there.
    write_settings_here({"sign_cert=" + get_setting_path()});
    std::string cert;
    EXPECT_TRUE(get_sign_cert(cert));
    write_settings_here({"sign_cert=/no/such/cert"});
    EXPECT_FALSE(get_sign_cert(cert));

    // The two bars in x||y enclose an empty entry, so an empty chip name is found in that set.
    // Names match by case, blanks around an entry are dropped, and a missing key contains nothing,
    // not even the empty name.
    write_settings_here({"new_idb=x||y", "hard_sign_pss= P1 |P2"});
    EXPECT_TRUE(is_chip_in_set("new_idb", ""));
    EXPECT_TRUE(is_chip_in_set("new_idb", "y"));
    EXPECT_FALSE(is_chip_in_set("new_idb", "X"));
    EXPECT_TRUE(is_chip_in_set("hard_sign_pss", "P1"));
    EXPECT_FALSE(is_chip_in_set("no_such_key", ""));

    // Only the exact text true switches the flag on. A leading blank or capitals still read
    // successfully but give false, while an empty value makes the getter fail.
    const struct {
        const char* line;
        bool ok;
        bool flag;
    } hsm[] = {{"using_hsm=true", true, true},
               {"using_hsm= true", true, false},
               {"using_hsm=TRUE", true, false},
               {"using_hsm=", false, false}};
    for (const auto& c : hsm) {
        SCOPED_TRACE(c.line);
        write_settings_here({c.line});
        bool flag = false;
        EXPECT_EQ(get_hsm_flag(flag), c.ok);
        EXPECT_EQ(flag, c.flag);
    }
}

// The folder comes back with a slash at the end. An empty sign_out means out/ beside setting.ini,
// created if needed; a folder named by the user must already exist and is not created.
TEST(Settings, SignDataDir)
{
    CORE_RUN_IN_COPY(no_setup);
    const std::string here = get_setting_path().substr(0, get_setting_path().rfind('/'));
    write_settings_here({"sign_out="});
    std::string dir;
    ASSERT_TRUE(get_sign_data_dir(dir));
    EXPECT_EQ(dir, here + "/out/");
    EXPECT_TRUE(coretest::fs::is_directory(here + "/out"));

    write_settings_here({"sign_out=" + here});
    ASSERT_TRUE(get_sign_data_dir(dir));
    EXPECT_EQ(dir, here + "/");

    write_settings_here({"sign_out=" + here + "/missing"});
    EXPECT_FALSE(get_sign_data_dir(dir));
    EXPECT_FALSE(coretest::fs::exists(here + "/missing"));

    // No sign_out key at all is an error; the default folder applies only when the key is present
    // and empty.
    testutil::write_file(get_setting_path(), "[System]\n");
    reload_settings();
    EXPECT_FALSE(get_sign_data_dir(dir));
}

}  // namespace

namespace {

using coretest::fs::exists;

// Eight changes of different keys at the same time, repeated: every one of
// them must be in setting.ini afterwards.
TEST(Settings, ParallelChangesAreAllKept)
{
    // Two real folders, because ss refuses a sign_out that does not exist. Switching between them
    // changes the value in each round.
    testutil::ScopedTempDir outs[2];
    CVellumDir d(settings_text({"support_chip=C0|C1|C2"}));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        // Each value differs from that of the round before, so a lost change shows up as a
        // leftover. Round 4, for example, sets version 14, algorithm sm2 and chip C1.
        const struct {
            std::string option;
            const char* key;
            std::string value;
        } changes[] = {
            {"--flag=" + n, "sign_flag", n},
            {"--version=1" + n, "sign_soft_version", "1" + n},
            {"--nonce=n" + n, "sign_nonce", "n" + n},
            {"--cert=c" + n, "sign_cert", "c" + n},
            {round % 2 ? "--algo=ec" : "--algo=sm2", "sign_algo", round % 2 ? "ec" : "sm2"},
            {"--state=s" + n, "sign_state", "s" + n},
            {"--out=" + outs[round % 2].path(), "sign_out", outs[round % 2].path()},
            {"--chip=C" + std::to_string(round % 3), "select_chip", "C" + std::to_string(round % 3)},
        };
        std::vector<std::vector<std::string>> argvs;
        for (const auto& c : changes)
            argvs.push_back({d.path("vellum"), c.key == std::string("select_chip") ? "cc" : "ss", c.option});
        auto results = testutil::run_all(argvs, d.dir());
        for (const auto& r : results)
            ASSERT_EQ(r.status, 0) << r.out;
        // Read only after all eight programs have ended, so this is the final state of the file.
        const std::string text = d.settings();
        for (const auto& c : changes)
            EXPECT_EQ(ini_value(text, c.key), c.value) << c.key;
    }
}

// VELLUM_HOME holds setting.ini, the default out/ and the default outputs;
// the copy beside the program is left alone.
TEST(Settings, HomeFolderFromTheEnvironment)
{
    CVellumDir d(settings_text({"support_chip=A|B", "select_chip=A"}));
    testutil::ScopedTempDir home;
    // Both files start with the same text, so whichever one the command changes gives itself away.
    testutil::write_file(home / "setting.ini", settings_text({"support_chip=A|B", "select_chip=A"}));
    const std::string beside = d.settings();
    // The slash at the end is deliberate: the variable has to work with it as well as without, as
    // in the next test.
    const std::vector<std::string> env = {"VELLUM_HOME=" + home.path() + "/"};

    auto r = d.run({"cc", "--chip=B"}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ini_value(testutil::read_text(home / "setting.ini"), "select_chip"), "B");
    EXPECT_EQ(d.settings(), beside);

    r = d.run({"kk"}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(exists(home / "private_key.pem") && exists(home / "public_key.pem"));
    EXPECT_FALSE(exists(d.path("private_key.pem")));

    // A folder that is not there is an error, not a reason to use another.
    r = d.run({"cc", "--chip=A"}, {"VELLUM_HOME=" + home / "missing"});
    EXPECT_EQ(r.out, "VELLUM_HOME=" + home / "missing" + " is not an existing folder\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(home / "missing"));
    EXPECT_EQ(d.settings(), beside);
}

TEST(Settings, DefaultOutFolderInTheHome)
{
    CORE_RUN_IN_COPY(no_setup);
    const std::string home = get_program_dir() + "/home";
    coretest::fs::create_directory(home);
    // Has to come before write_settings_here, so that the setting file is written into the home
    // folder and not beside the program.
    setenv("VELLUM_HOME", home.c_str(), 1);
    write_settings_here({"sign_out="});
    std::string dir;
    ASSERT_TRUE(get_sign_data_dir(dir));
    EXPECT_EQ(dir, home + "/out/");
    EXPECT_TRUE(coretest::fs::is_directory(home + "/out"));
    EXPECT_FALSE(exists(get_program_dir() + "/out"));
    // Later code in this process would otherwise still resolve its paths to the home folder.
    unsetenv("VELLUM_HOME");
}

// An empty list gives the usual refusal and status 253, plus a second line with the key, the
// section and the full path of the file to fill in.
TEST(Settings, EmptySupportListNamesTheKeyAndFile)
{
    CVellumDir d(settings_text({"support_chip="}));
    auto r = d.run({"cc", "--chip=A"});
    EXPECT_EQ(r.out, "set chip is A\nsetting chip failed,3.A is not in the support list\n"
                     "no chip is listed: fill the key support_chip of section System in " +
                         d.path("setting.ini") + "\n");
    EXPECT_EQ(r.status, 253);
}

// setting.ini is read once per run, and again only after the run changed it.
TEST(Settings, ReadOncePerRun)
{
    CORE_RUN_IN_COPY(no_setup);
    write_settings_here({"support_chip=A|B", "select_chip=A", "new_idb=B"});
    // Taken after the reload but before the first getter, so the load that this getter causes is
    // counted.
    const size_t start = settings_load_count();
    std::string value;
    uint32_t number = 0;
    bool flag = false;
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(get_ini_key_val("select_chip", value));
        EXPECT_TRUE(get_sign_flag(number));
        EXPECT_FALSE(is_chip_in_set("new_idb", value));
        get_hsm_flag(flag);
    }
    // Two hundred getter calls share a single load, made by the first of them.
    EXPECT_EQ(settings_load_count(), start + 1);
    EXPECT_EQ(set_chip("B"), 0);
    EXPECT_TRUE(get_ini_key_val("select_chip", value));
    EXPECT_EQ(value, "B");
    // select_chip is now B, the only entry of new_idb, so the same question that failed in the
    // loop succeeds: the getters see the change made by set_chip.
    EXPECT_TRUE(is_chip_in_set("new_idb", value));
    // One load for the change (under its lock), one for the reads after it.
    EXPECT_EQ(settings_load_count(), start + 3);
}

// vellum in d with args, as user uid when uid is not 0 (only root can), and
// ended after 20 s whatever it waits for.
testutil::RunResult run_bounded(const CVellumDir& d, const std::vector<std::string>& args, uid_t uid = 0,
                                const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv = {"/usr/bin/timeout", "20"};
    if (uid != 0) {
        const std::string id = std::to_string(uid);
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    argv.push_back(d.path("vellum"));
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, d.dir(), env);
}

// The settings lock is private to its owner (a new lock file is 0600, an own
// older one is narrowed to it), so no other user can hold it. A run that
// waits for it says so after a second and gives up after
// VELLUM_LOCK_TIMEOUT seconds; readers wait for a change in progress too.
TEST(SettingsLock, PrivateAndWaitedForWithinATimeout)
{
    CVellumDir d(settings_text({"support_chip=A|B"}));
    const std::string lock = d.path("setting.ini.lock");
    testutil::write_file(lock, std::string());
    chmod(lock.c_str(), 0644);
    ASSERT_EQ(d.run({"cc", "--chip=A"}).status, 0);
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0600));
    fs::remove(lock);
    ASSERT_EQ(d.run({"cc", "--chip=B"}).status, 0);
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0600));

    const std::string waiting = "vellum: waiting for " + lock + " held by another run\n";
    const std::string gave_up =
        "vellum: gave up waiting for " + lock + " after 2 s (VELLUM_LOCK_TIMEOUT): another run holds it\n";
    const std::string before = d.settings();
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);  // a run must not inherit the lock
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"cc", "--chip=A"},
                                                 std::vector<std::string>{"sl", "--loader=none"}}) {
        SCOPED_TRACE(args[0]);
        const auto start = std::chrono::steady_clock::now();
        auto r = run_bounded(d, args, 0, {"VELLUM_LOCK_TIMEOUT=2"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(waiting + gave_up), std::string::npos) << r.out;
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(d.settings(), before);
    }
    // A change that ends within the timeout is waited for, and then made.
    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        close(fd);
    });
    auto r = run_bounded(d, {"cc", "--chip=A"});
    release.join();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(waiting), std::string::npos) << r.out;
    EXPECT_EQ(ini_value(d.settings(), "select_chip"), "A");

    if (geteuid() != 0)
        return;
    // Another user, who may read the folder, cannot open the lock to hold it.
    fs::permissions(d.dir(), fs::perms(0755));
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgid(4242) == 0 && setuid(4242) == 0 && open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another user opened the lock file";
}

// A setting.ini that its user may write in a folder that user may not write
// is never rewritten in place (readers could meet it half written): cc, ss
// and lk say so and fail, with or without a lock file there, and the file
// stays as it was.
TEST(SettingsLock, NoChangeWhereTheFolderIsNotWritable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a second user";
    CVellumDir d(settings_text({"support_chip=A|B"}));
    ASSERT_EQ(d.run({"kk", "--bits=2048"}).status, 0);
    fs::permissions(d.dir(), fs::perms(0755));
    fs::permissions(d.path("setting.ini"), fs::perms(0666));
    const std::string before = d.settings();
    for (bool lock_file : {false, true}) {
        if (lock_file) {
            testutil::write_file(d.path("setting.ini.lock"), std::string());
            fs::permissions(d.path("setting.ini.lock"), fs::perms(0644));
        }
        const struct {
            std::vector<std::string> args;
            const char* failed;  // the numbered failure line
        } cases[] = {
            {{"cc", "--chip=A"}, "setting chip failed,"},
            {{"ss", "--flag=1"}, "setting sign argument failed,"},
            {{"lk", "--pubkey=" + d.path("public_key.pem")}, "loading"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0] + (lock_file ? " with a lock file" : ""));
            auto r = run_bounded(d, c.args, 4242);
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_TRUE(r.out.find("vellum: cannot change setting.ini: no lock file") != std::string::npos ||
                        r.out.find("vellum: setting.ini cannot be replaced in " + d.dir()) != std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(c.failed), std::string::npos) << r.out;
            EXPECT_EQ(d.settings(), before);
        }
    }
}

}  // namespace
