// sb / vb / mcr through the vellum binary, checked with OpenSSL directly.
#include "vellum/sign_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

// Old IDBlock: four header sectors, data and code parts. With scrambled_parts
// (uiRc4Flag 0) the parts are stored scrambled sector by sector; with
// scrambled_sec0 sector 0 is stored scrambled.
struct OldIdb {
    Bytes file;
    // Both parts are kept in plain form even when file stores them scrambled, so a test can undo
    // the scrambling of what it reads back and compare with these.
    Bytes data, code;
};

// The result is 2048 header bytes followed by the parts: 8 data and 20 code sectors give 2048 +
// 4096 + 10240 = 16384 bytes, with 8 at offset 506 and the total of 28 at 508. The tests derive
// their byte offsets from this layout, so a change here moves those too.
OldIdb old_idb(uint16_t data_sec, uint16_t code_sec, bool scrambled_parts, bool scrambled_sec0)
{
    OldIdb idb;
    idb.data = pattern(512u * data_sec, 11);
    idb.code = pattern(512u * code_sec, 12);
    Bytes sec0(512, 0);
    put_le32(sec0.data(), 0x0FF0AA55);
    put_le32(sec0.data() + 8, scrambled_parts ? 0 : 1);
    put_le16(sec0.data() + 12, 4);
    put_le16(sec0.data() + 506, data_sec);
    put_le16(sec0.data() + 508, static_cast<uint16_t>(data_sec + code_sec));
    // Sector 0 is scrambled last, after its fields are in place. The tests read it back with the
    // same rc4() call, which undoes itself because the key stream starts anew on each call and is
    // only XORed in.
    if (scrambled_sec0)
        rc4(sec0.data(), 512);
    idb.file = sec0;
    Bytes rest = pattern(1536, 13);
    idb.file.insert(idb.file.end(), rest.begin(), rest.end());
    Bytes parts = idb.data;
    parts.insert(parts.end(), idb.code.begin(), idb.code.end());
    // The cipher restarts at every 512-byte sector. One call over the whole buffer would give a
    // different stream from the second sector on, and the sector-wise descrambling in the tests
    // would not restore the parts.
    if (scrambled_parts)
        for (size_t i = 0; i < parts.size(); i += 512)
            rc4(parts.data() + i, 512);
    idb.file.insert(idb.file.end(), parts.begin(), parts.end());
    return idb;
}

// A new-format IDBlock whose header covers the one item behind it.
Bytes new_idb(uint32_t digest_kind = 1)
{
    Bytes idb = ztns_header(digest_kind);
    Bytes item = pattern(4096, 21);
    // Sector 4 is byte 4 * 512 = 2048, directly behind the 2048-byte header, so the item has to be
    // appended with no gap for its entry to point at it.
    put_item(idb, 0, 4, item);
    idb.insert(idb.end(), item.begin(), item.end());
    return idb;
}

