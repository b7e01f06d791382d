// si / vi on U-Boot, trust TOC, trust and Android boot images, checked with
// OpenSSL directly.
#include <set>
#include <string>

#include "vellum/android_image.h"
#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

constexpr size_t KiB = 1024;

// U-Boot (or TOC) image of 1.5 MiB whose block repeats every 512 KiB.
Bytes uboot_image(const char* magic, uint32_t digest_len = 32)
{
    // The first 2048 bytes are cleared so that the header fields and the place of the signature
    // block from 1024 on are zero before signing; a test can then tell what si wrote.
    Bytes block = pattern(512 * KiB, 9);
    std::memset(block.data(), 0, 2048);
    std::memcpy(block.data(), magic, std::strlen(magic));
    put_le32(block.data() + 28, digest_len);
    // 256 digest bytes are filled whatever digest_len says, so an image with a length such as 256
    // still has varied bytes there. The values wrap: byte 207 is 0xFF and byte 208 is 0x00.
    for (uint32_t i = 0; i < 256; ++i)
        block[32 + i] = static_cast<uint8_t>(0x30 + i);
    Bytes img;
    for (int i = 0; i < 3; ++i)
        img.insert(img.end(), block.begin(), block.end());
    return img;
}

// Trust image with two components, repeated at 1 MiB (the copy cut short).
Bytes trust_image(uint16_t kind, uint16_t form, uint16_t sign_words = 224)
{
    Bytes block = pattern(1024 * KiB, 3);
    std::memcpy(block.data(), "BL3X", 4);
    // Kind and form share one field: kind 3 and form 2 give 0x32. The tests show what each
    // selects: kind 3 is signed with PSS and kind 2 with raw RSA, form 3 uses sha256() and form 2
    // sha256big().
    put_le16(block.data() + 8, static_cast<uint16_t>(kind << 4 | form));
    // The offset counts 4-byte words: 224 * 4 = 896, which is the 800-byte header plus two
    // component entries of 48 bytes. A caller passes 223 to get an offset that does not fit, 892.
    put_le16(block.data() + 12, sign_words);
    put_le16(block.data() + 14, 2);
    Bytes img = block;
    // Only 512 KiB of the second copy are kept, so the image also covers a copy that ends with the
    // file before its block is complete.
    img.insert(img.end(), block.begin(), block.begin() + 512 * KiB);
    return img;
}

// Header version 0 with a SHA-1 id; sha256_main marks the 32-byte digest
// form (value 0x100 at 40, which no longer names a header version).
Bytes android_image(bool sha256_main, bool second)
{
    Bytes img = android_boot_image(0, 2048);
    if (sha256_main) {
        put_le32(img.data() + 40, 0x100);
        for (int i = 0; i < 32; ++i)
            img[576 + i] = static_cast<uint8_t>(0xC0 + i);
    }
    // The word at 620 announces the second digest at 624; without it si signs one digest only.
    if (second) {
        put_le32(img.data() + 620, 0x100);
        for (int i = 0; i < 32; ++i)
            img[624 + i] = static_cast<uint8_t>(0x40 + i);
    }
    return img;
}

// Checks one signature (LSB first in the image) of a digest.
void expect_sig(EVP_PKEY* pub, const Bytes& stored, const Bytes& digest, bool pss)
{
    // OpenSSL takes RSA signatures with the most significant byte first, so the stored bytes are
    // turned round before either check.
    Bytes sig = reversed(stored);
    if (pss)
        EXPECT_TRUE(pss_ok(pub, sig, digest));
    else
        EXPECT_TRUE(raw_rsa_ok(pub, sig, digest));
}

TEST(SignImage, UbootAndTocSignEveryCopyAndVerify)
{
    for (const char* chip : {"OLD", "PSS"}) {
        for (const char* magic : {"LOADER", "TOSx"}) {
            SCOPED_TRACE(std::string(chip) + " " + magic);
            VellumEnv env;
            env.set("select_chip", chip);
            bool pss = std::string(chip) == "PSS";
            std::string path = env.path("uboot.img");
            Bytes img = uboot_image(magic);
            write_file(path, img);
            const std::string kind = std::string(magic) == "LOADER" ? "uBoot image" : "Trust Toc image";
            RunResult r = env.vellum({"si", "--img=" + path});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "********vellum ver 1.4********\nImage is " + path + "\n" + kind +
                                 "\nwriting signed data...\nsigning uboot ok\n");
            Bytes out = read_file(path);
            ASSERT_EQ(out.size(), img.size());
            Pkey pub = env.pub();
            EXPECT_EQ(le32(out.data() + 1024), 0x4E474953u);
            EXPECT_EQ(le32(out.data() + 1028), 256u);
            expect_sig(pub.get(), slice(out, 1032, 256), slice(img, 32, 32), pss);
            EXPECT_EQ(slice(out, 1288, 4), pss ? (Bytes{'P', 'S', 'S', ' '}) : Bytes(4, 0));
            for (size_t off : {512 * KiB, 1024 * KiB})
                EXPECT_EQ(slice(out, off + 1024, 268), slice(out, 1024, 268)) << off;
            // Nothing else changed.
            Bytes rest = out;
            for (size_t off : {size_t(0), 512 * KiB, 1024 * KiB})
                std::memcpy(rest.data() + off + 1024, img.data() + off + 1024, 268);
            EXPECT_EQ(rest, img);

            // What the check could not cover is said on standard error;
            // standard output is the verdict alone.
            VellumEnv::SplitResult v = env.vellum_split({"vi", "--img=" + path});
            EXPECT_EQ(v.status, 0);
            EXPECT_EQ(v.out, "********vellum ver 1.4********\nImage is " + path + "\n" + kind +
                                 "\nverifying uboot ok\n");
            EXPECT_EQ(v.err, "only the header signature of uboot was checked: its format holds no "
                             "digest of the content\n");
            out[40] ^= 1;  // one byte of the digest
            write_file(path, out);
            r = env.vellum({"vi", "--img=" + path});
            EXPECT_EQ(r.status, 256 - 5);
            EXPECT_TRUE(has_line(r.out, "verifying uboot failed")) << r.out;
            EXPECT_EQ(r.out.find("verifying uboot ok"), std::string::npos) << r.out;
        }
    }
}

