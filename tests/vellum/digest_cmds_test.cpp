// sha, sm3, aes, sm4, sh and vh against the openssl command line.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "vellum/vellum_env.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coretest::CVellumDir;
using testutil::read_file;
using testutil::sh;
using testutil::write_file;

using testfix::pattern;

std::string hex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b)
        s += d[c >> 4], s += d[c & 15];
    return s;
}

// The digest the openssl command line gives for a file.
Bytes openssl_digest(const std::string& alg, const std::string& file)
{
    auto r = sh("openssl dgst -" + alg + " -binary " + file + " > " + file + ".ref");
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(file + ".ref");
}

TEST(DigestCmds, ShaAndSm3)
{
    CVellumDir d;
    coretest::fs::create_directory(d.path("a.d"));
    write_file(d.path("fw.img"), pattern(600 * 1024 + 3, 1));  // crosses the 256 KiB pieces
    write_file(d.path("a.d/file"), pattern(10, 2));
    write_file(d.path("abc"), std::string("abc"));
    write_file(d.path("empty"), std::string());
    const struct {
        std::vector<std::string> args;
        const char* alg;
        const char* input;   // file whose digest is expected
        const char* output;  // file vellum writes, relative to its directory
        const char* start;
    } cases[] = {
        {{"sha", "--str=abc"}, "sha256", "abc", "message.sha", "start to generate sha256..."},
        {{"sha", "--bits=160", "--str=abc"}, "sha1", "abc", "message.sha", "start to generate sha..."},
        {{"sha", "--bin=fw.img"}, "sha256", "fw.img", "fw.sha", "start to generate sha256..."},
        {{"sha", "--bits=160", "--bin=fw.img"}, "sha1", "fw.img", "fw.sha", "start to generate sha..."},
        // the file wins over the string
        {{"sha", "--bin=fw.img", "--str=abc", "o.sha"}, "sha256", "fw.img", "o.sha",
         "start to generate sha256..."},
        // a dot in a directory name cuts the base name there
        {{"sha", "--bin=a.d/file"}, "sha256", "a.d/file", "a.sha", "start to generate sha256..."},
        {{"sha", "--bin=empty"}, "sha256", "empty", "empty.sha", "start to generate sha256..."},
        {{"sm3", "--str=abc"}, "sm3", "abc", "message.sm3", "start to generate sm3..."},
        {{"sm3", "--bin=fw.img"}, "sm3", "fw.img", "fw.sm3", "start to generate sm3..."},
        {{"sm3", "--bin=fw.img", "x.bin"}, "sm3", "fw.img", "x.bin", "start to generate sm3..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        coretest::fs::remove(d.path(c.output));
        auto r = d.run(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        std::string out_name = c.args.back().find("--") == 0 ? d.path(c.output) : c.output;
        EXPECT_NE(r.out.find(std::string(c.start) + "\ngenerate ok,file=" + out_name + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(d.path(c.output)), openssl_digest(c.alg, d.path(c.input)));
    }
    // The SM3 test vector of "abc".
    EXPECT_EQ(hex(read_file(d.path("message.sm3"))),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

TEST(DigestCmds, DigestFailures)
{
    CVellumDir d;
    write_file(d.path("in.bin"), pattern(100, 3));
    const Bytes original = read_file(d.path("in.bin"));
    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
    } cases[] = {
        {{"sha", "--bin=missing"}, "failed to open << missing,err=2\n", 254},
        {{"sha", "--bin=in.bin", "/no/such/dir/o"}, "failed to create << /no/such/dir/o,err=2\n", 253},
        {{"sha", "--str=abc", "/no/such/dir/o"}, "failed to create << /no/such/dir/o,err=2\n", 255},
        {{"sm3", "--bin=missing"}, "failed to open << missing,err=2\n", 253},
        {{"sm3", "--bin=in.bin", "/no/such/dir/o"}, "failed to create << /no/such/dir/o,err=2\n", 252},
        {{"sm3", "--str=abc", "/no/such/dir/o"}, "failed to create << /no/such/dir/o,err=2\n", 251},
        // writing the digest over its own input would destroy the input first
        {{"sha", "--bin=in.bin", "in.bin"}, "failed to create << in.bin,err=the output is an input file\n", 253},
        {{"sm3", "--bin=in.bin", "./in.bin"},
         "failed to create << ./in.bin,err=the output is an input file\n", 252},
        // a directory opens but cannot be read
        {{"sha", "--bin=.", "o.sha"}, "failed to read << .,err=21\n", 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        auto r = d.run(c.args);
        coretest::expect_ending(r, c.tail, c.status);
        EXPECT_EQ(r.out.find("generate ok"), std::string::npos);
    }
    EXPECT_EQ(read_file(d.path("in.bin")), original);
}

// A buffered digest write fails only when the file is closed on a full disk;
// the line must carry that error (it used to show an older errno).
TEST(DigestCmds, FullDiskNamesTheWriteError)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a full disk needs a small tmpfs, which only root can mount";
    CVellumDir d;
    write_file(d.path("in.bin"), pattern(100, 3));
    const std::string full = d.path("full");
    mkdir(full.c_str(), 0755);
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (errno " << errno << ")";
    {
        FILE* f = std::fopen((full + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        while (std::fputc(0, f) != EOF) {
        }
        std::fclose(f);
    }
    for (const char* cmd : {"sha", "sm3"}) {
        SCOPED_TRACE(cmd);
        auto r = d.run({cmd, "--bin=in.bin", full + "/o"});
        EXPECT_NE(r.out.find("failed to write << " + full + "/o,err=28\n"), std::string::npos) << r.out;
        EXPECT_NE(r.status, 0);
    }
    umount2(full.c_str(), MNT_DETACH);
}

// The counter-mode commands against openssl enc over the zero-padded input.
TEST(DigestCmds, CounterModeCiphers)
{
    CVellumDir d;
    write_file(d.path("key10"), pattern(10, 7));     // short key: zero-filled to 16
    write_file(d.path("nonce"), pattern(12, 9));     // only 8 bytes are used
    write_file(d.path("in.bin"), pattern(1000, 11));
    write_file(d.path("big.bin"), pattern(256 * 1024 + 100, 12));  // padding follows a full piece
    const struct {
        const char* cmd;
        const char* cipher;
        const char* input;
        std::string align;
        std::string init;
        size_t out_size;
    } cases[] = {
        {"aes", "aes-128-ctr", "in.bin", "", "", 1000},
        {"aes", "aes-128-ctr", "in.bin", "1", "5", 1024},
        {"aes", "aes-128-ctr", "in.bin", "1", "261", 1024},  // init cut to 8 bits
        {"sm4", "sm4-ctr", "in.bin", "3", "255", 1536},
        {"sm4", "sm4-ctr", "big.bin", "", "", 256 * 1024 + 100},
        {"aes", "aes-128-ctr", "big.bin", "255", "1", 3 * 255 * 512},
    };
    const std::string key_hex = hex(pattern(10, 7)) + "000000000000";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.input + " align=" + c.align + " init=" + c.init);
        std::vector<std::string> args = {c.cmd, std::string("--bin=") + c.input, "--key=key10", "--nonce=nonce"};
        if (!c.align.empty())
            args.push_back("--align=" + c.align);
        if (!c.init.empty())
            args.push_back("--init=" + c.init);
        args.push_back("out.enc");
        auto r = d.run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(std::string("start to encrypt...") + c.cmd + "\nencrypt ok,file=out.enc\n"),
                  std::string::npos)
            << r.out;
        Bytes plain = read_file(d.path(c.input));
        plain.resize(c.out_size, 0);
        write_file(d.path("plain.ref"), plain);
        unsigned init = c.init.empty() ? 0 : static_cast<unsigned>(std::stoul(c.init)) & 0xFF;
        char last[3];
        snprintf(last, sizeof last, "%02x", init);
        const std::string iv = hex(pattern(8, 9)) + "00000000000000" + last;
        auto ref = sh(std::string("openssl enc -") + c.cipher + " -K " + key_hex + " -iv " + iv +
                      " -in plain.ref -out cipher.ref", d.dir());
        ASSERT_EQ(ref.status, 0) << ref.out;
        EXPECT_EQ(read_file(d.path("out.enc")), read_file(d.path("cipher.ref")));

        // Decrypting with the same command gives the padded input back.
        args[1] = "--bin=out.enc";
        args.back() = "back.dec";
        args.insert(args.begin() + 1, "--decrypt");
        r = d.run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("decrypt ok,file=back.dec"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(d.path("back.dec")), plain);
    }
}

TEST(DigestCmds, CounterModeEdges)
{
    CVellumDir d;
    write_file(d.path("key"), pattern(16, 1));
    write_file(d.path("nonce"), pattern(8, 2));
    write_file(d.path("in.bin"), pattern(64, 3));
    write_file(d.path("empty.bin"), std::string());

    // Default names beside the program; the cipher follows the command word.
    auto r = d.run({"sm4", "--bin=in.bin", "--key=key", "--nonce=nonce"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(d.path("in.enc")).size(), 64u);
    r = d.run({"aes", "--decrypt", "--bin=in.enc", "--key=key", "--nonce=nonce"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(read_file(d.path("in.dec")), read_file(d.path("in.bin")));

    // An empty input: the failure line of a zero-length result, status 0.
    r = d.run({"aes", "--bin=empty.bin", "--key=key", "--nonce=nonce", "--align=1", "e.enc"});
    EXPECT_EQ(r.out, "binary is empty.bin\nkey is key\nnonce is nonce\nalign is 1\nout is e.enc\n"
                     "start to encrypt...aes\nencrypt failed,err=0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(coretest::fs::exists(d.path("e.enc")));
    EXPECT_EQ(read_file(d.path("e.enc")).size(), 0u);

    const Bytes original = read_file(d.path("in.bin"));
    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
    } failures[] = {
        {{"aes", "--bin=in.bin"}, "key path is blank\n", 254},
        {{"aes", "--bin=in.bin", "--key=key"}, "nonce path is blank\n", 253},
        {{"aes", "--bin=in.bin", "--key=nokey", "--nonce=nonce"}, "failed to open << nokey,err=2\n", 252},
        {{"aes", "--bin=in.bin", "--key=key", "--nonce=nonone"}, "failed to open << nonone,err=2\n", 251},
        {{"aes", "--bin=none", "--key=key", "--nonce=nonce"}, "failed to open << none,err=2\n", 250},
        {{"aes", "--bin=in.bin", "--key=key", "--nonce=nonce", "/no/such/o"},
         "failed to create << /no/such/o,err=2\n", 249},
        {{"sm4", "--bin=in.bin", "--key=key", "--nonce=nonce", "in.bin"},
         "failed to create << in.bin,err=the output is an input file\n", 249},
        {{"sm4", "--bin=in.bin", "--key=key", "--nonce=nonce", "key"},
         "failed to create << key,err=the output is an input file\n", 249},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.tail);
        r = d.run(c.args);
        coretest::expect_ending(r, c.tail, c.status);
    }
    EXPECT_EQ(read_file(d.path("in.bin")), original);
    EXPECT_EQ(read_file(d.path("key")), pattern(16, 1));
}


TEST(DigestCmds, SignAndVerifyHash)
{
    CVellumDir d(coretest::settings_text({"sign_algo=ec"}));
    ASSERT_EQ(d.run({"kk", "--ec"}).status, 0);
    ASSERT_EQ(d.run({"lk", "--key=ec_private_key.pem", "--pubkey=ec_public_key.pem"}).status, 0);
    coretest::fs::create_directory(d.path("dir"));
    Bytes hash = pattern(32, 5);
    hash.push_back(0xEE);  // bytes after the first 32 are not part of the digest
    write_file(d.path("dir/h.bin"), hash);
    hash.pop_back();
    write_file(d.path("h32.bin"), hash);

    auto r = d.run({"sh", "--hash=dir/h.bin"});
    const std::string sig = d.path("h.sign.ec");
    EXPECT_EQ(r.out, "Hash file is dir/h.bin\nSigning hash start...\nSigning hash ok,file=" + sig + "\n");
    EXPECT_EQ(r.status, 0);
    Bytes rs = read_file(sig);
    ASSERT_EQ(rs.size(), 64u);
    write_file(d.path("sig.der"), coretest::rs_to_der(rs.data()));
    auto v = sh("openssl pkeyutl -verify -pubin -inkey ec_public_key.pem -in h32.bin -sigfile sig.der",
                d.dir());
    EXPECT_EQ(v.status, 0) << v.out;

    r = d.run({"vh", "--sign=h.sign.ec", "--hash=dir/h.bin"});
    EXPECT_EQ(r.out, "Sig file is h.sign.ec\nHash file is dir/h.bin\nverifying hash start...\nverifying hash ok\n");
    EXPECT_EQ(r.status, 0);

    hash[0] ^= 1;
    write_file(d.path("other.bin"), hash);
    r = d.run({"vh", "--sign=h.sign.ec", "--hash=other.bin"});
    EXPECT_NE(r.out.find("\nFailed to final evp_pkey_verify,err="), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 253);

    const struct {
        std::vector<std::string> args;
        std::string tail;
        int status;
    } failures[] = {
        {{"sh", "--hash=nofile"}, "failed to opennofile ,err=2\n", 254},
        {{"vh", "--sign=nofile", "--hash=h32.bin"}, "failed to opennofile ,err=2\n", 255},
        {{"vh", "--sign=h.sign.ec", "--hash=nofile"}, "failed to opennofile ,err=2\n", 254},
        {{"vh", "--sign=h32.bin", "--hash=h32.bin"},
         "failed to readh32.bin ,err=the file holds less than 64 bytes\n", 255},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.tail);
        r = d.run(c.args);
        coretest::expect_ending(r, c.tail, c.status);
    }

    // vh takes a signature file of exactly 64 bytes.
    for (size_t extra : {size_t(1), size_t(64)}) {
        Bytes longer = read_file(sig);
        longer.resize(64 + extra, 0);
        write_file(d.path("long.sig"), longer);
        r = d.run({"vh", "--sign=long.sig", "--hash=h32.bin"});
        coretest::expect_ending(r, "failed to readlong.sig ,err=the file holds more than 64 bytes\n", 255);
    }

    // A private key that does not belong to the selected public key: sh
    // refuses, and the signature file of the run before stays as it was.
    ASSERT_EQ(sh("openssl ecparam -name secp256k1 -genkey -noout -out other.pem && "
                 "openssl pkey -in other.pem -pubout -out other_pub.pem",
                 d.dir())
                  .status,
              0);
    const Bytes before = read_file(sig);
    d.write_settings(coretest::settings_text({"sign_algo=ec", "select_private_key=" + d.path("ec_private_key.pem"),
                                              "select_public_key=" + d.path("other_pub.pem")}));
    r = d.run({"sh", "--hash=dir/h.bin"});
    coretest::expect_ending(r, "Signing hash failed,the signature does not verify with the public key\n", 253);
    EXPECT_EQ(read_file(sig), before);
    ASSERT_EQ(d.run({"lk", "--key=ec_private_key.pem", "--pubkey=ec_public_key.pem"}).status, 0);

    // A short hash file is refused rather than signed with made-up bytes.
    write_file(d.path("short.bin"), pattern(31, 1));
    r = d.run({"sh", "--hash=short.bin"});
    EXPECT_EQ(r.status, 254);
    EXPECT_NE(r.out.find("failed to readshort.bin ,err=the hash file holds less than 32 bytes"),
              std::string::npos);

    // An RSA key cannot make the r||s signature.
    ASSERT_EQ(d.run({"kk"}).status, 0);
    ASSERT_EQ(d.run({"ss", "--algo"}).status, 0);
    ASSERT_EQ(d.run({"lk", "--key=private_key.pem", "--pubkey=public_key.pem"}).status, 0);
    r = d.run({"sh", "--hash=h32.bin"});
    EXPECT_EQ(r.status, 253) << r.out;
    EXPECT_EQ(r.out.find("Signing hash ok"), std::string::npos);
}

// sh and vh take the form from the selected key, whatever sign_algo says:
// ECDSA over the 32 bytes for an EC key, standard SM2 (SM3, user id
// 1234567812345678) of the 32 bytes for an SM2 key. Both directions are
// checked with openssl; an SM2 value made over the bytes as a bare digest
// (without the user-id hash) is refused.
// r || s of a DER signature (empty when it does not decode).
Bytes rs_of_der(const Bytes& der)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!es)
        return {};
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(es), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), rs.data() + 32, 32);
    ECDSA_SIG_free(es);
    return rs;
}

