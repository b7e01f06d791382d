// sl / vl / otp through the vellum binary, checked with OpenSSL directly.
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz/vellum_fuzz_env.h"
#include "vellum/sign_env.h"
#include "signing/sign_nidb.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

// One row per signing scheme of the old format. The chip name goes into select_chip and by that
// picks the scheme, while the remaining fields shape the generated loader and not the settings.
struct OldCase {
    const char* name;
    const char* chip;
    // Says whether old_loader adds a UsbBoot entry to table 2. Without it the USB header has just
    // one stage to cover, and the check below passes nullptr for the second.
    bool usb_boot;
    bool rc4_disable;
    uint32_t chip_code;  // 0x80 travels to the packer as "-ZT32"
};

// Each case signs a generated loader in place with sl, checks the headers against the public key,
// then lets vl judge the same file. The in-memory loader `in` stays unsigned, so the expected
// stage contents come from what was packed and not from vellum's own output.
TEST(SignLoader, OldFormatSignsEveryStageAndVerifies)
{
    const OldCase cases[] = {
        {"raw RSA, standard digest", "OLD", true, false, 0x41424344},
        {"PSS, no USB boot entry, chip 0x80", "PSS", false, false, 0x80},
        {"raw RSA, sha256big form, entries stored plain", "BIG", true, true, 0x5A543239},
    };
    for (const OldCase& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env;
        env.set("select_chip", c.chip);
        // Written in hex here, while the new-format test writes plain 5, so both spellings of the
        // setting are exercised.
        env.set("sign_flag", "0x5");
        env.set("sign_soft_version", "7");
        // The eight bytes are all different, so a wrong byte order in the header would show. The
        // value is stored little-endian, which puts 0x88 first at offset 24.
        env.set("sign_nonce", "0x1122334455667788");
        Loader in = old_loader(c.usb_boot);
        in.rc4_disable = c.rc4_disable;
        in.chip = c.chip_code;
        std::string ldr = env.path("loader.bin");
        write_file(ldr, make_loader(in));

        RunResult r = env.vellum({"sl", "--loader=" + ldr});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing usb entry...")) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing loader ok")) << r.out;

        Bytes packed = read_file(ldr);
        EXPECT_EQ(slice(packed, 14, 7), slice(make_loader(in), 14, 7));  // release time kept
        Loader out = parse_loader(packed);
        EXPECT_TRUE(out.sign_flag);
        EXPECT_EQ(out.chip, in.chip);
        EXPECT_EQ(out.version, in.version);
        EXPECT_EQ(out.rc4_disable, c.rc4_disable);
        const Entry* vrl = find_entry(out, 1, "UsbDataVRL");
        const Entry* fd = find_entry(out, 4, "FlashData");
        ASSERT_TRUE(vrl && fd);
        Pkey pub = env.pub();
        const Bytes usb_data = find_entry(in, 1, "DdrUsb")->data;
        const Entry* usb_boot = find_entry(in, 2, "UsbBoot");
        // The USB stages keep their header in an entry of its own, UsbDataVRL, so DdrUsb and
        // UsbBoot are taken from `in` unmodified. A null second stage tells the helper that there
        // is no UsbBoot.
        expect_rsak_signed(vrl->data, pub.get(), usb_data, usb_boot ? &usb_boot->data : nullptr);
        const Bytes flash_data = find_entry(in, 4, "FlashData")->data;
        // Unlike the USB side, the flash header has no entry of its own: sl puts 2048 bytes in
        // front of FlashData, and the payload follows unchanged. Reading the payload from offset 0
        // would return the header.
        ASSERT_EQ(fd->data.size(), 2048 + flash_data.size());
        expect_rsak_signed(fd->data, pub.get(), flash_data, &find_entry(in, 4, "FlashBoot")->data);
        EXPECT_EQ(slice(fd->data, 2048, flash_data.size()), flash_data);
        // The word at offset 8 shares its bits: sign_flag sits above the low byte, so a flag of 5
        // gives 0x5xx. The shift drops the low byte, which this check leaves open.
        uint32_t algo = le32(fd->data.data() + 8);
        EXPECT_EQ(algo >> 8, 5u);
        EXPECT_EQ(le32(fd->data.data() + 16), 7u);
        EXPECT_EQ(slice(fd->data, 24, 8), (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

        r = env.vellum({"vl", "--loader=" + ldr});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "verifying loader ok")) << r.out;

        // Signing again replaces the headers instead of stacking them.
        ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);
        Loader again = parse_loader(read_file(ldr));
        // Stacked headers would give 4096 bytes plus the payload here. The unsigned size comes
        // from `in`, so the sum stays a fixed reference however often sl has run.
        EXPECT_EQ(find_entry(again, 4, "FlashData")->data.size(), 2048 + flash_data.size());
        EXPECT_EQ(env.vellum({"vl", "--loader=" + ldr}).status, 0);
    }
}

