// sd / vd through the vellum binary, checked with OpenSSL directly.
#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

// Builds small DDR config files, runs sd and vd on them as a child process, and judges each run by
// exit status, output lines and the bytes left on disk. ddr_config makes a file with a valid CRC,
// sd inserts a 2048-byte header in front of that CRC, and edited files are resealed with fix_crc
// when a later check is the one meant to fail. A status written 256 - n is the low byte of an exit
// code of -n. The item's 5000 bytes are deliberately not a multiple of 2048, so its digest needs
// padding.
constexpr size_t ITEM_OFF = 256, ITEM_SIZE = 5000;

// The shared DDR test config of 10000 bytes with its item where asked.
Bytes ddr_config(size_t item_size = ITEM_SIZE, uint32_t item_off = ITEM_OFF, uint16_t index = 1)
{
    return ddr_test_config(10000, item_size, item_off, index);
}

// The item as the signed header's digest sees it: zero-filled to whole 2048-byte pieces, here
// (5000 + 2047) / 2048 = 3 pieces, or 6144 bytes. The item CRC-32 is taken over the unpadded 5000
// bytes instead.
Bytes padded_item(const Bytes& f)
{
    Bytes item = slice(f, ITEM_OFF, ITEM_SIZE);
    item.resize((ITEM_SIZE + 2047) / 2048 * 2048, 0);
    return item;
}