TEST(DigestCmds, HashSignatureFormFollowsTheKey)
{
    const struct {
        const char* kind;
        const char* algo;
        const char* openssl_opts;  // pkeyutl options of the same form
    } cases[] = {
        {"ec", "", ""},
        {"ec", "sm2", ""},
        {"sm2", "", " -rawin -digest sm3 -pkeyopt distid:1234567812345678"},
        {"sm2", "ec", " -rawin -digest sm3 -pkeyopt distid:1234567812345678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " key, sign_algo " + c.algo);
        CVellumDir d(coretest::settings_text({std::string("sign_algo=") + c.algo}));
        const std::string kind = c.kind;
        ASSERT_EQ(d.run({"kk", "--" + kind}).status, 0);
        ASSERT_EQ(d.run({"lk", "--key=" + kind + "_private_key.pem", "--pubkey=" + kind + "_public_key.pem"}).status,
                  0);
        write_file(d.path("h.bin"), pattern(32, 11));
        auto r = d.run({"sh", "--hash=h.bin"});
        ASSERT_EQ(r.status, 0) << r.out;
        const Bytes rs = read_file(d.path("h.sign.ec"));
        ASSERT_EQ(rs.size(), 64u);
        write_file(d.path("sig.der"), coretest::rs_to_der(rs.data()));
        const std::string pub = " -inkey " + kind + "_public_key.pem";
        auto v = sh("openssl pkeyutl -verify -pubin" + pub + c.openssl_opts + " -in h.bin -sigfile sig.der", d.dir());
        EXPECT_EQ(v.status, 0) << v.out;

        // A signature openssl made in the same form passes vh.
        ASSERT_EQ(sh("openssl pkeyutl -sign -inkey " + kind + "_private_key.pem" + c.openssl_opts +
                         " -in h.bin -out o.der",
                     d.dir())
                      .status,
                  0);
        write_file(d.path("theirs.sig"), rs_of_der(read_file(d.path("o.der"))));
        r = d.run({"vh", "--sign=theirs.sig", "--hash=h.bin"});
        EXPECT_EQ(r.status, 0) << r.out;

        if (kind == "sm2") {
            // The SM2 value over the bytes taken as the digest: not this form.
            ASSERT_EQ(sh("openssl pkeyutl -sign -inkey sm2_private_key.pem -in h.bin -out raw.der", d.dir()).status,
                      0);
            write_file(d.path("raw.sig"), rs_of_der(read_file(d.path("raw.der"))));
            r = d.run({"vh", "--sign=raw.sig", "--hash=h.bin"});
            EXPECT_EQ(r.status, 253) << r.out;
        }
    }
}

}  // namespace