// Three ways to fail vl: no signature, a changed header, and a public key that does not belong to
// the signature. The signed bytes are kept in `good`, so the key check starts from an intact
// loader.
TEST(SignLoader, TamperedOrUnsignedLoaderFailsVerification)
{
    VellumEnv env;
    std::string ldr = env.path("loader.bin");
    write_file(ldr, make_loader(old_loader()));
    RunResult r = env.vellum({"vl", "--loader=" + ldr});
    // An exit status is one byte, so a return value of -6 arrives as 256 - 6 = 250. The other
    // statuses in this file written as 256 - n read the same way.
    EXPECT_EQ(r.status, 256 - 6);
    EXPECT_TRUE(has_line(r.out, "loader is not signed")) << r.out;

    ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);
    Bytes good = read_file(ldr);
    Loader parsed = parse_loader(good);
    // One byte of the flash stage header (the version field), with the
    // container checksum made right again so only the signature can catch it.
    Bytes bad = good;
    uint32_t off = 0;
    // Entry records start at byte 102 and take 57 bytes each, with the little-endian data offset
    // at byte 45 of the record. For i = 2 that is 102 + 114 + 45 = 261. This relies on
    // parse_loader returning the entries in record order.
    for (size_t i = 0; i < parsed.entries.size(); ++i)
        if (parsed.entries[i].name == "FlashData")
            off = le32(good.data() + 102 + 57 * i + 45);
    // An offset of 0 means that no FlashData record was found. Going on would change byte 16 of
    // the container itself and test something else.
    ASSERT_NE(off, 0u);
    bad[off + 16] ^= 0x01;
    // Has to come after the byte is changed and before the file is written. With a stale checksum
    // the container could be turned down before its signature is looked at, and the expected line
    // would not appear.
    fix_crc(bad);
    write_file(ldr, bad);
    r = env.vellum({"vl", "--loader=" + ldr});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "failed to check signature on FlashData")) << r.out;

    // A different key does not verify either.
    write_file(ldr, good);
    env.set("select_public_key", key_files("ec").pub);
    EXPECT_NE(env.vellum({"vl", "--loader=" + ldr}).status, 0);
}

