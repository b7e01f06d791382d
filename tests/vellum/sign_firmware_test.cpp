// sf / vf on update images built with parcelkit and fwstitch, checked with
// OpenSSL directly; ingot still reads the signed image.
#include <sys/resource.h>

#include <csignal>

#include "vellum/update_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::read_text;
using testutil::write_file;
namespace fs = std::filesystem;

// The digest field of an update image: MD5 of the content as 32 lower-case
// hex digits.
Bytes md5_field(const Bytes& img, uint64_t end)
{
    Bytes md = digest_of(EVP_md5(), img.data(), end), field;
    for (uint8_t b : md) {
        char t[3];
        snprintf(t, sizeof t, "%02x", b);
        field.push_back(static_cast<uint8_t>(t[0]));
        field.push_back(static_cast<uint8_t>(t[1]));
    }
    return field;
}

struct Case {
    const char* name;
    const char* chip;
    const char* key;
    const char* algo;
    bool with_images;
    size_t sig_len;
};

TEST(SignFirmware, SignsEveryPartAndTheWholeImage)
{
    const Case cases[] = {
        {"old loader, raw RSA", "OLD", "rsa", "", true, 256},
        {"new loader, PSS", "NEW", "rsa", "", true, 256},
        {"new loader, EC, no boot images", "NEW", "ec", "ec", false, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env(c.key);
        env.set("select_chip", c.chip);
        env.set("sign_algo", c.algo);
        bool is_new = std::string(c.chip) == "NEW";
        Loader ldr = is_new ? new_loader() : old_loader();
        std::string image = make_update(env, ldrjoin_loader(env, ldr), c.with_images);
        Bytes before = read_file(image);
        RunResult r = env.vellum({"vf", "--firmware=" + image});
        EXPECT_EQ(r.status, 256 - 5);
        EXPECT_TRUE(has_line(r.out, "update firmware is not signed")) << r.out;

        r = env.vellum({"sf", "--firmware=" + image});
        ASSERT_EQ(r.status, 0) << r.out;
        for (const char* line : {"sign loader...ok", "sign rootfs...skip", "signing update hash...ok",
                                 "signing firmware ok"})
            EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
        if (c.with_images) {
            for (const char* line : {"sign uboot...ok", "sign trust...ok", "sign boot...ok"})
                EXPECT_TRUE(has_line(r.out, line)) << line;
        }

        Bytes img = read_file(image);
        EXPECT_EQ(slice(img, 14, 7), slice(before, 14, 7));  // release time kept
        uint64_t end = content_end(img);
        ASSERT_EQ(img.size(), end + 32 + c.sig_len);
        Bytes field = slice(img, end, 32), sig = slice(img, end + 32, c.sig_len);
        EXPECT_EQ(field, md5_field(img, end));
        Pkey pub = env.pub();
        if (c.sig_len == 64)
            EXPECT_TRUE(ecdsa_ok(pub.get(), sig, field));
        else if (is_new)
            EXPECT_TRUE(pss_ok(pub.get(), sig, field));
        else
            EXPECT_TRUE(raw_rsa_ok(pub.get(), sig, field));

        std::string dir = env.path("check");
        unpack(image, dir);
        Loader signed_ldr = parse_loader(read_file(dir + "/boot.bin"));
        if (is_new)
            expect_nidb_signed(find_entry(signed_ldr, 4, "FlashHead")->data, pub.get(), c.key);
        else
            expect_rsak_signed(find_entry(signed_ldr, 1, "UsbDataVRL")->data, pub.get(),
                               find_entry(ldr, 1, "DdrUsb")->data, &find_entry(ldr, 2, "UsbBoot")->data);
        if (c.with_images) {
            Bytes uboot = read_file(dir + "/p/Image/uboot.img");
            Bytes s = reversed(slice(uboot, 1032, 256));
            EXPECT_TRUE(is_new ? pss_ok(pub.get(), s, slice(uboot, 32, 32)) : raw_rsa_ok(pub.get(), s, slice(uboot, 32, 32)));
            EXPECT_EQ(slice(uboot, 512 * KiB + 1024, 268), slice(uboot, 1024, 268));
        }
        EXPECT_EQ(read_file(dir + "/p/Image/rootfs.img"), pattern(8 * KiB, 44));

        r = env.vellum({"vf", "--firmware=" + image});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "verifying firmware ok")) << r.out;

        // ingot still reads the signed image.
        fs::create_directories(env.path("prog"));
        r = testutil::run({testutil::bin("ingot"), "-i", image, "-t", "emmc", "-o", env.path("prog")});
        EXPECT_EQ(r.status, 0) << r.out;

        // Tampering anywhere fails vf: inside the unsigned rootfs, in the
        // trailer signature, or in a signed part with the digest field
        // recomputed and signed again by the outside signer.
        struct Tamper {
            const char* where;
            size_t at;
        } tampers[] = {{"rootfs data", end - 100}, {"trailer signature", img.size() - 7}};
        for (const Tamper& t : tampers) {
            SCOPED_TRACE(t.where);
            Bytes bad = img;
            bad[t.at] ^= 0x20;
            write_file(image, bad);
            EXPECT_NE(env.vellum({"vf", "--firmware=" + image}).status, 0);
        }
        {
            SCOPED_TRACE("loader header, image digest and signature made right again");
            Bytes bad(img.begin(), img.begin() + static_cast<long>(end));
            uint32_t boot_off = le32(bad.data() + 25), boot_size = le32(bad.data() + 29);
            Bytes ldr_bytes = slice(bad, boot_off, boot_size);
            Loader l = parse_loader(ldr_bytes);
            const char* head = is_new ? "FlashHead" : "FlashData";
            for (size_t i = 0; i < l.entries.size(); ++i)
                if (l.entries[i].name == head)
                    ldr_bytes[le32(ldr_bytes.data() + 102 + 57 * i + 45) + 20] ^= 0x01;
            fix_crc(ldr_bytes);
            std::memcpy(bad.data() + boot_off, ldr_bytes.data(), ldr_bytes.size());
            Bytes md = md5_field(bad, bad.size());
            bad.insert(bad.end(), md.begin(), md.end());
            std::string field_file = env.path("field.bin");
            write_file(field_file, slice(bad, end, 32));
            outside_sign(field_file, c.sig_len == 64 ? "ec" : is_new ? "pss" : "raw", env.key());
            Bytes new_sig = read_file(field_file);
            bad.insert(bad.end(), new_sig.begin(), new_sig.end());
            write_file(image, bad);
            r = env.vellum({"vf", "--firmware=" + image});
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(has_line(r.out, "verifying update hash...ok")) << r.out;
            EXPECT_TRUE(has_line(r.out, "verify loader...failed")) << r.out;
        }
        write_file(image, img);

        // Signing a signed image again replaces its signature.
        r = env.vellum({"sf", "--firmware=" + image});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(image).size(), img.size());
        EXPECT_EQ(env.vellum({"vf", "--firmware=" + image}).status, 0);
    }
}