TEST(SignIdb, OldFormatInsertsASignedHeaderAndGrowsTheSizes)
{
    struct Case {
        const char* name;
        bool scrambled_parts, scrambled_sec0;
        const char* chip;
    } cases[] = {
        {"plain, raw RSA", false, false, "OLD"},
        {"scrambled parts and sector 0, PSS", true, true, "PSS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env;
        env.set("select_chip", c.chip);
        OldIdb in = old_idb(8, 20, c.scrambled_parts, c.scrambled_sec0);
        std::string path = env.path("idb.bin");
        write_file(path, in.file);
        RunResult r = env.vellum({"vb", "--idb=" + path});
        // An exit status holds 8 bits, so a return of -5 arrives here as 251. The expected codes
        // in these tests are written as 256 - n for that reason.
        EXPECT_EQ(r.status, 256 - 5);
        EXPECT_TRUE(has_line(r.out, "idb is not signed")) << r.out;

        r = env.vellum({"sb", "--idb=" + path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "signing idb ok")) << r.out;
        Bytes out = read_file(path);
        ASSERT_EQ(out.size(), in.file.size() + 2048);
        Bytes sec0 = slice(out, 0, 512);
        if (c.scrambled_sec0)
            rc4(sec0.data(), 512);
        // The inserted header counts as four more data sectors: 8 becomes 12, and the total of 28
        // becomes 32. The code count, their difference, stays 20.
        EXPECT_EQ(le16(sec0.data() + 506), 12);
        EXPECT_EQ(le16(sec0.data() + 508), 32);
        EXPECT_EQ(slice(out, 512, 1536), slice(in.file, 512, 1536));
        Bytes body = slice(out, 2048, out.size() - 2048);
        // The inserted header lies in the scrambled area like the parts behind it, so the
        // descrambling covers the whole body and not just the old data and code.
        if (c.scrambled_parts)
            for (size_t i = 0; i < body.size(); i += 512)
                rc4(body.data() + i, 512);
        Pkey pub = env.pub();
        expect_rsak_signed(slice(body, 0, 2048), pub.get(), in.data, &in.code);
        EXPECT_EQ(slice(body, 2048, in.data.size()), in.data);
        EXPECT_EQ(slice(body, 2048 + in.data.size(), in.code.size()), in.code);
        EXPECT_EQ(env.vellum({"vb", "--idb=" + path}).status, 0);

        // Signing again keeps the sizes and the length.
        ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
        EXPECT_EQ(read_file(path).size(), out.size());
        EXPECT_EQ(env.vellum({"vb", "--idb=" + path}).status, 0);

        Bytes bad = read_file(path);
        bad[2048 + 24] ^= 1;  // header nonce
        write_file(path, bad);
        r = env.vellum({"vb", "--idb=" + path});
        EXPECT_EQ(r.status, 256 - 6);
        EXPECT_TRUE(has_line(r.out, "failed to check signature")) << r.out;
    }
}

TEST(SignIdb, MalformedIdblocksAreRefused)
{
    VellumEnv env;
    OldIdb good = old_idb(8, 20, false, false);
    Bytes longer = good.file;
    longer.push_back(0);
    Bytes bad_sizes = good.file;
    put_le16(bad_sizes.data() + 506, 40);  // data larger than data + code
    expect_refusals(env, {"sb", "--idb=", "idb.bin", "vb"}, {
        {"one byte too long", longer, 256 - 5, "failed to check idblock size"},
        {"data sectors above the total", bad_sizes, 256 - 5, "failed to check idblock size"},
        {"no tag", Bytes(4096, 0), 256 - 4, "invalid idblock tag"},
        {"shorter than a sector", Bytes(100, 0), 256 - 4, "invalid idblock tag"},
    });
}

// A data part too short to hold the header at its start has no data item
// behind it, whatever the header's signature: the data part fails.
TEST(SignIdb, SignedHeaderOutsideAShortDataPartFailsTheDataPart)
{
    VellumEnv env;
    env.set("select_chip", "OLD");
    std::string path = env.path("idb.bin");
    write_file(path, old_idb(4, 8, false, false).file);
    ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
    Bytes idb = read_file(path);
    ASSERT_EQ(le16(idb.data() + 506), 8);
    put_le16(idb.data() + 506, 2);  // the total (usBootCodeSize) still matches the file
    write_file(path, idb);
    RunResult r = env.vellum({"vb", "--idb=" + path});
    EXPECT_EQ(r.status, 256 - 7) << r.out;
    EXPECT_TRUE(has_line(r.out, "the content of the data part does not match its digest in the idb header")) << r.out;
}

TEST(SignIdb, NewFormatSignsInPlaceAndOffline)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    Bytes in = new_idb();
    Bytes item = slice(in, 2048, 4096);
    std::string path = env.path("nidb.bin");
    write_file(path, in);
    ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
    Bytes out = read_file(path);
    ASSERT_EQ(out.size(), in.size());
    Pkey pub = env.pub();
    expect_nidb_signed(slice(out, 0, 2048), pub.get(), "rsa");
    EXPECT_EQ(slice(out, 2048, item.size()), item);
    EXPECT_EQ(env.vellum({"vb", "--idb=" + path}).status, 0);
    out[100] ^= 1;
    write_file(path, out);
    EXPECT_EQ(env.vellum({"vb", "--idb=" + path}).status, 256 - 4);

    // Offline: inject on a header that never went through extract is refused.
    write_file(path, in);
    env.set("sign_state", "inject");
    RunResult r = env.vellum({"sb", "--idb=" + path});
    EXPECT_EQ(r.status, 256 - 8);
    EXPECT_TRUE(has_line(r.out, "failed to inject,no sign data ")) << r.out;
    env.set("sign_state", "extract");
    ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
    // extract changes the idb itself and not only the output directory: the tag in the file is now
    // ZTSS, and inject works on that changed header.
    EXPECT_EQ(slice(read_file(path), 0, 4), (Bytes{'Z', 'T', 'S', 'S'}));
    std::string x = env.out_dir() + "si_idb_head.bin";
    // outside_sign() replaces the contents of the file with the signature, and inject then reads
    // it from the same path. The scheme has to match the settings: pss for the NEW chip here, raw
    // for the default settings in the next test.
    outside_sign(x, "pss", env.key());
    env.set("sign_state", "inject");
    r = env.vellum({"sb", "--idb=" + path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(env.vellum({"vb", "--idb=" + path}).status, 0);
}

TEST(SignIdb, OldFormatOffline)
{
    VellumEnv env;
    OldIdb in = old_idb(4, 8, true, false);
    std::string path = env.path("idb.bin");
    write_file(path, in.file);
    env.set("sign_state", "inject");
    EXPECT_EQ(env.vellum({"sb", "--idb=" + path}).status, 256 - 9);  // not extracted yet
    env.set("sign_state", "extract");
    ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
    EXPECT_NE(env.vellum({"vb", "--idb=" + path}).status, 0);
    std::string x = env.out_dir() + "si_idb_head.bin";
    outside_sign(x, "raw", env.key());
    env.set("sign_state", "inject");
    Bytes extracted = read_file(path);
    Bytes sig = read_file(x);
    // A zero-filled file is refused with -13 and must leave the idb as extract left it. The true
    // signature was saved in sig first, so that it can be put back for the final inject.
    write_file(x, Bytes(512, 0));
    EXPECT_EQ(env.vellum({"sb", "--idb=" + path}).status, 256 - 13);
    EXPECT_EQ(read_file(path), extracted);
    write_file(x, sig);
    ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
    env.set("sign_state", "");
    EXPECT_EQ(env.vellum({"vb", "--idb=" + path}).status, 0);
}

// The change is made after signing, so the header and its signature stay valid and only a digest
// over the content can catch it. vb must report -7 and name the part.
TEST(SignIdb, ChangedContentFailsVerificationNamingThePart)
{
    struct Case {
        const char* name;
        const char* chip;
        bool scrambled_parts;
        // The old layouts have 2048 header bytes and the inserted 2048, so data starts at 4096.
        // With four data sectors, code starts at 4096 + 2048 = 6144, and the second case hits byte
        // 6147. The new block has no insertion: 2048 + 4095 is the last byte of its 4096-byte
        // item.
        size_t at;  // byte of the signed file changed
        const char* line;
    } cases[] = {
        {"old data part", "OLD", false, 4096 + 100, "the content of the data part does not match its digest in the idb header"},
        {"old code part, scrambled", "PSS", true, 4096 + 4 * 512 + 3, "the content of the code part does not match its digest in the idb header"},
        {"new item", "NEW", false, 2048 + 4095, "the content of item 0 does not match its digest in the idb header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VellumEnv env;
        env.set("select_chip", c.chip);
        std::string path = env.path("idb.bin");
        bool is_new = std::string(c.chip) == "NEW";
        write_file(path, is_new ? new_idb() : old_idb(4, 8, c.scrambled_parts, false).file);
        ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
        ASSERT_EQ(env.vellum({"vb", "--idb=" + path}).status, 0);
        Bytes idb = read_file(path);
        idb.at(c.at) ^= 0x04;  // a scrambled sector changes in the same bit
        write_file(path, idb);
        RunResult r = env.vellum({"vb", "--idb=" + path});
        EXPECT_EQ(r.status, 256 - 7) << r.out;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
    }
}

// The zero padding of the last 2048-byte piece of an item need not be in the
// file; an item reaching further than that lies outside. Found by fuzzing
// the signing paths.
TEST(SignIdb, NewFormatItemPaddingNeedNotBeStored)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    std::string path = env.path("idb.bin");
    Bytes idb = ztns_header(1), item = pattern(3000, 31);
    put_item(idb, 0, 4, item);
    idb.insert(idb.end(), item.begin(), item.end());
    write_file(path, idb);
    RunResult r = env.vellum({"sb", "--idb=" + path});
    ASSERT_EQ(r.status, 0) << r.out;
    r = env.vellum({"vb", "--idb=" + path});
    EXPECT_EQ(r.status, 0) << r.out;

    // This header describes 8192 bytes, four pieces, but only 3000 follow. The 5192 missing bytes
    // go beyond the padding of one piece, so sb has to refuse the block.
    Bytes longer = ztns_header(1);
    put_item(longer, 0, 4, pattern(8192, 31));
    longer.insert(longer.end(), item.begin(), item.end());
    write_file(path, longer);
    r = env.vellum({"sb", "--idb=" + path});
    EXPECT_EQ(r.status, 256 - 28) << r.out;
    EXPECT_TRUE(has_line(r.out, "item 0 of the idb header lies outside the idb")) << r.out;
    EXPECT_EQ(read_file(path), longer);
}

// sb checks its own result before it replaces the file. With a private key that does not belong to
// the public key, a signature can be made but does not verify, so the run ends with -28 and the
// old bytes remain.
TEST(SignIdb, SignatureThatDoesNotVerifyIsNeverWritten)
{
    for (const SignerCase& c : signer_cases()) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.key);
        VellumEnv env;
        use_mismatched_pair(env, c);
        std::string path = env.path("idb.bin");
        Bytes before = std::string(c.chip) == "NEW" ? new_idb() : old_idb(4, 8, true, true).file;
        write_file(path, before);
        RunResult r = env.vellum({"sb", "--idb=" + path});
        EXPECT_EQ(r.status, 256 - 28) << r.out;
        EXPECT_TRUE(has_line(r.out, "the signed idb does not verify with the public key, the idb is left unchanged"))
            << r.out;
        EXPECT_EQ(read_file(path), before);
    }
}