// Both refusals have to come before the loader is touched. An EC key does not fit the old header,
// and a loader whose USB table holds just the header entry has no stage to sign.
TEST(SignLoader, OldFormatRefusesKeysTheHeaderCannotHold)
{
    VellumEnv env("ec");
    std::string ldr = env.path("loader.bin");
    Bytes original = make_loader(old_loader());
    write_file(ldr, original);
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "the secure header holds an RSA-2048 key only")) << r.out;
    EXPECT_EQ(read_file(ldr), original);

    // Table 1 is the one the messages call 471. UsbDataVRL is its sole entry here, and it is the
    // header, not something to be signed. The EC key is still configured, yet the run is expected
    // to end on the missing entry.
    Loader only_vrl;
    only_vrl.entries = {{1, "UsbDataVRL", pattern(10, 1)}, {4, "FlashData", pattern(10, 2)}};
    write_file(ldr, make_loader(only_vrl));
    r = env.vellum({"sl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 256 - 6);
    EXPECT_TRUE(has_line(r.out, "failed to get 471 entry")) << r.out;
}

// One row per key type of the new format. The two plain-storage switches are spread over different
// rows, so signing in place is also tried on entries that are not RC4-coded.
struct NewCase {
    const char* name;
    // Names the key pair for VellumEnv and also tells expect_nidb_signed which kind of signature
    // to expect.
    const char* key;
    // Value for sign_algo. The RSA rows leave it empty, while EC and SM2 have to be named.
    const char* algo;
    bool rc4_disable;
    bool boot_rc4_off;
};

// In this format the heads already exist in the loader and sl fills them where they lie, so the
// file must keep its exact size. Each case ends by damaging one head to show that vl really
// depends on it.
TEST(SignLoader, NewFormatFillsAndSignsBothHeadersInPlace)
{
    const NewCase cases[] = {
        {"RSA-2048 PSS", "rsa", "", false, false},
        {"RSA-4096 PSS, loader entries stored plain", "rsa4096", "", true, false},
        {"EC secp256k1, 471 entries stored plain", "ec", "ec", false, true},
        {"SM2", "sm2", "sm2", false, false},
    };
    for (const NewCase& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env(c.key);
        env.set("select_chip", "NEW");
        env.set("sign_algo", c.algo);
        env.set("sign_flag", "5");
        // The argument is the digest kind written into the heads: 3 is SM3, which goes with an SM2
        // key, and 1 is used for the RSA and EC rows.
        Loader in = new_loader(std::string(c.key) == "sm2" ? 3 : 1);
        in.rc4_disable = c.rc4_disable;
        in.boot_rc4_off = c.boot_rc4_off;
        std::string ldr = env.path("new.bin");
        Bytes before = make_loader(in);
        write_file(ldr, before);

        RunResult r = env.vellum({"sl", "--loader=" + ldr});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing new ok")) << r.out;
        Bytes after = read_file(ldr);
        ASSERT_EQ(after.size(), before.size());  // layout kept
        EXPECT_EQ(after[43], 'S');
        // The last four bytes hold the checksum of everything before them. Signing changes bytes
        // inside that range, so sl has to compute it again after its last change.
        EXPECT_EQ(le32(after.data() + after.size() - 4), crc32(after.data(), static_cast<uint32_t>(after.size() - 4)));
        Loader out = parse_loader(after);
        Pkey pub = env.pub();
        for (const char* head : {"UsbHead", "FlashHead"}) {
            SCOPED_TRACE(head);
            // UsbHead lives in table 1 and FlashHead in table 4. The lookup needs the right table
            // as well as the name.
            const Entry* e = find_entry(out, std::string(head) == "UsbHead" ? 1 : 4, head);
            ASSERT_TRUE(e);
            expect_nidb_signed(e->data, pub.get(), c.key);
            EXPECT_EQ(le32(e->data.data() + 12) >> 8, 5u);
            // Fields of the firmware build are kept.
            EXPECT_EQ(slice(e->data, 32, 88), slice(ztns_header(1), 32, 88));
        }
        EXPECT_EQ(find_entry(out, 4, "FlashData")->data, find_entry(in, 4, "FlashData")->data);
        r = env.vellum({"vl", "--loader=" + ldr});
        EXPECT_EQ(r.status, 0) << r.out;

        // One byte of a header changed: verification fails.
        Bytes bad = after;
        uint32_t off = 0;
        // Finds the head's data through the same 57-byte records as in the tampering test above.
        // The offset is read from the signed file, since that is the file about to be changed.
        for (size_t i = 0; i < out.entries.size(); ++i)
            if (out.entries[i].name == "UsbHead")
                off = le32(after.data() + 102 + 57 * i + 45);
        bad[off + 20] ^= 0x80;
        fix_crc(bad);
        write_file(ldr, bad);
        r = env.vellum({"vl", "--loader=" + ldr});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(has_line(r.out, "failed to check signature on usbhead")) << r.out;
    }
}

// The digest kind is fixed in the header by whoever built the loader, so sl cannot simply pick
// another one to suit the key. It has to refuse, and the file must stay byte for byte the same.
TEST(SignLoader, NewFormatRefusesSm3HeadersForRsaAndEcKeys)
{
    for (const char* key : {"rsa", "ec"}) {
        SCOPED_TRACE(key);
        VellumEnv env(key);
        env.set("select_chip", "NEW");
        env.set("sign_algo", std::string(key) == "ec" ? "ec" : "");
        std::string ldr = env.path("new.bin");
        Bytes before = make_loader(new_loader(3));
        write_file(ldr, before);
        RunResult r = env.vellum({"sl", "--loader=" + ldr});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(has_line(r.out, std::string("an ") + key + " key cannot sign a header of sm3 digest kind"))
            << r.out;
        EXPECT_EQ(read_file(ldr), before);
    }
}

// One row per signing scheme that can be done outside vellum. The scheme is named separately from
// sign_algo because two rows use the same RSA key with different padding.
struct OfflineCase {
    const char* name;
    const char* chip;
    const char* key;
    const char* algo;
    // Scheme handed to outside_sign. It must match what the chip's header expects: OLD takes raw
    // RSA, while PSS and NEW take PSS with the same key.
    const char* how;
};

// Runs the whole offline path: extract writes two digests, outside_sign turns each file into a
// signature, and inject puts them into the loader. The good signatures are injected last, after
// each refusal has been shown to leave the loader as it was.
TEST(SignLoader, OfflineExtractSignInjectVerifies)
{
    const OfflineCase cases[] = {
        {"old format, raw RSA", "OLD", "rsa", "", "raw"},
        {"old format, PSS", "PSS", "rsa", "", "pss"},
        {"new format, PSS", "NEW", "rsa", "", "pss"},
        {"new format, EC", "NEW", "ec", "ec", "ec"},
    };
    for (const OfflineCase& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env(c.key);
        env.set("select_chip", c.chip);
        env.set("sign_algo", c.algo);
        bool is_new = std::string(c.chip) == "NEW";
        std::string ldr = env.path("ldr.bin");
        write_file(ldr, make_loader(is_new ? new_loader() : old_loader()));

        env.set("sign_state", "extract");
        RunResult r = env.vellum({"sl", "--loader=" + ldr});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "extract data into si_usb_head.bin...")) << r.out;
        std::string usb = env.out_dir() + "si_usb_head.bin", flash = env.out_dir() + "si_flash_head.bin";
        // What leaves vellum is a 32-byte digest per head, not the head itself. This holds for the
        // old format too, where the file names still say usb_head and flash_head.
        ASSERT_EQ(read_file(usb).size(), 32u);
        ASSERT_EQ(read_file(flash).size(), 32u);
        // The extracted loader is marked signed but does not verify yet.
        EXPECT_NE(env.vellum({"vl", "--loader=" + ldr}).status, 0);

        // Signatures made with a key that is not the configured one: the
        // inject run refuses them and leaves the loader as extracted.
        Bytes usb_digest = read_file(usb), flash_digest = read_file(flash);
        env.set("sign_state", "inject");
        Bytes as_extracted = read_file(ldr);
        // outside_sign replaces the digest in the file with the signature. That is why both
        // digests were saved first: the wrong-key run uses the files up.
        outside_sign(usb, c.how, key_files(std::string(c.key) + "_other"));
        outside_sign(flash, c.how, key_files(std::string(c.key) + "_other"));
        r = env.vellum({"sl", "--loader=" + ldr});
        EXPECT_EQ(r.status, 256 - 30) << r.out;
        EXPECT_TRUE(has_line(r.out, "the signed loader does not verify with the public key, "
                                    "the loader is left unchanged"))
            << r.out;
        EXPECT_EQ(read_file(ldr), as_extracted);
        // Puts the digests back before signing with the right key. Otherwise the next call would
        // sign the wrong-key signatures instead of the digests.
        write_file(usb, usb_digest);
        write_file(flash, flash_digest);

        outside_sign(usb, c.how, env.key());
        outside_sign(flash, c.how, env.key());

        // A signature file of the wrong size is refused before anything changes.
        env.set("sign_state", "inject");
        Bytes extracted = read_file(ldr);
        Bytes good_usb = read_file(usb);
        // A 2048-bit RSA signature has 256 bytes, so 255 is one short. The flash signature is good
        // at this point, which leaves the USB file as the single cause of the refusal.
        write_file(usb, Bytes(255, 1));
        r = env.vellum({"sl", "--loader=" + ldr});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(has_line(r.out, "si_usb_head.bin is an invalid signature")) << r.out;
        EXPECT_EQ(read_file(ldr), extracted);
        // A 512-byte file is the size of an RSA-4096 signature. The new header has room for one,
        // as the RSA-4096 case above shows, so this size limit is checked for the old format
        // alone.
        if (!is_new) {
            write_file(usb, Bytes(512, 1));  // the old header holds 256 bytes only
            EXPECT_NE(env.vellum({"sl", "--loader=" + ldr}).status, 0);
            EXPECT_EQ(read_file(ldr), extracted);
        }

        write_file(usb, good_usb);
        r = env.vellum({"sl", "--loader=" + ldr});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "inject signed si_flash_head.bin...")) << r.out;
        env.set("sign_state", "");
        r = env.vellum({"vl", "--loader=" + ldr});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// The signatures cover headers, and the headers hold digests of the entries. Changing an entry