TEST(SignFirmware, FailedRunLeavesTheImageAlone)
{
    VellumEnv env("ec");  // the old loader header needs RSA: signing fails half-way
    std::string image = make_update(env, make_loader(old_loader()), true);
    Bytes before = read_file(image);
    RunResult r = env.vellum({"sf", "--firmware=" + image});
    EXPECT_EQ(r.status, 256 - 9);
    EXPECT_TRUE(has_line(r.out, "sign loader...failed")) << r.out;
    EXPECT_EQ(read_file(image), before);

    Bytes not_fw(4096, 0);
    write_file(image, not_fw);
    r = env.vellum({"sf", "--firmware=" + image});
    EXPECT_EQ(r.status, 256 - 4);
    EXPECT_TRUE(has_line(r.out, "invalid update firmware tag")) << r.out;
}

// The new image is written while the next range is read and digested: a
// write that fails part-way fails the run, and the input stays as it was
// with nothing left beside it.
TEST(SignFirmware, AWriteThatFailsPartWayLeavesTheImageAlone)
{
    VellumEnv env;
    env.set("select_chip", "PSS");
    std::string image = make_update(env, ldrjoin_loader(env, old_loader()), true);
    Bytes before = read_file(image);
    const fs::path folder = fs::path(image).parent_path();
    const size_t entries = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit limit = was;
    limit.rlim_cur = before.size() / 2;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    RunResult r = env.vellum({"sf", "--firmware=" + image});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r.status, 256 - 12) << r.out;
    EXPECT_TRUE(has_line(r.out, "failed to pack update firmware")) << r.out;
    EXPECT_EQ(read_file(image), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), entries);
}

