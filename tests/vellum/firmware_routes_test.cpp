// sf and vf take an update image apart in process when the packers are this
// tool set's own, and through the packers when they are not (here: scripts
// that run the real packers but do not name the tool set on --version).
// Both routes must give the same image.
#include <map>

#include "vellum/update_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;
namespace fs = std::filesystem;

const char kOutside[] = "outside";

// Stand-ins in env's folder "outside" that run the real packers for every
// command line but --version.
void add_outside_packers(const VellumEnv& env)
{
    fs::create_directories(env.path(kOutside));
    for (const char* p : {"ldrjoin", "parcelkit", "fwstitch"}) {
        const std::string script = env.path(std::string(kOutside) + "/" + p);
        write_file(script, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'a packer of elsewhere'; exit 0; }\nexec '" +
                               env.path(p) + "' \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
    }
}

enum class Route { InProcess, Packers };

RunResult run_on(VellumEnv& env, Route route, const std::vector<std::string>& args)
{
    env.set("bin_root_dir", route == Route::Packers ? kOutside : "");
    RunResult r = env.vellum(args);
    // The packers print their own lines; the in-process route has none.
    const bool ran_packer = r.out.find("\nfwstitch: unpacked ") != std::string::npos;
    EXPECT_EQ(ran_packer, route == Route::Packers) << r.out;
    return r;
}

std::map<std::string, Bytes> exchange_files(const VellumEnv& env)
{
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::directory_iterator(env.out_dir()))
        if (e.is_regular_file() && e.path().filename().string().rfind("si_", 0) == 0)
            files[e.path().filename().string()] = read_file(e.path().string());
    return files;
}

void put_exchange_files(const VellumEnv& env, const std::map<std::string, Bytes>& files)
{
    for (const auto& e : fs::directory_iterator(env.out_dir()))
        if (e.path().filename().string().rfind("si_", 0) == 0)
            fs::remove(e.path());
    for (const auto& [name, bytes] : files)
        write_file(env.out_dir() + name, bytes);
}

struct RouteCase {
    const char* name;
    const char* chip;
    const char* key;
    const char* algo;
    bool new_loader;
    bool with_images;
};

const RouteCase kCases[] = {
    {"old loader, raw RSA", "OLD", "rsa", "", false, true},
    {"old loader, PSS", "PSS", "rsa", "", false, true},
    {"new loader, PSS", "NEW", "rsa", "", true, true},
    {"new loader, EC", "NEW", "ec", "ec", true, false},
    {"new loader, SM2", "NEW", "sm2", "sm2", true, false},
};

// Two copies of a fresh update image for c.
std::pair<std::string, std::string> two_images(VellumEnv& env, const RouteCase& c)
{
    env.use_key(c.key);
    env.set("select_chip", c.chip);
    env.set("sign_algo", c.algo);
    env.set("sign_state", "");
    std::string image = make_update(env, ldrjoin_loader(env, c.new_loader ? new_loader() : old_loader()), c.with_images);
    const std::string a = env.path("a.img"), b = env.path("b.img");
    fs::copy_file(image, a, fs::copy_options::overwrite_existing);
    fs::copy_file(image, b, fs::copy_options::overwrite_existing);
    return {a, b};
}

// Signing with the local key: byte for byte the same image with raw RSA;
// with randomised signatures the same layout and unsigned parts. Each
// route's result passes vf on the other route.
TEST(FirmwareRoutes, LocalSigningGivesTheSameImage)
{
    if (!have_packers())
        GTEST_SKIP() << "packers not built";
    VellumEnv env;
    add_outside_packers(env);
    for (const RouteCase& c : kCases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = two_images(env, c);
        RunResult r = run_on(env, Route::InProcess, {"sf", "--firmware=" + a});
        ASSERT_EQ(r.status, 0) << r.out;
        r = run_on(env, Route::Packers, {"sf", "--firmware=" + b});
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes ia = read_file(a), ib = read_file(b);
        ASSERT_EQ(ia.size(), ib.size());
        EXPECT_EQ(slice(ia, 0, 102), slice(ib, 0, 102));
        // Raw RSA signatures are the same on both routes; PSS, EC and SM2
        // ones are random (the trust image is signed with PSS on every chip).
        const bool raw = std::string(c.chip) == "OLD";
        unpack(a, env.path("ua"));
        unpack(b, env.path("ub"));
        for (const auto& e : fs::recursive_directory_iterator(env.path("ua"))) {
            if (!e.is_regular_file())
                continue;
            const std::string rel = fs::relative(e.path(), env.path("ua")).string();
            const bool randomised = rel == "p/Image/trust.img" || rel == "firmware.img" ||
                                    (!raw && (rel == "boot.bin" || rel == "p/Image/loader.bin" ||
                                              rel == "p/Image/uboot.img" || rel == "p/Image/boot.img"));
            const Bytes fa = read_file(e.path().string()), fb = read_file(env.path("ub/" + rel));
            if (randomised)
                EXPECT_EQ(fa.size(), fb.size()) << rel;
            else
                EXPECT_EQ(fa, fb) << rel;
        }
        r = run_on(env, Route::Packers, {"vf", "--firmware=" + a});
        EXPECT_EQ(r.status, 0) << r.out;
        r = run_on(env, Route::InProcess, {"vf", "--firmware=" + b});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "verifying firmware ok")) << r.out;
    }
}