// therefore leaves the signature valid, and vl has to notice the change through the digest and
// name both the entry and its header.
TEST(SignLoader, ChangedEntryContentFailsVerificationNamingTheEntry)
{
    struct Case {
        const char* chip;
        uint32_t table;
        const char* entry;
        size_t at;  // byte changed; FlashData of the old format is behind its header
        // Name of the header as vl prints it. The old format uses the entry name, such as
        // UsbDataVRL, and the new one the lower-case usbhead or flashhead.
        const char* header;
    } cases[] = {
        {"OLD", 1, "DdrUsb", 5, "UsbDataVRL"},      {"OLD", 2, "UsbBoot", 4999, "UsbDataVRL"},
        {"PSS", 4, "FlashData", 2048 + 7, "FlashData"}, {"BIG", 4, "FlashBoot", 0, "FlashData"},
        {"NEW", 1, "UsbData", 2999, "usbhead"},      {"NEW", 4, "FlashData", 0, "flashhead"},
        {"NEW", 4, "FlashBoot", 3000, "flashhead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.entry);
        VellumEnv env;
        env.set("select_chip", c.chip);
        bool is_new = std::string(c.chip) == "NEW";
        std::string ldr = env.path("ldr.bin");
        write_file(ldr, make_loader(is_new ? new_loader() : old_loader()));
        ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);
        Loader l = parse_loader(read_file(ldr));
        // Rebuilt unchanged, the container verifies: only the change below
        // makes the difference.
        write_file(ldr, make_loader(l));
        RunResult r = env.vellum({"vl", "--loader=" + ldr});
        ASSERT_EQ(r.status, 0) << r.out;
        // Matches on table and name together, then flips one bit. For PSS the offset 2048 + 7 is
        // byte 7 of the payload. at() throws if an offset lies past the entry, so a wrong row
        // cannot write out of bounds.
        for (Entry& e : l.entries)
            if (e.table == c.table && e.name == c.entry)
                e.data.at(c.at) ^= 0x10;
        write_file(ldr, make_loader(l));
        r = env.vellum({"vl", "--loader=" + ldr});
        EXPECT_EQ(r.status, 256 - 16) << r.out;
        EXPECT_TRUE(has_line(r.out, std::string("the content of ") + c.entry +
                                        " does not match its digest in " + c.header))
            << r.out;
    }
}