// Raw RSA verification computes s^e mod n, and s + n gives the same result as s. Without the check
// s < n, one header would have two accepted signatures; vb must take s and refuse s + n.
TEST(SignIdb, RawSignaturePlusModulusIsRefused)
{
    VellumEnv env;  // raw RSA, standard digest
    std::string path = env.path("idb.bin");
    write_file(path, old_idb(4, 8, false, false).file);
    ASSERT_EQ(env.vellum({"sb", "--idb=" + path}).status, 0);
    Bytes idb = read_file(path);
    Pkey priv = load_priv(env.key().priv), pub = env.pub();
    // A nonce whose signature s leaves room for s + n in the 256-byte field.
    Bytes hdr = slice(idb, 2048, 2048), forged;
    // s + n fits in 256 bytes only when s < 2^2048 - n, and s changes with the digest. The loop
    // tries nonces until plus_modulus() returns something; if n were three quarters of 2^2048,
    // about one signature in three would do.
    for (uint32_t t = 0; t < 4000 && forged.empty(); ++t) {
        // The nonce at 24 lies within the 872 signed bytes, so each value of t gives another
        // digest and another signature.
        put_le32(hdr.data() + 24, t);
        Bytes sig = raw_rsa_private(priv.get(), reversed(sha256(hdr.data(), 872)));
        Bytes stored = reversed(sig);
        std::copy(stored.begin(), stored.end(), hdr.begin() + 872);
        forged = plus_modulus(pub.get(), sig);
    }
    ASSERT_FALSE(forged.empty());
    std::copy(hdr.begin(), hdr.end(), idb.begin() + 2048);
    write_file(path, idb);
    RunResult r = env.vellum({"vb", "--idb=" + path});
    ASSERT_EQ(r.status, 0) << r.out;  // s itself verifies
    // Only the 256 signature bytes differ from the block just accepted, so the refusal can come
    // from nothing but the range of the value.
    Bytes stored = reversed(forged);
    std::copy(stored.begin(), stored.end(), idb.begin() + 2048 + 872);
    write_file(path, idb);
    r = env.vellum({"vb", "--idb=" + path});
    EXPECT_EQ(r.status, 256 - 6) << r.out;
    EXPECT_TRUE(has_line(r.out, "failed to check signature")) << r.out;
}