TEST(SignDdr, AppendsAHeaderOfTheChipsFormat)
{
    for (const char* chip : {"OLD", "PSS", "NEW"}) {
        SCOPED_TRACE(chip);
        VellumEnv env;
        env.set("select_chip", chip);
        Bytes in = ddr_config();
        std::string path = env.path("ddr.bin");
        write_file(path, in);
        RunResult r = env.vellum({"vd", "--cfg=" + path});
        EXPECT_EQ(r.status, 256 - 7);
        EXPECT_TRUE(has_line(r.out, path + " is unsigned state")) << r.out;

        r = env.vellum({"sd", "--cfg=" + path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing ddr ok")) << r.out;
        Bytes out = read_file(path);
        // 10000 bytes plus the 2048-byte header. The header sits at 9996, where the old CRC was,
        // and the new CRC takes the last four bytes, from 12044.
        ASSERT_EQ(out.size(), 12048u);
        EXPECT_EQ(out[32], 'S');
        EXPECT_EQ(le32(out.data() + out.size() - 4), crc32(out.data(), static_cast<uint32_t>(out.size() - 4)));
        // Apart from the flag at byte 32, everything before the old CRC must come through signing
        // unchanged.
        Bytes head = slice(in, 0, 9996);
        head[32] = 'S';
        EXPECT_EQ(slice(out, 0, 9996), head);
        Bytes hdr = slice(out, 9996, 2048);
        Bytes item = slice(in, ITEM_OFF, ITEM_SIZE);
        Pkey pub = env.pub();
        if (std::string(chip) == "NEW") {
            expect_nidb_signed(hdr, pub.get(), "rsa");
            EXPECT_EQ(le32(hdr.data() + 16), crc32(item.data(), ITEM_SIZE));
            // Low half: the item starts at sector 4, right behind the 2048-byte header. High half:
            // 12 sectors of 512 bytes, the padded 6144.
            EXPECT_EQ(le32(hdr.data() + 120), 0x000C0004u);  // 3 units of 2048 bytes
            EXPECT_EQ(slice(hdr, 144, 32), sha256(padded_item(in)));
        } else {
            EXPECT_EQ(le32(hdr.data() + 20), crc32(item.data(), ITEM_SIZE));
            // The DDR variant repeats the item digest where the code digest goes.
            Bytes padded = padded_item(in);
            expect_rsak_signed(hdr, pub.get(), padded, &padded);
        }
        r = env.vellum({"vd", "--cfg=" + path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "verifying ddr ok")) << r.out;

        // Signing again rebuilds the header in place.
        ASSERT_EQ(env.vellum({"sd", "--cfg=" + path}).status, 0);
        // A second header would have made the file 14096 bytes.
        EXPECT_EQ(read_file(path).size(), 12048u);
        EXPECT_EQ(env.vellum({"vd", "--cfg=" + path}).status, 0);

        // One byte of the item, with the file CRC made right again.
        Bytes bad = read_file(path);
        bad[ITEM_OFF + 10] ^= 1;
        // Without this the stale file CRC could cause the failure, and the item check would not be
        // what is tested.
        fix_crc(bad);
        write_file(path, bad);
        r = env.vellum({"vd", "--cfg=" + path});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(has_line(r.out, "failed to check boot test item crc ")) << r.out;
        // One byte of the header.
        bad = read_file(path);
        // The same XOR again restores the item byte, so only the header differs from the signed
        // file.
        bad[ITEM_OFF + 10] ^= 1;
        // Header byte 24 lies past the item CRC of both header forms (at 20 and at 16) and inside
        // the signed range, so the item CRC still matches and the signature is what fails.
        bad[9996 + 16 + 8] ^= 1;
        fix_crc(bad);
        write_file(path, bad);
        r = env.vellum({"vd", "--cfg=" + path});
        EXPECT_EQ(r.status, 256 - 9);
        EXPECT_TRUE(has_line(r.out, "failed to check signature")) << r.out;
    }
}

// Flips bits of item[0..5) so that its CRC-32 stays the same: the CRC of
// same-length data is affine in the data, so among the changes of 33 single
// bits some nonempty set cancels out (Gaussian elimination over GF(2)).
void change_keeping_crc(uint8_t* item, uint32_t len)
{
    const uint32_t base = crc32(item, len);
    std::vector<std::pair<uint32_t, uint64_t>> rows;  // CRC change, set of bits
    // 33 changes of a 32-bit value cannot all be independent, so the loop returns by the last bit
    // at the latest. Bit 32 is in item[4], hence len must be at least 5.
    for (int bit = 0; bit < 33; ++bit) {
        item[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        // Flip one bit, note how the CRC moves, and flip it back on the next line, so each change
        // is measured against the untouched item.
        uint32_t v = crc32(item, len) ^ base;
        item[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        uint64_t set = 1ull << bit;
        // Each stored row has already been cleared at the top bits of the rows before it, so one
        // pass in insertion order is enough. Stored values are nonzero, which __builtin_clz
        // requires.
        for (const auto& [rv, rs] : rows)
            if (v & (1u << (31 - __builtin_clz(rv))))
                v ^= rv, set ^= rs;
        // The changes in set cancel out. The set holds at least the current bit, so the item
        // really does change.
        if (v == 0) {
            for (int b = 0; b < 33; ++b)
                if (set >> b & 1)
                    item[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
            return;
        }
        rows.emplace_back(v, set);
    }
}

// The signed header holds the item's SHA-256: an item changed with its
// CRC-32 kept fails vd.
TEST(SignDdr, ItemChangedWithItsCrcKeptIsRefused)
{
    for (const char* chip : {"OLD", "BIG", "PSS", "NEW"}) {
        SCOPED_TRACE(chip);
        VellumEnv env;
        env.set("select_chip", chip);
        std::string path = env.path("ddr.bin");
        write_file(path, ddr_config());
        ASSERT_EQ(env.vellum({"sd", "--cfg=" + path}).status, 0);
        ASSERT_EQ(env.vellum({"vd", "--cfg=" + path}).status, 0);
        Bytes bad = read_file(path);
        const uint32_t crc = crc32(bad.data() + ITEM_OFF, ITEM_SIZE);
        change_keeping_crc(bad.data() + ITEM_OFF, ITEM_SIZE);
        ASSERT_EQ(crc32(bad.data() + ITEM_OFF, ITEM_SIZE), crc);
        // Guards against a no-op edit; the first 8 bytes cover the five that may have been
        // flipped.
        ASSERT_NE(slice(bad, ITEM_OFF, 8), slice(read_file(path), ITEM_OFF, 8));
        fix_crc(bad);
        write_file(path, bad);
        RunResult r = env.vellum({"vd", "--cfg=" + path});
        EXPECT_EQ(r.status, 256 - 10) << r.out;
        EXPECT_TRUE(has_line(r.out, "the boot test item of " + path +
                                        " changed: it does not match the digest in the signed header"))
            << r.out;
    }
}

// A private key that does not belong to the configured public key: sd
// refuses in every form and mode, and the file stays byte for byte.
TEST(SignDdr, MismatchedKeyPairIsRefused)
{
    for (const char* chip : {"OLD", "PSS", "NEW"}) {
        SCOPED_TRACE(chip);
        VellumEnv env;
        env.set("select_chip", chip);
        // Only the private key is swapped; the public key stays that of the default "rsa" pair.
        env.set("select_private_key", key_files("rsa_b").priv);
        std::string path = env.path("ddr.bin");
        const Bytes in = ddr_config();
        write_file(path, in);
        RunResult r = env.vellum({"sd", "--cfg=" + path});
        EXPECT_EQ(r.status, 256 - 15) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing ddr failed,the signed file does not verify with the public key"))
            << r.out;
        EXPECT_EQ(read_file(path), in);

        // Offline, with a signature made by the other key.
        env.set("sign_state", "extract");
        ASSERT_EQ(env.vellum({"sd", "--cfg=" + path}).status, 0);
        // The reference for the inject run is the file as extract left it, not the original
        // config.
        const Bytes extracted = read_file(path);
        std::string x = env.out_dir() + "si_ddr_01.bin";
        // Replaces the digest in the exchange file with a signature, using the padding that the
        // chip's header form expects.
        outside_sign(x, std::string(chip) == "OLD" ? "raw" : "pss", key_files("rsa_b"));
        env.set("sign_state", "inject");
        r = env.vellum({"sd", "--cfg=" + path});
        EXPECT_EQ(r.status, 256 - 15) << r.out;
        EXPECT_EQ(read_file(path), extracted);
    }
}

TEST(SignDdr, RefusesBadFilesWithoutTouchingThem)
{
    VellumEnv env;
    Bytes bad_crc = ddr_config();
    bad_crc[100] ^= 1;
    Bytes bad_tag = ddr_config();
    bad_tag[2] = 'X';
    fix_crc(bad_tag);
    expect_refusals(env, {"sd", "--cfg=", "cfg.bin"}, {
        {"wrong CRC", bad_crc, 256 - 6, "failed to check crc "},
        {"wrong tag", bad_tag, 256 - 3, nullptr},
        {"item past the end", ddr_config(9000, 2000), 256 - 3, nullptr},
        {"item offset near 4 GiB", ddr_config(16, 0xFFFFFFF8u), 256 - 3, nullptr},
        {"record past the end", ddr_config(ITEM_SIZE, ITEM_OFF, 0xFFFF), 256 - 3, nullptr},
        {"shorter than the header", Bytes(40, 'C'), 256 - 2, nullptr},
    });
    // A key the DDR header cannot hold.
    VellumEnv ec("ec");
    std::string path = ec.path("cfg.bin");
    write_file(path, ddr_config());
    for (const char* chip : {"OLD", "NEW"}) {
        ec.set("select_chip", chip);
        RunResult r = ec.vellum({"sd", "--cfg=" + path});
        EXPECT_EQ(r.status, 256 - 8) << r.out;
        EXPECT_EQ(read_file(path), ddr_config());
    }
}

TEST(SignDdr, Offline)
{
    for (const char* chip : {"OLD", "NEW"}) {
        SCOPED_TRACE(chip);
        VellumEnv env;
        env.set("select_chip", chip);
        std::string path = env.path("ddr.bin");
        write_file(path, ddr_config());
        env.set("sign_state", "extract");
        RunResult r = env.vellum({"sd", "--cfg=" + path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "extract data into si_ddr_01.bin...")) << r.out;
        std::string x = env.out_dir() + "si_ddr_01.bin";
        outside_sign(x, std::string(chip) == "NEW" ? "pss" : "raw", env.key());
        env.set("sign_state", "inject");
        Bytes extracted = read_file(path);
        Bytes sig = read_file(x);
        // 64 zero bytes stand in for a 256-byte RSA signature. Inject must refuse them and keep
        // the extracted file, so that a retry with the real signature, put back below, still
        // succeeds.
        write_file(x, Bytes(64, 0));
        EXPECT_EQ(env.vellum({"sd", "--cfg=" + path}).status, 256 - 14);
        EXPECT_EQ(read_file(path), extracted);
        write_file(x, sig);
        r = env.vellum({"sd", "--cfg=" + path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(env.vellum({"vd", "--cfg=" + path}).status, 0);
    }
}

TEST(SignDdr, ExtractNamesAMissingOutDir)
{
    VellumEnv env;
    std::string path = env.path("ddr.bin");
    write_file(path, ddr_config());
    const Bytes before = read_file(path);
    env.set("sign_state", "extract");
    // This directory is never created, so extract has nowhere to write the digest and must stop
    // before changing the config.
    env.set("sign_out", env.path("gone"));
    RunResult r = env.vellum({"sd", "--cfg=" + path});
    EXPECT_TRUE(has_line(r.out, env.path("gone") + " is not existed")) << r.out;
    EXPECT_TRUE(has_line(r.out, "failed to get out dir")) << r.out;
    // The exit code -11 as a byte.
    EXPECT_EQ(r.status, 245);
    EXPECT_EQ(read_file(path), before);
}

}  // namespace
}  // namespace signtest