// Every entry of a new-format container must lie inside what its head
// signs: an entry added after signing, or one grown past its item, fails
// vl with a line naming it, though both signatures and every item digest
// still check; any 472 entry does (no head covers that table). sl refuses
// such a container before it signs or writes anything.
TEST(SignLoader, NewFormatEntryOutsideEverySignedItemIsRefused)
{
    // A row either adds an entry or names one to lengthen. A null `grown` selects the first way,
    // and the expected line is the same for vl and sl.
    struct Case {
        const char* name;
        Entry added;         // appended to its table
        const char* grown;   // or: this entry made longer than its item
        const char* line;
    } cases[] = {
        {"471 entry added", {1, "UsbExtra", pattern(700, 21)}, nullptr,
         "the entry UsbExtra of the 471 table lies outside every signed item of usbhead"},
        {"loader entry added", {4, "FlashExtra", pattern(2048, 22)}, nullptr,
         "the entry FlashExtra of the loader table lies outside every signed item of flashhead"},
        {"472 entry added", {2, "UsbBoot", pattern(100, 23)}, nullptr,
         "the entry UsbBoot of the 472 table lies outside every signed item: no head covers that table"},
        {"last entry grown past its item", {}, "FlashBoot",
         "the entry FlashBoot of the loader table lies outside every signed item of flashhead"},
        {"head grown past its header", {}, "UsbHead",
         "the entry UsbHead of the 471 table lies outside every signed item of usbhead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Used twice per case: on a signed loader for vl and on an unsigned one for sl. Both
        // commands therefore face the same change.
        auto change = [&c](Loader& l) {
            if (!c.grown) {
                l.entries.push_back(c.added);
                return;
            }
            // Adds 2048 * 4 = 8192 bytes, four whole pieces, so the growth cannot disappear in the
            // zero padding of the entry's last piece.
            for (Entry& e : l.entries)
                if (e.name == c.grown)
                    e.data.resize(e.data.size() + 2048 * 4, 0x5A);
        };
        VellumEnv env;
        env.set("select_chip", "NEW");
        std::string ldr = env.path("ldr.bin");
        write_file(ldr, make_loader(new_loader()));
        ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);
        Loader l = parse_loader(read_file(ldr));
        change(l);
        write_file(ldr, make_loader(l));
        RunResult r = env.vellum({"vl", "--loader=" + ldr});
        EXPECT_EQ(r.status, 256 - 17) << r.out;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        EXPECT_FALSE(has_line(r.out, "verifying ldr ok")) << r.out;

        // Starts again from an unsigned loader, because the point here is that sl turns it down
        // itself and does not leave it to a later vl.
        Loader plain = new_loader();
        change(plain);
        const Bytes before = make_loader(plain);
        write_file(ldr, before);
        // Extract is tried as well as plain signing, since it also writes to the loader. Both must
        // stop at the same check, before the file changes.
        for (const char* state : {"", "extract"}) {
            env.set("sign_state", state);
            r = env.vellum({"sl", "--loader=" + ldr});
            EXPECT_EQ(r.status, 256 - 31) << state << r.out;
            EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
            EXPECT_TRUE(has_line(r.out, "the loader is not signed: its heads do not cover every entry")) << r.out;
            EXPECT_EQ(read_file(ldr), before);
        }
    }
}

