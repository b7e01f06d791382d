// sf and vf take an update image apart in process when the packers are this
// tool set's own, and through the packers when they are not (here: scripts
// that run the real packers but do not name the tool set on --version).
// Both routes must give the same image.
#include <map>

#include "packing/parcelkit_core.h"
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

// ---- crafted packages -------------------------------------------------------

struct CraftItem {
    const char* name;
    const char* path;
    Bytes data;
};

// A package holding items as given, laid out by the packer's own layout code
// and not checked: empty names, unsafe paths and repeated paths go in as
// they are. list is the text of a "package-file" item put first; nullptr
// gives a list naming every item, "-" no list at all.
Bytes craft_package(std::vector<CraftItem> items, const char* list)
{
    if (!list || std::string(list) != "-") {
        std::string text = list ? list : "package-file\tpackage-file\n";
        if (!list)
            for (const CraftItem& it : items)
                text += std::string(it.name) + "\t" + it.path + "\n";
        items.insert(items.begin(), {"package-file", "package-file", Bytes(text.begin(), text.end())});
    }
    std::vector<packers::STRUCT_PK_ITEM> table;
    for (const CraftItem& it : items) {
        packers::STRUCT_PK_ITEM t;
        t.sName = it.name;
        t.sPath = it.path;
        t.ullSize = it.data.size();
        table.push_back(t);
    }
    Bytes head;
    uint64_t length = 0;
    std::string err;
    EXPECT_TRUE(packers::pk_layout(table, head, length, err)) << err;
    Bytes pkg(static_cast<size_t>(length));
    std::copy(head.begin(), head.end(), pkg.begin());
    for (size_t i = 0; i < items.size(); ++i)
        std::copy(items[i].data.begin(), items[i].data.end(), pkg.begin() + static_cast<long>(table[i].ullOffset));
    return pkg;
}

// An update image of a loader signed with vl's key (raw RSA) and pkg.
std::string craft_update(VellumEnv& env, const Bytes& pkg)
{
    const std::string loader = env.path("signed_loader.bin"), package = env.path("crafted.pkg"),
                      image = env.path("crafted.img");
    if (!fs::exists(loader)) {
        write_file(loader, ldrjoin_loader(env, old_loader()));
        RunResult r = env.vellum({"sl", "--loader=" + loader});
        EXPECT_EQ(r.status, 0) << r.out;
    }
    write_file(package, pkg);
    fs::remove(image);
    RunResult r = testutil::run({testutil::bin("fwstitch"), "-ZTABCD", loader, package, image});
    EXPECT_EQ(r.status, 0) << r.out;
    return image;
}

// The image with the raw RSA signature of its digest field appended, as sf
// appends it, and nothing inside signed: vf then passes exactly when its
// walk meets no signable partition image.
std::string sealed_copy(const VellumEnv& env, const std::string& image)
{
    Bytes img = read_file(image);
    Bytes value(224, 0);
    value.insert(value.end(), img.end() - 32, img.end());
    Pkey priv = load_priv(env.key().priv);
    const Bytes sig = raw_rsa_private(priv.get(), value);
    img.insert(img.end(), sig.begin(), sig.end());
    const std::string out = env.path("sealed.img");
    write_file(out, img);
    return out;
}

struct CraftCase {
    const char* name;
    std::vector<CraftItem> items;
    const char* list;
    int sf;        // sf's exit status on both routes
    bool sealed;   // whether vf passes the sealed image on both routes
};