TEST(SignIdb, EcKindHeaderWithAnSm2KeyIsRefused)
{
    VellumEnv env("sm2");
    env.set("select_chip", "NEW");
    env.set("sign_algo", "ec");
    std::string path = env.path("idb.bin");
    Bytes before = new_idb();
    write_file(path, before);
    RunResult r = env.vellum({"sb", "--idb=" + path});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "the public key is an sm2 key, sign_algo=ec needs an ec key")) << r.out;
    EXPECT_EQ(read_file(path), before);

    // The header such a signer wrote: EC kind, the SM2 point, the digest
    // signed with the SM2 key as if it were an EC key.
    Bytes idb = before;
    std::memcpy(idb.data(), "ZTSS", 4);
    put_le32(idb.data() + 12, 0x41);
    Pkey pub = env.pub(), priv = load_priv(env.key().priv);
    Bytes x = bn_param(pub.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32), y = bn_param(pub.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    // X goes to 512 and Y to 544, inside the 1536 bytes hashed below. The kind and the point
    // therefore have to be in place before the digest is taken.
    std::copy(x.begin(), x.end(), idb.begin() + 512);
    std::copy(y.begin(), y.end(), idb.begin() + 544);
    Bytes sig = sm2_key_signs_digest(priv.get(), sha256(idb.data(), 1536));
    std::copy(sig.begin(), sig.end(), idb.begin() + 1536);
    write_file(path, idb);
    r = env.vellum({"vb", "--idb=" + path});
    EXPECT_EQ(r.status, 256 - 4) << r.out;
    EXPECT_TRUE(has_line(r.out, "the public key does not fit the key kind of the secure header")) << r.out;
}