// The digest, cipher and raw-hash commands on an output that cannot be
// written: each prints the failure line, never its "ok" line, and ends with a
// non-zero status.
namespace {

using coretest::CVellumDir;
using testutil::write_file;

TEST(OutputFailures, FullDiskIsAFailureForEveryCommand)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full not writable";
    CVellumDir d;
    write_file(d.path("in.bin"), pattern(300000, 3));  // more than one chunk
    write_file(d.path("key"), pattern(16, 1));
    write_file(d.path("nonce"), pattern(16, 2));
    const std::string full_line = "failed to write << /dev/full,err=28\n";
    const struct {
        std::vector<std::string> args;
        const char* ok;
    } cases[] = {
        {{"sha", "--bin=in.bin", "/dev/full"}, "generate ok"},
        {{"sha", "--str=abc", "/dev/full"}, "generate ok"},
        {{"sm3", "--bin=in.bin", "/dev/full"}, "generate ok"},
        {{"sm3", "--str=abc", "/dev/full"}, "generate ok"},
        {{"aes", "--bin=in.bin", "--key=key", "--nonce=nonce", "/dev/full"}, "encrypt ok"},
        {{"sm4", "--bin=in.bin", "--key=key", "--nonce=nonce", "/dev/full"}, "encrypt ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = d.run(c.args);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(full_line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.ok), std::string::npos) << r.out;
    }
}

// sh always writes beside the program: a directory or a full disk there.
TEST(OutputFailures, SignatureOfAHashThatCannotBeWritten)
{
    CVellumDir d(coretest::settings_text({"sign_algo=ec"}));
    ASSERT_EQ(d.run({"kk", "--ec"}).status, 0);
    ASSERT_EQ(d.run({"lk", "--key=ec_private_key.pem", "--pubkey=ec_public_key.pem"}).status, 0);
    write_file(d.path("h.bin"), pattern(32, 5));
    const std::string sig = d.path("h.sign.ec");

    ASSERT_EQ(mkdir(sig.c_str(), 0755), 0);
    auto r = d.run({"sh", "--hash=h.bin"});
    coretest::expect_ending(r, "failed to create" + sig + " ,err=21\n", 255);
    ASSERT_EQ(rmdir(sig.c_str()), 0);

    if (access("/dev/full", W_OK) == 0) {
        ASSERT_EQ(symlink("/dev/full", sig.c_str()), 0);
        r = d.run({"sh", "--hash=h.bin"});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("failed to write" + sig + " ,err=28\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Signing hash ok"), std::string::npos) << r.out;
    }
}