// The offline round (extract, the inject that extracts the new digest, the
// inject that completes) gives the same exchange files at every step and,
// fed the same signatures, the same image.
TEST(FirmwareRoutes, OfflineRoundGivesTheSameImage)
{
    if (!have_packers())
        GTEST_SKIP() << "packers not built";
    VellumEnv env;
    add_outside_packers(env);
    for (const RouteCase& c : kCases) {
        if (std::string(c.key) == "sm2")
            continue;  // the outside signer of these tests makes RSA and ECDSA signatures only
        SCOPED_TRACE(c.name);
        auto [a, b] = two_images(env, c);
        const char* how = std::string(c.key) == "ec" ? "ec" : std::string(c.chip) == "OLD" ? "raw" : "pss";
        auto sign_all = [&](std::map<std::string, Bytes>& files, const char* only) {
            put_exchange_files(env, files);
            for (auto& [name, bytes] : files)
                if (!only || name == only) {
                    // The trust image's signature is PSS on every chip.
                    outside_sign(env.out_dir() + name, name == "si_trust_01.bin" ? "pss" : how, env.key());
                    bytes = read_file(env.out_dir() + name);
                }
        };

        env.set("sign_state", "extract");
        put_exchange_files(env, {});
        ASSERT_EQ(run_on(env, Route::InProcess, {"sf", "--firmware=" + a}).status, 0);
        std::map<std::string, Bytes> extracted = exchange_files(env);
        put_exchange_files(env, {});
        ASSERT_EQ(run_on(env, Route::Packers, {"sf", "--firmware=" + b}).status, 0);
        EXPECT_EQ(exchange_files(env), extracted);
        EXPECT_EQ(read_file(a), read_file(b));
        ASSERT_TRUE(extracted.count("si_update_hash.bin"));

        std::map<std::string, Bytes> signed_files = extracted;
        sign_all(signed_files, nullptr);
        env.set("sign_state", "inject");
        const Bytes before = read_file(a);
        RunResult r = run_on(env, Route::InProcess, {"sf", "--firmware=" + a});
        EXPECT_EQ(r.status, 256 - 13) << r.out;
        const Bytes digest_a = read_file(env.out_dir() + "si_update_hash.bin");
        put_exchange_files(env, signed_files);
        r = run_on(env, Route::Packers, {"sf", "--firmware=" + b});
        EXPECT_EQ(r.status, 256 - 13) << r.out;
        EXPECT_EQ(read_file(env.out_dir() + "si_update_hash.bin"), digest_a);
        EXPECT_EQ(read_file(a), before);
        EXPECT_EQ(read_file(b), before);

        signed_files["si_update_hash.bin"] = digest_a;
        sign_all(signed_files, "si_update_hash.bin");
        r = run_on(env, Route::InProcess, {"sf", "--firmware=" + a});
        ASSERT_EQ(r.status, 0) << r.out;
        put_exchange_files(env, signed_files);
        r = run_on(env, Route::Packers, {"sf", "--firmware=" + b});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(a), read_file(b));

        env.set("sign_state", "");
        EXPECT_EQ(run_on(env, Route::InProcess, {"vf", "--firmware=" + a}).status, 0);
        EXPECT_EQ(run_on(env, Route::Packers, {"vf", "--firmware=" + b}).status, 0);
    }
}

}  // namespace
}  // namespace signtest