// The signer's key signs the first 1536 bytes of a 2048-byte certificate that holds a public key.
// The kind at offset 12 describes the certified key and not the signer: the same rsa signer gives
// 0x21 for rsa4096 and 0x11 for rsa.
TEST(SignIdb, CertificateBindsASecondKey)
{
    struct Case {
        const char* signer;
        const char* certified;
        const char* algo;
        uint32_t kind;
    } cases[] = {
        {"rsa", "rsa4096", "", 0x21},
        {"rsa", "rsa", "", 0x11},
        {"ec", "ec", "ec", 0x41},
        {"sm2", "sm2", "sm2", 0x33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signer) + " certifies " + c.certified);
        VellumEnv env(c.signer);
        env.set("sign_algo", c.algo);
        std::string out = env.path("cert.bin");
        RunResult r = env.vellum({"mcr", "--key=" + env.key().priv, "--pubkey=" + key_files(c.certified).pub, out});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "creating secure cert ok,saving at(" + out + ")")) << r.out;
        Bytes cert = read_file(out);
        ASSERT_EQ(cert.size(), 2048u);
        EXPECT_EQ(std::string(cert.begin(), cert.begin() + 4), "ZTPK");
        EXPECT_EQ(le32(cert.data() + 12), c.kind);
        Pkey certified = load_pub(key_files(c.certified).pub);
        Pkey signer = env.pub();
        if (std::string(c.signer) == "rsa") {
            size_t n = c.kind == 0x21 ? 512 : 256;
            EXPECT_EQ(slice(cert, 64, n), reversed(bn_param(certified.get(), OSSL_PKEY_PARAM_RSA_N, n)));
            EXPECT_TRUE(pss_ok(signer.get(), reversed(slice(cert, 1536, 256)), sha256(cert.data(), 1536)));
        } else if (std::string(c.signer) == "ec") {
            EXPECT_EQ(slice(cert, 96, 32), bn_param(certified.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
            EXPECT_TRUE(ecdsa_ok(signer.get(), slice(cert, 1536, 64), sha256(cert.data(), 1536)));
        } else {
            // sm2_ok() takes the message and not a digest, because SM2 hashes an identity value
            // and the public key in front of the message.
            EXPECT_TRUE(sm2_ok(signer.get(), slice(cert, 1536, 64), cert.data(), 1536));
        }
    }
}