// The stage behind a head is read as ingot lays out the new IDBlock: the
// head at its exact length, then each entry in whole 2048-byte pieces. With
// a head of 2560 bytes, FlashBoot starts at 2560 + 4096, not on the next
// 2048-byte boundary after FlashData.
TEST(SignLoader, StageOfAHeadNotAMultipleOf2048IsReadAsIngotLaysItOut)
{
    Loader l = new_loader();
    Bytes head = ztns_header(1);
    // Makes the head 2560 bytes: 512 bytes of filler behind the first 2048. That tail belongs to
    // the stage too, so item 0 has to cover it.
    head.resize(2560, 0x33);
    const Bytes data = pattern(3000, 6), boot = pattern(6000, 7);
    Bytes stage = head;
    for (const Bytes* part : {&data, &boot}) {
        stage.insert(stage.end(), part->begin(), part->end());
        // Pads by the size of the part and not of the stage, which starts at 2560. FlashData gets
        // 2048 - 952 = 1096 zeros and ends at 2560 + 4096 = 6656, and FlashBoot gets 144 and
        // becomes 6144. The outer modulo keeps a part of exact size from gaining a whole extra
        // piece.
        stage.resize(stage.size() + (2048 - part->size() % 2048) % 2048, 0);
    }
    // Item 0: the head's tail and FlashData (sectors 4-12); item 1: FlashBoot.
    auto put = [&](size_t i, uint16_t sector, uint16_t sectors) {
        Bytes item = slice(stage, sector * 512u, sectors * 512u);
        // The digest is taken over the item filled with zeros to a multiple of 2048. Item 0 grows
        // from 4608 to 6144 bytes, while item 1 already has 6144 and stays.
        item.resize((item.size() + 2047) / 2048 * 2048, 0);
        // Item records start at byte 120 and take 56 bytes each, so item 1 is at 176. Start
        // sector, sector count and digest sit at offsets 0, 2 and 24 of the record.
        uint8_t* rec = head.data() + 120 + 56 * i;
        put_le16(rec, sector);
        put_le16(rec + 2, sectors);
        std::memcpy(rec + 24, sha256(item).data(), 32);
    };
    // Sectors have 512 bytes. Sector 4 is byte 2048 and nine sectors reach byte 6656, which is
    // sector 13, where item 1 begins. Starting at 2048 keeps the item records out of their own
    // digests.
    put(0, 4, 9);
    put(1, 13, 12);
    // Bytes 10 and 11 hold the number of items. It has to match the two records just written, or
    // FlashBoot would not count as covered.
    put_le16(head.data() + 10, 2);
    std::memcpy(stage.data(), head.data(), 2048);
    for (Entry& e : l.entries) {
        if (e.name == "FlashHead")
            e.data = head;
        if (e.name == "FlashData")
            e.data = data;
        if (e.name == "FlashBoot")
            e.data = boot;
    }
    VellumEnv env;
    env.set("select_chip", "NEW");
    std::string ldr = env.path("ldr.bin");
    write_file(ldr, make_loader(l));
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    ASSERT_EQ(r.status, 0) << r.out;
    r = env.vellum({"vl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Heads without item digests, alone in their tables: vl's verdict is on
// standard output, the line that only the signatures were checked on
// standard error.
TEST(SignLoader, HeadsWithoutItemsSayItOnStandardError)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    Loader l;
    // The heads must be alone in their tables. With an item count of 0 no other entry could lie
    // inside a signed item, and sl would refuse the loader.
    for (uint32_t table : {1u, 4u}) {
        Bytes head = ztns_header(1);
        put_le16(head.data() + 10, 0);
        l.entries.push_back({table, table == 1 ? "UsbHead" : "FlashHead", head});
    }
    std::string ldr = env.path("ldr.bin");
    write_file(ldr, make_loader(l));
    ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);
    VellumEnv::SplitResult r = env.vellum_split({"vl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "verifying ldr ok")) << r.out;
    EXPECT_EQ(r.out.find("item digests"), std::string::npos) << r.out;
    // Compares the whole stream, so an extra line on standard error fails the test as well.
    EXPECT_EQ(r.err, "usbhead holds no item digests: only its signature was checked\n"
                     "flashhead holds no item digests: only its signature was checked\n");
}

// The chip setting picks the loader format (no chip: the old one). A loader
// whose own entries say the other format is refused by sl and sf before
// anything is changed, with a line saying what to set; with no chip
// selected (a fresh install) an old-format loader still signs.
TEST(SignLoader, LoaderOfTheOtherFormatThanTheChipIsRefused)
{
    struct Case {
        const char* name;
        // Entries of support_chip are separated by "|". Both fields are empty in the rows that
        // stand for a fresh install.
        const char* support, *chip;
        bool new_format;
        const char* line;  // nullptr: it signs
    } cases[] = {
        {"new loader, no chip selected", "", "", true,
         "the loader has UsbHead/FlashHead entries (new format), but no chip is selected, which means the "
         "old format: run vellum cc --chip=NAME with its chip, listed in support_chip and new_idb of "},
        {"new loader, chip not in new_idb", "OLD|NEW", "OLD", true,
         "the loader has UsbHead/FlashHead entries (new format), but the selected chip OLD is not in "
         "new_idb: run vellum cc --chip=NAME with the chip it is made for, or add OLD to new_idb in "},
        {"old loader, chip in new_idb", "OLD|NEW", "NEW", false,
         "the loader has no UsbHead or FlashHead entry (old format), but the selected chip NEW is in "
         "new_idb: run vellum cc --chip=NAME with the chip it is made for, or take NEW out of new_idb in "},
        {"old loader, no chip selected", "", "", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env;
        env.set("support_chip", c.support);
        env.set("select_chip", c.chip);
        // The expected lines break off before the path of the settings file, which differs from
        // run to run, so it is added here.
        const std::string line = c.line ? c.line + env.path("setting.ini") : "";
        std::string ldr = env.path("ldr.bin");
        const Bytes before = make_loader(c.new_format ? new_loader() : old_loader());
        write_file(ldr, before);
        RunResult r = env.vellum({"sl", "--loader=" + ldr});
        if (!c.line) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(env.vellum({"vl", "--loader=" + ldr}).status, 0);
            continue;
        }
        EXPECT_EQ(r.status, 256 - 32) << r.out;
        EXPECT_TRUE(has_line(r.out, line)) << r.out;
        EXPECT_EQ(read_file(ldr), before);
    }
}

// An empty entry still has a digest: SM3 of the empty message. Found by
// fuzzing the signing paths.
TEST(SignLoader, EmptyEntryUnderSm3DigestsSignsAndVerifies)
{
    // Emptying the entry is not enough: the FlashHead item that covers it must carry the digest of
    // no data too, or vl would report a mismatch instead of testing the empty case.
    VellumEnv env("sm2");
    env.set("select_chip", "NEW");
    env.set("sign_algo", "sm2");
    Loader l = new_loader(3);
    for (Entry& e : l.entries) {
        if (e.name == "FlashBoot")
            e.data.clear();
        if (e.name == "FlashHead")
            put_item(e.data, 1, 12, Bytes());
    }
    std::string ldr = env.path("ldr.bin");
    write_file(ldr, make_loader(l));
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    ASSERT_EQ(r.status, 0) << r.out;
    r = env.vellum({"vl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(SignLoader, SignatureThatDoesNotVerifyIsNeverWritten)
{
    // use_mismatched_pair gives vellum a private and a public key that do not belong together.
    // Signing itself works, so the fault shows only when sl checks its result with the public key,
    // which it must do before writing.
    for (const SignerCase& c : signer_cases()) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.key);
        VellumEnv env;
        use_mismatched_pair(env, c);
        bool is_new = std::string(c.chip) == "NEW";
        std::string ldr = env.path("ldr.bin");
        Bytes before = make_loader(is_new ? new_loader(std::string(c.key) == "sm2" ? 3 : 1) : old_loader());
        write_file(ldr, before);
        RunResult r = env.vellum({"sl", "--loader=" + ldr});
        EXPECT_EQ(r.status, 256 - 30) << r.out;
        EXPECT_TRUE(has_line(r.out, "the signed loader does not verify with the public key, "
                                    "the loader is left unchanged"))
            << r.out;
        EXPECT_FALSE(has_line(r.out, "signing ldr ok")) << r.out;
        EXPECT_EQ(read_file(ldr), before);
    }
}

// An SM2 key is an elliptic curve key as well, so it comes close to fitting sign_algo=ec. sl has
// to tell the two apart and say which one it found.
TEST(SignLoader, NewFormatRefusesAnSm2KeyUnderEc)
{
    VellumEnv env("sm2");
    env.set("select_chip", "NEW");
    env.set("sign_algo", "ec");
    std::string ldr = env.path("ldr.bin");
    Bytes before = make_loader(new_loader());
    write_file(ldr, before);
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "the public key is an sm2 key, sign_algo=ec needs an ec key")) << r.out;
    EXPECT_EQ(read_file(ldr), before);
}

// A head whose entry lies over the container header would be rewritten by
// the signing itself (tag, sign flag, checksum), leaving a container that no
// longer reads back. Found by fuzzing.
TEST(SignLoader, HeadOverlappingTheContainerIsRefused)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    std::string ldr = env.path("ldr.bin");
    Bytes before = make_loader(new_loader());
    // The patch below goes into the first record by position, so the test makes sure that this
    // record really is UsbHead.
    ASSERT_EQ(parse_loader(before).entries[0].name, "UsbHead");
    // Byte 102 + 45 = 147 is the data offset of the first entry. Zero places the head at the very
    // start of the container, over its header.
    put_le32(before.data() + 102 + 45, 0);
    fix_crc(before);
    write_file(ldr, before);
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 256 - 7) << r.out;
    EXPECT_TRUE(has_line(r.out, "UsbHead entry overlaps the container header, its entry tables or FlashHead"))
        << r.out;
    EXPECT_EQ(read_file(ldr), before);
}