// What a forger makes with the public key alone: the signature block with a
// chosen value, and the digest length and digest of the header.
void forge_uboot(Bytes& img, const Bytes& sig_be, uint32_t digest_len, const Bytes& digest, bool pss_mark)
{
    put_le32(img.data() + 28, digest_len);
    // The copy is held within the 2048-byte header, 2016 bytes at most from offset 32. A 256-byte
    // digest ends at 288, well before the signature block written next.
    std::memcpy(img.data() + 32, digest.data(), std::min<size_t>(digest.size(), 2048 - 32));
    put_le32(img.data() + 1024, 0x4E474953);
    put_le32(img.data() + 1028, 256);
    Bytes lsb = reversed(sig_be);
    std::memcpy(img.data() + 1032, lsb.data(), 256);
    std::memcpy(img.data() + 1288, pss_mark ? "PSS " : "\0\0\0\0", 4);
}

// Raw RSA without padding makes it possible to pick a signature s first and then compute the value
// it signs, s^e mod n, with the public key. The cases use values that map to themselves, one
// outside the range and freely chosen ones; vi has to refuse them with -5.
TEST(SignImage, UbootForgeriesAreRefused)
{
    VellumEnv env;
    Pkey pub = env.pub();
    const Bytes n = bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_N, 256);
    Bytes n_minus_1 = n;
    // An odd n ends in at least 1, so subtracting from the last byte cannot borrow. With an odd
    // exponent, (n - 1)^e mod n is n - 1 again, which makes this value its own signature.
    n_minus_1[255] -= 1;  // n is odd
    auto value = [](uint8_t last) {
        Bytes v(256, 0);
        v[255] = last;
        return v;
    };
    const Bytes chosen = pattern(256, 77);
    Bytes chosen_s = chosen;
    // A zero first byte keeps the value below 2^2040, and a modulus of 2048 bits is above that, so
    // raw_rsa_public() gets a value in range.
    chosen_s[0] = 0;  // below n

    // A PSS-signed image whose marker is zeroed and whose digest is set to
    // the public operation of its signature.
    std::string path = env.path("uboot.img");
    env.set("select_chip", "PSS");
    write_file(path, uboot_image("LOADER"));
    ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
    env.set("select_chip", "OLD");
    const Bytes pss_signed = read_file(path);
    const Bytes pss_sig = reversed(slice(pss_signed, 1032, 256));

    struct Case {
        const char* name;
        Bytes sig;
        uint32_t len;
        Bytes digest;
    } cases[] = {
        {"signature 0, zero digest", value(0), 32, Bytes(32, 0)},
        {"signature 1, digest 00..01", value(1), 32, value(1)},
        {"signature n, zero digest", n, 32, Bytes(32, 0)},
        {"signature n - 1, its own 256-byte digest", n_minus_1, 256, n_minus_1},
        {"any signature, chosen 256-byte digest", chosen_s, 256, raw_rsa_public(pub.get(), chosen_s, 256)},
        {"zeroed PSS marker, chosen digest", pss_sig, 256, raw_rsa_public(pub.get(), pss_sig, 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the PSS-signed image and changes only its first header. The copies
        // at 512 KiB and 1 MiB then differ from it, but the expected code is -5 for the signature
        // and not the -8 that a differing copy gives.
        Bytes img = pss_signed;
        forge_uboot(img, c.sig, c.len, c.digest, false);
        write_file(path, img);
        RunResult r = env.vellum({"vi", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 5) << r.out;
        EXPECT_TRUE(has_line(r.out, "verifying uboot failed")) << r.out;
    }
}

// Only SHA-1 and SHA-256 lengths are signed or verified; a signed image
// whose length field is changed afterwards fails.
TEST(SignImage, UbootDigestLengthOtherThan20Or32IsRefused)
{
    VellumEnv env;
    std::string path = env.path("uboot.img");
    // 32 has to come last: the file left by the final round is read as signed32 and serves as the
    // correctly signed image below.
    for (uint32_t good : {20u, 32u}) {
        write_file(path, uboot_image("LOADER", good));
        ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
        ASSERT_EQ(env.vellum({"vi", "--img=" + path}).status, 0);
    }
    const Bytes signed32 = read_file(path);
    // The list surrounds both valid lengths and adds the sizes of other digests. 0x80000020 has
    // 0x20 in its low byte, so a length narrowed to one byte would pass as 32; the message has to
    // show the full value, 2147483680.
    for (uint32_t len : {0u, 1u, 16u, 19u, 21u, 28u, 31u, 33u, 48u, 64u, 255u, 256u, 257u, 0x80000020u}) {
        SCOPED_TRACE(len);
        const std::string line = "the digest length " + std::to_string(len) + " of uboot is not 20 or 32";
        Bytes img = uboot_image("LOADER", len);
        write_file(path, img);
        RunResult r = env.vellum({"si", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 13) << r.out;
        EXPECT_TRUE(has_line(r.out, line)) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing uboot failed")) << r.out;
        EXPECT_EQ(read_file(path), img);

        // Here the digest and its signature stay intact and only the length field changes, so vi
        // must check the field itself and not just the signature.
        img = signed32;
        put_le32(img.data() + 28, len);
        write_file(path, img);
        r = env.vellum({"vi", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 5) << r.out;
        EXPECT_TRUE(has_line(r.out, line)) << r.out;
    }
}

// kind and form are read from the image header, not from the settings: select_chip is not set
// here, yet one case is verified as raw RSA and the other as PSS.
TEST(SignImage, TrustImageFollowsItsHeader)
{
    struct Case {
        uint16_t kind, form;
    } cases[] = {{2, 3}, {3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind * 10 + c.form);
        VellumEnv env;
        std::string path = env.path("trust.img");
        Bytes img = trust_image(c.kind, c.form);
        write_file(path, img);
        RunResult r = env.vellum({"si", "--img=" + path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "Trust image"));
        Bytes out = read_file(path);
        // The signed part is 800 + 2 * 48 = 896 bytes, so the signature sits directly behind it at
        // 896.
        Bytes digest = c.form == 3 ? sha256(img.data(), 896) : sha256big(img.data(), 896);
        Pkey pub = env.pub();
        expect_sig(pub.get(), slice(out, 896, 256), digest, c.kind == 3);
        EXPECT_EQ(slice(out, 1024 * KiB + 896, 256), slice(out, 896, 256));
        EXPECT_EQ(env.vellum({"vi", "--img=" + path}).status, 0);
        out[850] ^= 4;  // a component entry
        write_file(path, out);
        EXPECT_EQ(env.vellum({"vi", "--img=" + path}).status, 256 - 13);
    }
}

TEST(SignImage, AndroidImageSignsOneOrTwoDigests)
{
    struct Case {
        bool sha256_main, second;
        const char* chip;
    } cases[] = {{false, false, "OLD"}, {true, true, "PSS"}, {true, true, "OLD"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + (c.sha256_main ? " sha256" : " sha1") + (c.second ? " two" : ""));
        VellumEnv env;
        env.set("select_chip", c.chip);
        bool pss = std::string(c.chip) == "PSS";
        std::string path = env.path("boot.img");
        Bytes img = android_image(c.sha256_main, c.second);
        write_file(path, img);
        RunResult r = env.vellum({"si", "--img=" + path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "Boot Android image"));
        Bytes out = read_file(path);
        Pkey pub = env.pub();
        expect_sig(pub.get(), slice(out, 1032, 256), slice(img, 576, c.sha256_main ? 32 : 20), pss);
        // The marker follows the last signature: 1032 + 256 = 1288 with one digest, 1544 with two.
        size_t mark = 1288;
        if (c.second) {
            expect_sig(pub.get(), slice(out, 1288, 256), slice(img, 624, 32), pss);
            mark += 256;
        }
        EXPECT_EQ(slice(out, mark, 4), pss ? (Bytes{'P', 'S', 'S', ' '}) : Bytes(4, 0));
        EXPECT_EQ(env.vellum({"vi", "--img=" + path}).status, 0);
        if (c.second) {
            out[630] ^= 1;  // second digest
            write_file(path, out);
            r = env.vellum({"vi", "--img=" + path});
            EXPECT_EQ(r.status, 256 - 7);
            EXPECT_TRUE(has_line(r.out, "verifying boot failed")) << r.out;
        }
    }
}

// The id of header versions 0-2 binds every part; a part changed after
// signing, or one cut off, fails vi. An image whose id does not match is
// not signed.
TEST(SignImage, AndroidContentIsBoundByTheImageId)
{
    VellumEnv env;
    std::string path = env.path("boot.img");
    AndroidParts parts;
    parts.dtbo = pattern(900, 14);
    parts.dtb = pattern(1200, 15);
    // Indexed by header version: version 1 adds the recovery dtbo to the id and version 2 the dtb,
    // so the text for 2 lists five parts.
    const char* covered[] = {"kernel, ramdisk or second stage", "kernel, ramdisk, second stage or recovery dtbo",
                             "kernel, ramdisk, second stage, recovery dtbo or dtb"};
    for (uint32_t version : {0u, 1u, 2u}) {
        SCOPED_TRACE(version);
        const Bytes img = android_boot_image(version, 2048, parts);
        write_file(path, img);
        ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
        RunResult r = env.vellum({"vi", "--img=" + path});
        ASSERT_EQ(r.status, 0) << r.out;
        // vi prints this note for U-Boot, whose content is not bound. It must be absent here
        // because the id is checked against the parts.
        EXPECT_FALSE(has_line(r.out, "only the header signature of boot was checked: its format holds no "
                                     "digest of the content"));
        const Bytes good = read_file(path);
        // Offsets of the parts: header page, kernel 2 pages, ramdisk and
        // second stage 1 page each, then dtbo and dtb.
        const size_t at[] = {2048 + 100, 6144 + 5, 8192 + 699, 10240, 12288 + 1199};
        const std::string line = std::string("the ") + covered[version] +
                                 " of boot changed: the content does not match the signed image id";
        // Version 0 has three parts and each later version one more, so versions 0, 1 and 2 try 3,
        // 4 and 5 offsets. An offset from a later version would lie past the end of the image.
        for (size_t i = 0; i < 3 + version; ++i) {
            SCOPED_TRACE(at[i]);
            Bytes bad = good;
            bad[at[i]] ^= 0x20;
            write_file(path, bad);
            r = env.vellum({"vi", "--img=" + path});
            EXPECT_EQ(r.status, 256 - 8) << r.out;
            EXPECT_TRUE(has_line(r.out, line)) << r.out;
            EXPECT_TRUE(has_line(r.out, "verifying boot failed")) << r.out;
        }
        // A part that ends beyond the file.
        Bytes cut(good.begin(), good.end() - 2048);
        // The last part fills one page in each version, so dropping 2048 bytes removes it: version
        // 0 shrinks from 10240 to 8192 bytes, where the second stage would start. The error then
        // names the missing part and not a changed one.
        write_file(path, cut);
        r = env.vellum({"vi", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 8) << r.out;
        EXPECT_TRUE(has_line(r.out, std::string("the ") + (version == 0 ? "second stage" : version == 1 ? "recovery dtbo" : "dtb") +
                                        " of boot lies outside the image"))
            << r.out;
        // si checks what it would write: an image whose id does not match.
        Bytes stale = img;
        // The first kernel byte changes but the id in the header does not. si could sign that id,
        // so it has to verify its own result and give up with -15 before writing.
        stale[2048] ^= 1;
        write_file(path, stale);
        r = env.vellum({"si", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 15) << r.out;
        EXPECT_TRUE(has_line(r.out, line)) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing boot failed,the signed image does not verify with the public key"));
        EXPECT_EQ(read_file(path), stale);
    }
}

// The header version word of an Android image is not signed, and it picks
// the check: only the forms with a rule (versions 0-2 and the 0x100 digest
// form) are signed or checked, so no value of it turns the content check off.
TEST(SignImage, AndroidHeaderVersionsWithoutARuleAreRefused)
{
    for (const char* chip : {"OLD", "PSS"}) {
        VellumEnv env;
        env.set("select_chip", chip);
        std::string path = env.path("boot.img");
        for (uint32_t signed_version : {0u, 2u}) {
            const Bytes img = android_boot_image(signed_version, 2048);
            write_file(path, img);
            ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
            const Bytes good = read_file(path);
            for (uint32_t version : {3u, 4u, 5u, 0xFFu, 0xFFFFFFFFu}) {
                SCOPED_TRACE(std::string(chip) + " v" + std::to_string(signed_version) + " as " +
                             std::to_string(version));
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%x", version);
                const std::string line = std::string("the header version ") + hex +
                                         " of boot is not supported: only versions 0 to 2 and the 0x100 digest "
                                         "form are signed and checked";
                Bytes bad = good;
                put_le32(bad.data() + 40, version);
                bad[2048 + 10] ^= 1;  // a kernel byte
                write_file(path, bad);
                RunResult r = env.vellum({"vi", "--img=" + path});
                EXPECT_EQ(r.status, 256 - 22) << r.out;
                EXPECT_TRUE(has_line(r.out, line)) << r.out;
                EXPECT_EQ(r.out.find("verifying boot ok"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("only the header signature"), std::string::npos) << r.out;
                // Unsigned, it is refused before anything is signed or written.
                Bytes plain = img;
                put_le32(plain.data() + 40, version);
                write_file(path, plain);
                r = env.vellum({"si", "--img=" + path});
                EXPECT_EQ(r.status, 256 - 22) << r.out;
                EXPECT_TRUE(has_line(r.out, line)) << r.out;
                EXPECT_EQ(read_file(path), plain);
                EXPECT_EQ(env.vellum({"vi", "--img=" + path}).status, 256 - 22);
            }
        }
    }
}

// Zero-extended, a 20-byte digest and the 32-byte digest made of 12 zero
// bytes and the same 20 bytes are one number: a raw RSA signature of the
// first must not pass for the second, in a U-Boot header (length at 28) or
// an Android one (the 0x100 form at 40, which also drops the content check).
TEST(SignImage, RawSignatureOfA20ByteDigestDoesNotStandFor32Bytes)
{
    VellumEnv env;
    const std::string line = "raw rsa digest of 32 bytes starts with 12 zero bytes, the form of a 20-byte one";
    std::string path = env.path("uboot.img");
    write_file(path, uboot_image("LOADER", 20));
    ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
    Bytes img = read_file(path);
    ASSERT_EQ(env.vellum({"vi", "--img=" + path}).status, 0);
    const Bytes d20 = slice(img, 32, 20);
    put_le32(img.data() + 28, 32);
    std::memset(img.data() + 32, 0, 12);
    std::memcpy(img.data() + 44, d20.data(), 20);
    for (size_t off : {512 * KiB, 1024 * KiB})  // the copies stay equal to the first block
        std::memcpy(img.data() + off, img.data(), 2048);
    write_file(path, img);
    RunResult r = env.vellum({"vi", "--img=" + path});
    EXPECT_EQ(r.status, 256 - 5) << r.out;
    EXPECT_TRUE(has_line(r.out, line)) << r.out;
    EXPECT_TRUE(has_line(r.out, "verifying uboot failed")) << r.out;

    path = env.path("boot.img");
    write_file(path, android_boot_image(0, 2048));
    ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
    img = read_file(path);
    const Bytes id20 = slice(img, 576, 20);
    put_le32(img.data() + 40, 0x100);
    std::memset(img.data() + 576, 0, 12);
    std::memcpy(img.data() + 588, id20.data(), 20);
    img[2048 + 10] ^= 1;  // a kernel byte, which the 0x100 form does not bind
    write_file(path, img);
    r = env.vellum({"vi", "--img=" + path});
    EXPECT_EQ(r.status, 256 - 5) << r.out;
    EXPECT_TRUE(has_line(r.out, line)) << r.out;
}

// A signature block that is there but cannot be checked (a length other
// than 256, a marker that names no form) fails vi with a code of its own;
// -3 stays the answer for a kind that is not signed at all, which sf and vf
// skip.
TEST(SignImage, SignatureBlockThatCannotBeCheckedIsAFailureNotAnUnknownKind)
{
    VellumEnv env;
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        int status;
        const char* line;
    } cases[] = {
        {"length 255", 1028, 255, 256 - 9, "size of signature is not valid"},
        {"length 512", 1028, 512, 256 - 9, "size of signature is not valid"},
        {"length 0", 1028, 0, 256 - 9, "size of signature is not valid"},
        {"marker of no form", 1288, 0x58585858, 256 - 10,
         "the signature form 0x58585858 of the image is neither \"PSS \" nor raw rsa"},
        {"marker lower-case pss", 1288, 0x20737370, 256 - 10,
         "the signature form 0x20737370 of the image is neither \"PSS \" nor raw rsa"},
    };
    for (const char* file : {"uboot.img", "boot.img"}) {
        std::string path = env.path(file);
        const bool uboot = std::string(file) == "uboot.img";
        write_file(path, uboot ? uboot_image("LOADER") : android_boot_image(0, 2048));
        ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
        const Bytes good = read_file(path);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(file) + " " + c.name);
            Bytes bad = good;
            put_le32(bad.data() + c.at, c.value);
            write_file(path, bad);
            RunResult r = env.vellum({"vi", "--img=" + path});
            EXPECT_EQ(r.status, c.status) << r.out;
            EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        }
    }
}

// A changed byte in any copy of a U-Boot, TOC or trust block fails vi, and
// si does not sign an image whose copies differ.
TEST(SignImage, RepetitionCopiesMustEqualTheFirst)
{
    VellumEnv env;
    struct Case {
        const char* name;
        Bytes img;
        size_t copy;
        // The messages name an image by its file name without the extension, so the path is built
        // from this and the same string is expected in the output.
        std::string file;
    } cases[] = {
        {"U-Boot", uboot_image("LOADER"), 512 * KiB, "uboot"},
        {"U-Boot second copy", uboot_image("LOADER"), 1024 * KiB, "uboot"},
        {"TOC", uboot_image("TOS"), 512 * KiB, "uboot"},
        {"trust", trust_image(3, 3), 1024 * KiB, "trust"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env.path(c.file + ".img");
        write_file(path, c.img);
        ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
        ASSERT_EQ(env.vellum({"vi", "--img=" + path}).status, 0);
        Bytes bad = read_file(path);
        // Byte 4096 of the copy lies behind the header and the signature block, so the signature
        // still holds and only a comparison with the first block finds the change.
        bad[c.copy + 4096] ^= 1;
        write_file(path, bad);
        char at[32];
        std::snprintf(at, sizeof at, "0x%zx", c.copy);
        RunResult r = env.vellum({"vi", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 8) << r.out;
        EXPECT_TRUE(has_line(r.out, "the copy of " + c.file + " at " + at + " differs from the first")) << r.out;
        EXPECT_TRUE(has_line(r.out, "verifying " + c.file + " failed")) << r.out;

        Bytes unsigned_bad = c.img;
        unsigned_bad[c.copy + 4096] ^= 1;
        write_file(path, unsigned_bad);
        r = env.vellum({"si", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 15) << r.out;
        EXPECT_EQ(read_file(path), unsigned_bad);
    }
}

// A private key that does not belong to the configured public key: every
// kind and mode of si refuses, and the image stays byte for byte.
TEST(SignImage, MismatchedKeyPairIsRefused)
{
    VellumEnv env;
    // Only the private key is replaced; the public key stays that of the first pair, so si can
    // sign but its own check must fail.
    env.set("select_private_key", key_files("rsa_b").priv);
    struct Case {
        const char* name;
        const char* chip;
        Bytes img;
    } cases[] = {
        {"U-Boot raw", "OLD", uboot_image("LOADER")},
        {"U-Boot PSS", "PSS", uboot_image("LOADER")},
        {"TOC PSS", "PSS", uboot_image("TOS")},
        {"trust raw", "OLD", trust_image(2, 3)},
        {"trust PSS", "OLD", trust_image(3, 2)},
        {"Android raw", "OLD", android_image(false, false)},
        {"Android PSS, two digests", "PSS", android_image(true, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("select_chip", c.chip);
        std::string path = env.path("img.img");
        write_file(path, c.img);
        RunResult r = env.vellum({"si", "--img=" + path});
        EXPECT_EQ(r.status, 256 - 15) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing img failed,the signed image does not verify with the public key"))
            << r.out;
        EXPECT_EQ(read_file(path), c.img);
    }
    // Offline: a signature made with the other key is not injected.
    env.set("select_chip", "PSS");
    env.set("sign_state", "extract");
    std::string path = env.path("uboot.img");
    const Bytes img = uboot_image("LOADER");
    write_file(path, img);
    ASSERT_EQ(env.vellum({"si", "--img=" + path}).status, 0);
    // The signature is well formed but made with the key of the other pair, so inject has to run
    // the same check against the public key as direct signing does.
    outside_sign(env.out_dir() + "si_uboot_01.bin", "pss", key_files("rsa_b"));
    env.set("sign_state", "inject");
    RunResult r = env.vellum({"si", "--img=" + path});
    EXPECT_EQ(r.status, 256 - 15) << r.out;
    EXPECT_EQ(read_file(path), img);
}

// Images as the Android build's tool writes them: header versions 0-2, page
// sizes 2048 and 4096. A 927-character command line ends at 1022 and signs;
// from 928 characters on, the signature would overwrite it and si refuses.
TEST(SignImage, ImagesOfTheAndroidImageTool)
{
    if (!testutil::have_tool("mkbootimg") || !testutil::have_tool("unpack_bootimg"))
        GTEST_SKIP() << "mkbootimg not installed";
    VellumEnv env;
    const std::string d = env.dir() + "/";
    write_file(d + "kernel", pattern(5000, 1));
    write_file(d + "ramdisk", pattern(3000, 2));
    write_file(d + "second", pattern(1000, 3));
    write_file(d + "dtb", pattern(900, 4));
    for (uint32_t version : {0u, 1u, 2u}) {
        for (uint32_t page : {2048u, 4096u}) {
            // mkbootimg puts the first 512 characters at offset 64 and the rest at 608. For 927
            // characters the rest is 415 long and ends at 608 + 415 - 1 = 1022, with its zero at
            // 1023; one more character moves the zero to 1024.
            for (size_t len : {size_t(927), size_t(928), size_t(1200)}) {
                SCOPED_TRACE(std::to_string(version) + " " + std::to_string(page) + " " + std::to_string(len));
                const std::string cmdline(len, 'c');
                const std::string img = d + "boot.img";
                std::string cmd = "mkbootimg --header_version " + std::to_string(version) + " --pagesize " +
                                  std::to_string(page) + " --kernel " + d + "kernel --ramdisk " + d +
                                  "ramdisk --second " + d + "second --cmdline " + cmdline + " -o " + img;
                if (version == 2)
                    cmd += " --dtb " + d + "dtb";
                ASSERT_EQ(testutil::sh(cmd).status, 0) << cmd;
                const Bytes made = read_file(img);
                RunResult r = env.vellum({"si", "--img=" + img});
                if (len >= 928) {
                    EXPECT_EQ(r.status, 256 - 19) << r.out;
                    EXPECT_TRUE(has_line(r.out, "the command line of boot reaches offset 1024, where the signature goes"))
                        << r.out;
                    EXPECT_EQ(read_file(img), made);
                    continue;
                }
                ASSERT_EQ(r.status, 0) << r.out;
                // Signing again replaces the block of the first run.
                ASSERT_EQ(env.vellum({"si", "--img=" + img}).status, 0);
                r = env.vellum({"vi", "--img=" + img});
                EXPECT_EQ(r.status, 0) << r.out;
                // The unpacking tool decodes the whole 1024-byte field as
                // text, which a binary signature inside it is not; the boot
                // loader reads the command line up to its terminating zero.
                // So: the tool reads the command line from the image as it
                // was made, and signing kept every byte before 1024 and after
                // the signature block.
                const Bytes signed_img = read_file(img);
                EXPECT_EQ(slice(signed_img, 0, 1024), slice(made, 0, 1024));
                EXPECT_EQ(slice(signed_img, 1292, made.size() - 1292), slice(made, 1292, made.size() - 1292));
                write_file(d + "made.img", made);
                RunResult u = testutil::sh("unpack_bootimg --boot_img " + d + "made.img --out " + d + "unpacked");
                ASSERT_EQ(u.status, 0) << u.out;
                // The tool prints the two header fields separately, which is why the expected text
                // is split at 512.
                EXPECT_TRUE(has_line(u.out, "command line args: " + cmdline.substr(0, 512))) << u.out;
                EXPECT_TRUE(has_line(u.out, "additional command line args: " + cmdline.substr(512))) << u.out;
                // The kernel, ramdisk and second stage are bound.
                Bytes bad = read_file(img);
                // The kernel starts after one header page, and 4999 is the last of its 5000 bytes,
                // so the id has to cover the kernel to its very end.
                bad[page + 4999] ^= 1;
                write_file(img, bad);
                EXPECT_EQ(env.vellum({"vi", "--img=" + img}).status, 256 - 8);
            }
        }
    }
    // Data at 1024 that is not a signature block is not overwritten.
    std::string cmd = "mkbootimg --kernel " + d + "kernel --cmdline x -o " + d + "boot.img";
    ASSERT_EQ(testutil::sh(cmd).status, 0);
    Bytes img = read_file(d + "boot.img");
    // 1100 lies between 1024 and 1291. A block from an earlier run may be replaced there, as the
    // second si above shows, but other data gives -19 and stays.
    img[1100] = 1;
    write_file(d + "boot.img", img);
    RunResult r = env.vellum({"si", "--img=" + d + "boot.img"});
    EXPECT_EQ(r.status, 256 - 19) << r.out;
    EXPECT_TRUE(has_line(r.out, "boot holds data at offset 1024 that is not a signature block")) << r.out;
    EXPECT_EQ(read_file(d + "boot.img"), img);
}

TEST(SignImage, RefusesWhatItCannotSign)
{
    VellumEnv env;
    expect_refusals(env, {"si", "--img=", "long.img", "vi"}, {
        {"unknown kind", Bytes(4096, 0x11), 256 - 3, "the image did not support to sign"},
        {"LOADE is not LOADER", [] { Bytes b(4096, 0); std::memcpy(b.data(), "LOADE!", 6); return b; }(),
         256 - 3, "the image did not support to sign"},
        {"trust signature offset off by one word", trust_image(2, 3, 223), 256 - 18,
         "failed to check sign offset,component=2,hash_size=896,sign_off=892"},
        {"trust signature kind", trust_image(4, 3), 256 - 16, "rsa=4 did not support"},
        {"shorter than 8 bytes", Bytes(5, 'L'), 256 - 2, nullptr},
    });
    RunResult r = env.vellum({"vi", "--img=" + env.path("missing.img")});
    EXPECT_EQ(r.status, 255);
}

// extract writes each digest to a numbered file, an outside signer replaces the file contents with
// a signature, and inject reads them back. An Android image with two digests needs both files,
// si_boot_01.bin and si_boot_02.bin.
TEST(SignImage, OfflineUbootAndAndroid)
{
    VellumEnv env;
    env.set("select_chip", "PSS");
    std::string uboot = env.path("uboot.img"), boot = env.path("boot.img");
    write_file(uboot, uboot_image("LOADER"));
    Bytes android = android_image(true, true);
    write_file(boot, android);

    env.set("sign_state", "extract");
    for (const std::string& p : {uboot, boot})
        ASSERT_EQ(env.vellum({"si", "--img=" + p}).status, 0);
    EXPECT_EQ(read_file(boot), android);  // extract leaves images alone
    EXPECT_EQ(read_file(env.out_dir() + "si_uboot_01.bin"), slice(uboot_image("LOADER"), 32, 32));
    EXPECT_EQ(read_file(env.out_dir() + "si_boot_02.bin"), slice(android, 624, 32));
    for (const char* f : {"si_uboot_01.bin", "si_boot_01.bin", "si_boot_02.bin"})
        outside_sign(env.out_dir() + f, "pss", env.key());

    env.set("sign_state", "inject");
    Bytes good = read_file(env.out_dir() + "si_boot_02.bin");
    // The first signature file is good and the second is 64 bytes instead of 256. boot.img must
    // stay as it was, so inject may not leave the first signature in the image when it refuses the
    // second.
    write_file(env.out_dir() + "si_boot_02.bin", Bytes(64, 0));
    RunResult r = env.vellum({"si", "--img=" + boot});
    EXPECT_EQ(r.status, 256 - 12);
    EXPECT_TRUE(has_line(r.out, "si_boot_02.bin is an invalid signature")) << r.out;
    EXPECT_EQ(read_file(boot), android);
    write_file(env.out_dir() + "si_boot_02.bin", good);
    for (const std::string& p : {uboot, boot}) {
        r = env.vellum({"si", "--img=" + p});
        ASSERT_EQ(r.status, 0) << r.out;
        r = env.vellum({"vi", "--img=" + p});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

}  // namespace
}  // namespace signtest

namespace signtest {
namespace {

TEST(SignImage, SigningThroughALinkChangesTheTargetAndKeepsTheLink)
{
    VellumEnv env;
    std::string target = env.path("real.img"), link = env.path("link.img");
    write_file(target, uboot_image("LOADER"));
    // The mode is set explicitly so that a target created anew with the usual default permissions
    // would show up in the check below.
    testutil::fs::permissions(target, testutil::fs::perms(0640));
    testutil::fs::create_symlink(target, link);
    auto entries = [&] {
        std::set<std::string> names;
        for (const auto& e : testutil::fs::directory_iterator(env.dir()))
            names.insert(e.path().filename().string());
        return names;
    };
    const std::set<std::string> before = entries();
    ASSERT_EQ(env.vellum({"si", "--img=" + link}).status, 0);
    // Renaming a finished file over the given path would turn the link into a regular file, so the
    // link has to be followed first.
    EXPECT_TRUE(testutil::fs::is_symlink(link));
    EXPECT_EQ(testutil::fs::status(target).permissions(), testutil::fs::perms(0640));
    EXPECT_EQ(env.vellum({"vi", "--img=" + target}).status, 0);
    // No temporary file is left behind, whatever its name.
    EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace signtest

// si / vi on boot images too short for the parts their headers name: each is
// refused with its message and code, the file stays as it was, and vi fails.
namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

// "BL3X" header: form/kind at 8, signature offset in words at 12, component
// count at 14; the signed part is the 800-byte header and 48 bytes per
// component, the 256-byte signature follows it.
Bytes trust_head(size_t size, uint16_t components)
{
    Bytes img = pattern(size, 3);
    std::memcpy(img.data(), "BL3X", 4);
    put_le16(img.data() + 8, static_cast<uint16_t>(2 << 4 | 3));
    // For 2 components this gives 896 / 4 = 224 words. The signature then ends at 896 + 256 =
    // 1152, the smallest size that can be signed; 200 components already claim 10400 signed bytes.
    put_le16(img.data() + 12, static_cast<uint16_t>((800 + 48 * components) / 4));
    put_le16(img.data() + 14, components);
    return img;
}

Bytes android_head(size_t size)
{
    // The pattern fills the command line field too, so the zero at 1023 below has to end it. An
    // image of 1023 bytes or fewer has no such byte, and the size check there keeps size - 1023
    // from wrapping round.
    Bytes img = pattern(size, 5);
    std::memcpy(img.data(), "ANDROID!", 8);
    // 0x100 at 40 selects the 32-byte main digest and at 620 the second digest, so two signatures
    // are needed and the block ends at 1548. The size has to be at least 624 for these writes.
    put_le32(img.data() + 40, 0x100);
    put_le32(img.data() + 620, 0x100);
    // The command line ends before the signature block, whose place is free.
    if (size > 1023)
        std::memset(img.data() + 1023, 0, std::min<size_t>(size, 1548) - 1023);
    return img;
}

Bytes uboot_head(uint32_t digest_len, size_t size = 4096)
{
    Bytes img = pattern(size, 9);
    std::memcpy(img.data(), "LOADER", 6);
    put_le32(img.data() + 28, digest_len);
    return img;
}

TEST(ImageBounds, ShortImagesAreRefusedAndKeptAsTheyWere)
{
    VellumEnv env;
    const auto not_signed = [](const RunResult& r) { EXPECT_FALSE(has_line(r.out, "signing long ok")) << r.out; };
    expect_refusals(env, {"si", "--img=", "long.img", "vi", not_signed}, {
        // 800 + 2 * 48 signed bytes and the signature need 1152 bytes.
        {"trust signature past the end", trust_head(1151, 2), 256 - 20, "failed to read trust data,err=5"},
        {"trust header cut", trust_head(799, 0), 256 - 7, "failed to read trust header,err=5"},
        {"trust with many components", trust_head(4096, 200), 256 - 20, "failed to read trust data,err=5"},
        // Two signatures and the marker end at 1548.
        {"Android signature block past the end", android_head(1547), 256 - 7, "failed to read boot header,err=5"},
        {"Android header cut", android_head(687), 256 - 7, "failed to read boot header,err=5"},
        {"U-Boot header cut", uboot_head(32, 2047), 256 - 7,
         "failed to read uboot header,err=5"},
        {"U-Boot digest length 0", uboot_head(0), 256 - 13, "signing long failed"},
    });
}

// The smallest images that hold everything sign and verify.
TEST(ImageBounds, ImagesEndingRightAfterTheSignatureSign)
{
    VellumEnv env;
    const struct {
        const char* name;
        Bytes img;
    } cases[] = {
        {"trust", trust_head(1152, 2)},
        {"Android", android_head(1548)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env.path("edge.img");
        write_file(path, c.img);
        RunResult r = env.vellum({"si", "--img=" + path});
        EXPECT_EQ(r.status, 0) << r.out;
        // The signature block already has room in the image, so si overwrites bytes there and
        // appends nothing.
        EXPECT_EQ(read_file(path).size(), c.img.size());
        r = env.vellum({"vi", "--img=" + path});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

}  // namespace
}  // namespace signtest