// Covers both ways a signature can enter a certificate: made by mcr itself, or injected from a
// file. Either way a signature that fails verification ends with -15; the first leaves no
// certificate behind, the second an unchanged one.
TEST(SignIdb, CertificateThatDoesNotVerifyIsNeverWritten)
{
    for (const SignerCase& c : signer_cases()) {
        if (std::string(c.chip) != "NEW")
            continue;
        SCOPED_TRACE(c.key);
        VellumEnv env;
        use_mismatched_pair(env, c);
        std::string out = env.path("cert.bin");
        RunResult r = env.vellum({"mcr", "--key=" + env.key().priv, "--pubkey=" + key_files(c.key).pub, out});
        EXPECT_EQ(r.status, 256 - 15) << r.out;
        EXPECT_TRUE(has_line(r.out, "the secure cert does not verify with the public key, nothing is written"))
            << r.out;
        EXPECT_FALSE(testutil::fs::exists(out));
    }
    // Offline: a signature made with another key is not injected.
    VellumEnv env("ec");
    env.set("sign_algo", "ec");
    env.set("sign_state", "extract");
    ASSERT_EQ(env.vellum({"mcr", "--pubkey=" + key_files("ec").pub}).status, 0);
    std::string hash = env.out_dir() + "secure_cert_hash.bin";
    Bytes unsigned_cert = read_file(env.out_dir() + "secure_cert.bin");
    outside_sign(hash, "ec", key_files("ec_other"));
    env.set("sign_state", "inject");
    // inject works on the certificate saved by extract and does not need a real file behind
    // --pubkey. The next test succeeds with the same argument, so -15 here comes from the
    // signature of the other key.
    RunResult r = env.vellum({"mcr", "--pubkey=x"});
    EXPECT_EQ(r.status, 256 - 15) << r.out;
    EXPECT_EQ(read_file(env.out_dir() + "secure_cert.bin"), unsigned_cert);
}