TEST(SignFirmware, NonCanonicalSignaturesAreRefused)
{
    VellumEnv env;  // raw RSA over the digest field
    std::string image = make_update(env, ldrjoin_loader(env, old_loader()), false);
    ASSERT_EQ(env.vellum({"sf", "--firmware=" + image}).status, 0);
    Bytes img = read_file(image);
    uint64_t end = content_end(img);
    Bytes sig = slice(img, end + 32, 256);

    // The real signature zero-padded to 512 bytes.
    Bytes padded(img.begin(), img.begin() + static_cast<long>(end + 32));
    padded.insert(padded.end(), 256, 0);
    padded.insert(padded.end(), sig.begin(), sig.end());
    write_file(image, padded);
    RunResult r = env.vellum({"vf", "--firmware=" + image});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "the signature of update firmware is 512 bytes, its key makes 256")) << r.out;
    EXPECT_TRUE(has_line(r.out, "verifying update hash...failed")) << r.out;

    // s + n: a rootfs byte picks content whose signature leaves room for it.
    Pkey priv = load_priv(env.key().priv), pub = env.pub();
    Bytes content(img.begin(), img.begin() + static_cast<long>(end)), s, forged;
    for (int t = 0; t < 4096 && forged.empty(); ++t) {
        content[end - 100] = static_cast<uint8_t>(t);
        content[end - 101] = static_cast<uint8_t>(t >> 8);
        s = raw_rsa_private(priv.get(), md5_field(content, end));
        forged = plus_modulus(pub.get(), s);
    }
    ASSERT_FALSE(forged.empty());
    for (const Bytes* value : {&s, &forged}) {
        Bytes out = content, field = md5_field(content, end);
        out.insert(out.end(), field.begin(), field.end());
        out.insert(out.end(), value->begin(), value->end());
        write_file(image, out);
        r = env.vellum({"vf", "--firmware=" + image});
        if (value == &s) {
            EXPECT_EQ(r.status, 0) << r.out;  // s itself verifies
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(has_line(r.out, "verifying update hash...failed")) << r.out;
        }
    }
}

// The first byte at which a signed image of the package starts: its magic,
// with "SIGN" 1024 bytes further.
size_t signed_image_at(const Bytes& img, const char* magic)
{
    const size_t n = std::strlen(magic);
    for (size_t at = 0; at + 1032 <= img.size(); ++at)
        if (std::memcmp(img.data() + at, magic, n) == 0 && std::memcmp(img.data() + at + 1024, "SIGN", 4) == 0)
            return at;
    return 0;
}

// An inner U-Boot or Android image whose signature block cannot be checked
// fails vf, also when the outer trailer is signed again over the change: it
// is not skipped as an image of no signable kind (the rootfs still is).
TEST(SignFirmware, InnerImageWhoseSignatureBlockCannotBeCheckedFails)
{
    VellumEnv env;  // raw RSA everywhere
    std::string image = make_update(env, ldrjoin_loader(env, old_loader()), true);
    ASSERT_EQ(env.vellum({"sf", "--firmware=" + image}).status, 0);
    const Bytes img = read_file(image);
    const uint64_t end = content_end(img);
    Pkey priv = load_priv(env.key().priv);
    struct Case {
        const char* name;
        const char* magic;
        size_t field;
        uint32_t value;
    } cases[] = {
        {"uboot", "LOADER", 1028, 255},
        {"uboot", "LOADER", 1288, 0x58585858},
        {"boot", "ANDROID!", 1028, 512},
        {"boot", "ANDROID!", 1288, 0x58585858},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.field));
        Bytes bad(img.begin(), img.begin() + static_cast<long>(end));
        const size_t at = signed_image_at(bad, c.magic);
        ASSERT_NE(at, 0u);
        put_le32(bad.data() + at + c.field, c.value);
        Bytes field = md5_field(bad, end);
        Bytes sig = raw_rsa_private(priv.get(), field);
        bad.insert(bad.end(), field.begin(), field.end());
        bad.insert(bad.end(), sig.begin(), sig.end());
        write_file(image, bad);
        RunResult r = env.vellum({"vf", "--firmware=" + image});
        EXPECT_EQ(r.status, 256 - 10) << r.out;
        EXPECT_TRUE(has_line(r.out, "verifying update hash...ok")) << r.out;
        EXPECT_TRUE(has_line(r.out, std::string("verify ") + c.name + "...failed")) << r.out;
        EXPECT_FALSE(has_line(r.out, std::string("verify ") + c.name + "...skip")) << r.out;
        EXPECT_FALSE(has_line(r.out, "verifying firmware ok")) << r.out;
    }
    write_file(image, img);
    RunResult r = env.vellum({"vf", "--firmware=" + image});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "verify rootfs...skip")) << r.out;
}