// Processes of one fuzz target run side by side (-fork, -jobs). Each must
// keep its own key pair and settings: when a process started later replaced
// them, a head filled and signed by the first failed to verify ("the filled
// head must verify"), though nothing in vellum was wrong.
TEST(FuzzEnvironment, ProcessesStartedLaterLeaveTheKeysOfOthersAlone)
{
    // `ready` tells the parent that the first process has filled its head, and `go` tells that
    // process to verify it. Together they force the second process to run entirely between the two
    // steps.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // Output still buffered at fork would be copied into the child and could come out twice.
    std::fflush(nullptr);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        vfuzz::init();
        vfuzz::write_reader_settings(0);
        Bytes head = ztns_header(1);
        char filled = create_loader_nidb(head.data(), head.size(), true) ? 1 : 0;
        char byte = 0;
        // The order of this chain matters. The result byte is sent first, even after a failed
        // fill, so the parent is not left waiting, and the read blocks until the second process is
        // done. Verification comes last, when another process has had its chance to disturb the
        // keys.
        bool ok = write(ready[1], &filled, 1) == 1 && read(go[0], &byte, 1) == 1 && filled &&
                  verify_nidb(head.data());
        remove_dir(vfuzz::dir(), true);
        // _exit leaves without running the exit handlers or the rest of the test program inherited
        // from the parent.
        _exit(ok ? 0 : 1);
    }
    char filled = 0;
    ASSERT_EQ(read(ready[0], &filled, 1), 1);
    EXPECT_EQ(filled, 1);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        vfuzz::init();
        vfuzz::write_reader_settings(0);
        remove_dir(vfuzz::dir(), true);
        _exit(0);
    }
    int status = -1;
    // The second process must have ended before the first is released. Otherwise verification
    // could run before the other one has written its keys, and the test would pass without showing
    // anything.
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