// mcr --key names the signer: an offline signature of that signer is
// checked with its public key, not with the selected one, and a signature of
// anyone else is still refused.
TEST(SignIdb, CertificateInjectChecksWithTheNamedSigner)
{
    VellumEnv env("ec");
    env.set("sign_algo", "ec");
    env.set("sign_state", "extract");
    ASSERT_EQ(env.vellum({"mcr", "--pubkey=" + key_files("ec").pub}).status, 0);
    const std::string hash = env.out_dir() + "secure_cert_hash.bin";
    const Bytes digest = read_file(hash);
    const Bytes unsigned_cert = read_file(env.out_dir() + "secure_cert.bin");
    env.set("sign_state", "inject");
    const KeyFiles& signer = key_files("ec_other");
    const struct {
        const char* how;
        std::string key;  // --key
        int status;
    } cases[] = {
        {"selected key's signature, other signer named", signer.priv, 256 - 15},
        {"named signer's signature", signer.priv, 0},
        {"named signer's signature, signer given by its public key", signer.pub, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        write_file(hash, digest);
        outside_sign(hash, "ec", c.status == 0 ? signer : env.key());
        write_file(env.out_dir() + "secure_cert.bin", unsigned_cert);
        RunResult r = env.vellum({"mcr", "--key=" + c.key, "--pubkey=x"});
        EXPECT_EQ(r.status, c.status) << r.out;
        Bytes cert = read_file(env.out_dir() + "secure_cert.bin");
        if (c.status != 0) {
            EXPECT_EQ(cert, unsigned_cert);
            continue;
        }
        Pkey pub = load_pub(signer.pub);
        EXPECT_TRUE(ecdsa_ok(pub.get(), slice(cert, 1536, 64), sha256(cert.data(), 1536)));
    }
}

// A signing key of the other curve than sign_algo names is refused in every
// mode that signs: an ECDSA call with an SM2 key would store an SM2-style
// value under the EC kind, and the reverse an ECDSA value under SM2.
TEST(SignIdb, CertificateSignerOfTheOtherCurveIsRefused)
{
    const struct {
        const char* algo;
        const char* signer;
        const char* certified;
        const char* line;
    } cases[] = {
        {"ec", "sm2", "ec", "the private key is an SM2 key,ec signing needs an EC key"},
        {"sm2", "ec", "sm2", "the private key is an EC key,sm2 signing needs an SM2 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        VellumEnv env(c.certified);
        env.set("sign_algo", c.algo);
        const std::string out = env.path("cert.bin");
        RunResult r = env.vellum({"mcr", "--key=" + key_files(c.signer).priv,
                                  "--pubkey=" + key_files(c.certified).pub, out});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
        EXPECT_FALSE(testutil::fs::exists(out));
    }
}

TEST(SignIdb, CertificateOfflineAndCarriedByTheHeader)
{
    VellumEnv env("ec");
    env.set("sign_algo", "ec");
    env.set("sign_state", "extract");
    RunResult r = env.vellum({"mcr", "--pubkey=" + key_files("ec").pub});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string hash = env.out_dir() + "secure_cert_hash.bin";
    ASSERT_EQ(read_file(hash).size(), 32u);
    outside_sign(hash, "ec", env.key());
    env.set("sign_state", "inject");
    r = env.vellum({"mcr", "--pubkey=x"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "inject signed data into secure_cert.bin...")) << r.out;
    Bytes cert = read_file(env.out_dir() + "secure_cert.bin");
    Pkey pub = env.pub();
    EXPECT_TRUE(ecdsa_ok(pub.get(), slice(cert, 1536, 64), sha256(cert.data(), 1536)));

    // A new-format IDBlock whose item starts at sector 8 carries the
    // certificate behind its header.
    env.set("sign_state", "");
    env.set("select_chip", "NEW");
    env.set("sign_cert", env.out_dir() + "secure_cert.bin");
    Bytes idb = ztns_header(1, 8);
    put_item(idb, 0, 8, Bytes(2048, 0x5A));
    // The item entry starts at sector 8, byte 4096. The fill value equals the bytes given to
    // put_item(), so the 2048 bytes from there on are the content that the header describes.
    idb.resize(4096 + 2048, 0x5A);
    std::string path = env.path("nidb.bin");
    write_file(path, idb);
    r = env.vellum({"sb", "--idb=" + path});
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes out = read_file(path);
    EXPECT_EQ(slice(out, 2048, 2048), cert);
    expect_nidb_signed(slice(out, 0, 2048), pub.get(), "ec");

    // Item at sector 4: no room for the certificate.
    idb = ztns_header(1, 4);
    // An item at sector 4 starts at byte 2048, where the certificate would go, so sb must refuse
    // rather than overwrite it.
    idb.resize(4096, 0);
    write_file(path, idb);
    r = env.vellum({"sb", "--idb=" + path});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "there is not space to save cert in the secure header ")) << r.out;
    EXPECT_EQ(read_file(path), idb);
}

}  // namespace
}  // namespace signtest