// With no chip selected (empty support_chip, as in a fresh install) sf takes
// the old format; an update image with a new-format loader is refused
// before it is changed, instead of being signed as an old one.
TEST(SignFirmware, NewFormatLoaderWithNoChipSelectedIsRefused)
{
    VellumEnv env;
    env.set("support_chip", "");
    env.set("select_chip", "");
    std::string image = make_update(env, ldrjoin_loader(env, new_loader()), false);
    const Bytes before = read_file(image);
    RunResult r = env.vellum({"sf", "--firmware=" + image});
    EXPECT_EQ(r.status, 256 - 9) << r.out;
    EXPECT_TRUE(has_line(r.out, "sign loader...failed")) << r.out;
    EXPECT_NE(r.out.find("but no chip is selected, which means the old format: run vellum cc --chip=NAME"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(image), before);
}

TEST(SignFirmware, MismatchedKeyPairIsRefusedAndTheImageKept)
{
    for (const SignerCase& c : signer_cases()) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.key);
        VellumEnv env;
        use_mismatched_pair(env, c);
        bool is_new = std::string(c.chip) == "NEW";
        std::string image =
            make_update(env, ldrjoin_loader(env, is_new ? new_loader() : old_loader()), true);
        Bytes before = read_file(image);
        RunResult r = env.vellum({"sf", "--firmware=" + image});
        EXPECT_EQ(r.status, 256 - 9) << r.out;
        EXPECT_TRUE(has_line(r.out, "the signed loader does not verify with the public key, "
                                    "the loader is left unchanged"))
            << r.out;
        EXPECT_FALSE(has_line(r.out, "signing firmware ok")) << r.out;
        EXPECT_EQ(read_file(image), before);
    }
}

// Folders planted in the sign data folder under the names older versions
// used for their work are never entered or emptied, through links or not.
TEST(SignFirmware, LeavesFoldersAtTheOldWorkNamesAlone)
{
    VellumEnv env;
    std::string image = make_update(env, ldrjoin_loader(env, old_loader()), true);
    fs::create_directories(env.path("victim/update"));
    fs::create_directories(env.path("victim/loader"));
    write_file(env.path("victim/update/keep"), std::string("u"));
    write_file(env.path("victim/loader/keep"), std::string("l"));
    fs::create_directory_symlink(env.path("victim/update"), env.out_dir() + "update");
    fs::create_directory_symlink(env.path("victim/loader"), env.out_dir() + "loader");
    for (const char* cmd : {"sf", "vf"}) {
        RunResult r = env.vellum({cmd, "--firmware=" + image});
        EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(read_text(env.path("victim/update/keep")), "u");
    EXPECT_EQ(read_text(env.path("victim/loader/keep")), "l");
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(env.out_dir()))
        n += e.is_symlink() ? 0 : 1;
    EXPECT_EQ(n, 0u) << "the run left something in the sign data folder";
}

TEST(SignFirmware, OfflineRouteEndsInAVerifiedImage)
{
    VellumEnv env;
    env.set("select_chip", "PSS");
    std::string image = make_update(env, ldrjoin_loader(env, old_loader()), true);

    env.set("sign_state", "extract");
    RunResult r = env.vellum({"sf", "--firmware=" + image});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "extract data into si_update_hash.bin...")) << r.out;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(env.out_dir()))
        if (e.is_regular_file() && e.path().filename().string().rfind("si_", 0) == 0)
            files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"si_boot_01.bin", "si_flash_head.bin", "si_trust_01.bin",
                                               "si_uboot_01.bin", "si_update_hash.bin", "si_usb_head.bin"}));
    for (const std::string& f : files)
        outside_sign(env.out_dir() + f, "pss", env.key());

    // The inner signatures change the image, so the update hash signed from
    // the extract run cannot match: it is refused, the image stays as the
    // extract run left it, and the new digest is extracted. That run writes
    // no image, so a file-size limit below the image's size does not stop it.
    env.set("sign_state", "inject");
    Bytes extracted = read_file(image);
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit limit = was;
    limit.rlim_cur = extracted.size() - 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    r = env.vellum({"sf", "--firmware=" + image});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    EXPECT_EQ(r.status, 256 - 13) << r.out;
    EXPECT_TRUE(has_line(r.out, "si_update_hash.bin does not match the digest of this update firmware")) << r.out;
    EXPECT_EQ(read_file(image), extracted);
    std::string hash = env.out_dir() + "si_update_hash.bin";
    ASSERT_EQ(read_file(hash).size(), 32u);

    // A signature of the wrong size is refused as well.
    write_file(hash + ".keep", read_file(hash));
    write_file(hash, Bytes(100, 1));
    EXPECT_NE(env.vellum({"sf", "--firmware=" + image}).status, 0);
    EXPECT_EQ(read_file(image), extracted);
    write_file(hash, read_file(hash + ".keep"));

    outside_sign(hash, "pss", env.key());
    r = env.vellum({"sf", "--firmware=" + image});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "inject signed si_update_hash.bin...")) << r.out;
    env.set("sign_state", "");
    r = env.vellum({"vf", "--firmware=" + image});
    EXPECT_EQ(r.status, 0) << r.out;

    // Injected once more into the image without its signature, everything
    // repacks to the same bytes: the signature of the image's own digest
    // holds, and the same signed image is written again.
    const Bytes done = read_file(image);
    fs::resize_file(image, done.size() - 256);
    env.set("sign_state", "inject");
    r = env.vellum({"sf", "--firmware=" + image});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(image), done);
}