std::vector<CraftCase> craft_cases()
{
    const Bytes u = uboot_img(), r = pattern(8 * KiB, 44), r2 = pattern(4 * KiB, 45);
    return {
        {"an image stored at Image/.img", {{"uboot", "Image/uboot.img", u}, {"dot", "Image/.img", u}}, nullptr, 0,
         false},
        {"an empty item name", {{"", "Image/uboot.img", u}}, nullptr, 256 - 8, false},
        {"an empty recorded path", {{"uboot", "", u}}, nullptr, 256 - 8, false},
        {"one path twice with the same data", {{"uboot", "Image/uboot.img", u}, {"uboot2", "Image/uboot.img", u}},
         nullptr, 0, false},
        {"one path twice with other data", {{"uboot", "Image/uboot.img", u}, {"rootfs", "Image/uboot.img", r}},
         nullptr, 256 - 8, false},
        {"an image in a folder below Image", {{"uboot", "Image/sub/uboot.img", u}, {"rootfs", "Image/rootfs.img", r}},
         nullptr, 0, true},
        {"a path through ..", {{"uboot", "Image/../uboot.img", u}}, nullptr, 256 - 8, false},
        {"a path that is a file and a folder", {{"a", "Image/x.img", r}, {"b", "Image/x.img/y.img", u}}, nullptr,
         256 - 8, false},
        {"a folder named like an image", {{"b", "Image/x.img/y.img", u}, {"rootfs", "Image/rootfs.img", r}}, nullptr,
         0, true},
        {"names that only look like images",
         {{"a", "Image/a.img.bak", u}, {"b", "Image/A.IMG", u}, {"c", "uboot.img", u}, {"d", "Image/img", u}},
         nullptr, 0, true},
        {"an empty image", {{"e", "Image/e.img", {}}}, nullptr, 256 - 10, false},
        {"the last item left out of the list", {{"rootfs", "Image/rootfs.img", r}, {"uboot", "Image/uboot.img", u}},
         "package-file\tpackage-file\nrootfs\tImage/rootfs.img\n", 0, false},
        {"an item before the last left out of the list",
         {{"uboot", "Image/uboot.img", u}, {"rootfs", "Image/rootfs.img", r}},
         "package-file\tpackage-file\nrootfs\tImage/rootfs.img\n", 256 - 11, false},
        {"a list line no item has", {{"rootfs", "Image/rootfs.img", r}},
         "package-file\tpackage-file\nrootfs\tImage/rootfs.img\nextra\tImage/extra.img\n", 256 - 11, false},
        {"a list in another order", {{"a", "Image/a.bin", r}, {"b", "Image/b.bin", r2}},
         "package-file\tpackage-file\nb\tImage/b.bin\na\tImage/a.bin\n", 256 - 11, false},
        {"a list line of three fields", {{"rootfs", "Image/rootfs.img", r}},
         "package-file\tpackage-file\nrootfs\tImage/rootfs.img\tmore\n", 256 - 11, false},
        {"a list line split by a vertical tab", {{"rootfs", "Image/rootfs.img", r}},
         "package-file\tpackage-file\nrootfs\vImage/rootfs.img\n", 256 - 11, false},
        {"a list with comments, blank lines and CR LF", {{"rootfs", "Image/rootfs.img", r}},
         "# items\r\npackage-file\tpackage-file\r\n\r\n  rootfs   Image/rootfs.img\r\n", 0, true},
        {"no list", {{"uboot", "Image/uboot.img", u}}, "-", 0, false},
    };
}

// Every crafted package gets one verdict from both routes: vf of the image
// sealed as it stands, and sf, whose results are the same bytes and pass vf
// on the other route.
TEST(FirmwareRoutes, CraftedPackagesGetOneVerdict)
{
    VellumEnv env;
    add_outside_packers(env);
    env.set("select_chip", "OLD");
    for (const CraftCase& c : craft_cases()) {
        SCOPED_TRACE(c.name);
        const std::string image = craft_update(env, craft_package(c.items, c.list));
        const std::string sealed = sealed_copy(env, image);
        const RunResult in = run_on(env, Route::InProcess, {"vf", "--firmware=" + sealed});
        const RunResult out = run_on(env, Route::Packers, {"vf", "--firmware=" + sealed});
        EXPECT_EQ(in.status, out.status) << in.out << "\n----\n" << out.out;
        EXPECT_EQ(in.status == 0, c.sealed) << in.out;

        const std::string a = env.path("a.img"), b = env.path("b.img");
        fs::copy_file(image, a, fs::copy_options::overwrite_existing);
        fs::copy_file(image, b, fs::copy_options::overwrite_existing);
        const RunResult sa = run_on(env, Route::InProcess, {"sf", "--firmware=" + a});
        const RunResult sb = run_on(env, Route::Packers, {"sf", "--firmware=" + b});
        EXPECT_EQ(sa.status, c.sf) << sa.out;
        EXPECT_EQ(sb.status, c.sf) << sb.out;
        if (sa.status != 0 || sb.status != 0)
            continue;
        EXPECT_EQ(read_file(a), read_file(b));
        RunResult v = run_on(env, Route::Packers, {"vf", "--firmware=" + a});
        EXPECT_EQ(v.status, 0) << v.out;
        v = run_on(env, Route::InProcess, {"vf", "--firmware=" + b});
        EXPECT_EQ(v.status, 0) << v.out;
    }
}

}  // namespace
}  // namespace signtest