// A setting that cannot be saved (no room for a single byte: the file size
// limit stands in for a full disk, and holds for root too) is a failure, and
// setting.ini keeps what it held.
TEST(OutputFailures, UnsavableSettingKeepsSettingIni)
{
    CVellumDir d(coretest::settings_text({"support_chip=A|B"}));
    const std::string before = d.settings();
    const struct {
        const char* args;
        std::string out;
        int status;
    } cases[] = {
        {"cc --chip=A", "set chip is A\nsetting chip failed,4.failed to save setting.ini\n", 252},
        {"ss --flag=1", "sign flag is 1\nsetting sign argument failed,5.failed to save setting.ini\n", 251},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = testutil::sh(std::string("trap '' XFSZ; ulimit -f 0; exec ./vellum ") + c.args, d.dir());
        EXPECT_EQ(r.out, "********vellum ver 1.4********\n" + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(d.settings(), before);
    }
}

// kk that cannot write its files (no room for a byte) fails and leaves the
// key pair that was there; a kk with room replaces both files, the private
// one owner-only.
TEST(OutputFailures, FailedKeyGenerationKeepsThePair)
{
    CVellumDir d;
    ASSERT_EQ(mkdir(d.path("k").c_str(), 0755), 0);
    const struct {
        std::string args;
        std::string priv, pub;
        std::string tail;
    } cases[] = {
        {"kk --bits=2048 --out=" + d.path("k"), d.path("k/private_key.pem"), d.path("k/public_key.pem"),
         "generating key failed,6.save key to file.\n"},
        {"kk --ec", d.path("ec_private_key.pem"), d.path("ec_public_key.pem"),
         "generating key failed,5.write key into bio for private key.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = testutil::sh("./vellum " + c.args, d.dir());
        ASSERT_EQ(r.status, 0) << r.out;
        const auto priv = testutil::read_file(c.priv), pub = testutil::read_file(c.pub);
        r = testutil::sh("trap '' XFSZ; ulimit -f 0; exec ./vellum " + c.args, d.dir());
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.size() >= c.tail.size() && r.out.compare(r.out.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
            << r.out;
        EXPECT_EQ(testutil::read_file(c.priv), priv);
        EXPECT_EQ(testutil::read_file(c.pub), pub);
        size_t files = 0;
        for (const auto& e : coretest::fs::directory_iterator(coretest::fs::path(c.priv).parent_path()))
            files += e.path().filename().string().find(".pem.") != std::string::npos;
        EXPECT_EQ(files, 0u);  // no temporary file left

        r = testutil::sh("./vellum " + c.args, d.dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(testutil::read_file(c.priv), priv);
        EXPECT_NE(testutil::read_file(c.pub), pub);
        struct stat st {};
        ASSERT_EQ(stat(c.priv.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

}  // namespace