std::string md5_hex(const uint8_t* p, size_t n)
{
    std::string hex;
    for (uint8_t b : digest_of(EVP_md5(), p, n)) {
        char t[3];
        snprintf(t, sizeof t, "%02x", b);
        hex += t;
    }
    return hex;
}

// Turns the package list's line "<name>\t<path>" inside an image into a
// comment (same length), so the stored list no longer names that item, and
// writes the digest field of the changed content.
void unlist(Bytes& img, const std::string& line)
{
    const std::string text = "\n" + line + "\n";
    auto at = std::search(img.begin(), img.end(), text.begin(), text.end());
    ASSERT_NE(at, img.end()) << line;
    *(at + 1) = '#';
    const uint64_t end = content_end(img);
    ASSERT_GE(img.size(), end + 32);
    const std::string hex = md5_hex(img.data(), end);
    std::memcpy(img.data() + end, hex.data(), 32);
}

// The table of a package has an item its stored list leaves out: sf keeps
// it. An item left out before others would move to the end when repacked,
// so sf refuses that image, and vf refuses a signed image whose list does
// not give the table back.
TEST(SignFirmware, ItemsTheStoredListLeavesOut)
{
    VellumEnv env;
    env.set("select_chip", "PSS");
    std::string image = make_update(env, ldrjoin_loader(env, old_loader()), true);
    Bytes img = read_file(image);
    unlist(img, "rootfs\tImage/rootfs.img");
    write_file(image, img);

    RunResult r = env.vellum({"sf", "--firmware=" + image});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "parcelkit: package-file does not list item rootfs (Image/rootfs.img); added at its end"))
        << r.out;
    std::string dir = env.path("check");
    unpack(image, dir);
    EXPECT_EQ(read_file(dir + "/p/Image/rootfs.img"), pattern(8 * KiB, 44));
    Bytes pkg = read_file(dir + "/firmware.img");
    EXPECT_EQ(le32(pkg.data() + 136), 7u);  // package-file, bootloader, parameter, uboot, trust, boot, rootfs
    EXPECT_EQ(env.vellum({"vf", "--firmware=" + image}).status, 0);

    // A signed image whose list leaves out an item in the middle: its own
    // digest field and signature are right, its list is not.
    Bytes bad = read_file(image);
    uint64_t end = content_end(bad);
    bad.resize(end + 32);
    unlist(bad, "uboot\tImage/uboot.img");
    std::string field = env.path("field.bin");
    write_file(field, slice(bad, end, 32));
    outside_sign(field, "pss", env.key());
    Bytes sig = read_file(field);
    bad.insert(bad.end(), sig.begin(), sig.end());
    write_file(image, bad);
    r = env.vellum({"vf", "--firmware=" + image});
    EXPECT_EQ(r.status, 256 - 12) << r.out;
    EXPECT_TRUE(has_line(r.out, "package-file of update firmware does not list item 4 as the package holds it (uboot)"))
        << r.out;
    EXPECT_FALSE(has_line(r.out, "verifying firmware ok")) << r.out;

    // sf on an unsigned image like it refuses and leaves it alone.
    image = make_update(env, ldrjoin_loader(env, old_loader()), true);
    img = read_file(image);
    unlist(img, "trust\tImage/trust.img");
    write_file(image, img);
    r = env.vellum({"sf", "--firmware=" + image});
    EXPECT_EQ(r.status, 256 - 11) << r.out;
    EXPECT_TRUE(has_line(r.out, "item 5 of the repacked firmware is boot, in the original trust")) << r.out;
    EXPECT_TRUE(has_line(r.out, "failed to pack parcelkit firmware")) << r.out;
    EXPECT_EQ(read_file(image), img);
}

}  // namespace
}  // namespace signtest