// Inject on a loader that was never extracted has no signature files to read. It must fail with
// its own status, -11, and not go on to sign.
TEST(SignLoader, InjectNeedsAnExtractedLoader)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    env.set("sign_state", "inject");
    std::string ldr = env.path("ldr.bin");
    write_file(ldr, make_loader(new_loader()));
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 256 - 11);
    EXPECT_TRUE(has_line(r.out, "failed to inject,no sign data ")) << r.out;
}

// otp saves the key area of the signed header, or its 32-byte digest with --hash. Each case first
// runs it on the unsigned loader, which has to be refused.
TEST(SignLoader, OtpRawAndHashedForBothFormats)
{
    struct Case {
        const char* chip;
        bool hash;
        // Expected size of the output file: 768 bytes raw for the old header, 560 for the new one,
        // and 32 when hashed.
        size_t size;
        const char* line;
    } cases[] = {
        {"OLD", false, 768, "extract otp from old secure header"},
        {"OLD", true, 32, "using sha256 on otp"},
        {"BIG", true, 32, "using sha256big on otp"},
        {"NEW", false, 560, "extract otp from new secure header"},
        {"NEW", true, 32, "using sha256 on otp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + (c.hash ? " hash" : " raw"));
        VellumEnv env;
        env.set("select_chip", c.chip);
        bool is_new = std::string(c.chip) == "NEW";
        std::string ldr = env.path("ldr.bin");
        write_file(ldr, make_loader(is_new ? new_loader() : old_loader()));
        RunResult r = env.vellum({"otp", "--loader=" + ldr});
        EXPECT_EQ(r.status, 256 - 6);
        EXPECT_TRUE(has_line(r.out, "loader is not signed")) << r.out;
        ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);

        std::vector<std::string> args = {"otp", "--loader=" + ldr};
        if (c.hash)
            args.push_back("--hash");
        r = env.vellum(args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        std::string otp = env.path("extract_otp_data.bin");
        EXPECT_TRUE(has_line(r.out, "extract ok,saving at " + otp)) << r.out;
        Bytes got = read_file(otp);
        ASSERT_EQ(got.size(), c.size);
        Loader l = parse_loader(read_file(ldr));
        Bytes hdr = find_entry(l, 4, is_new ? "FlashHead" : "FlashData")->data;
        // The area is bytes 32 to 799 of the old header, which lies at the front of FlashData, and
        // bytes 512 to 1071 of FlashHead in the new format.
        Bytes key = slice(hdr, is_new ? 512 : 32, is_new ? 560 : 768);
        // The chip picks the digest as well: BIG uses the sha256big form, the others plain
        // SHA-256. The expected value is built from the loader on disk, so it does not depend on
        // what otp printed.
        Bytes want = !c.hash ? key : std::string(c.chip) == "BIG" ? sha256big(key.data(), key.size()) : sha256(key);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace signtest
