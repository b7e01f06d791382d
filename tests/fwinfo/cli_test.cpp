// fwinfo's command line: help and version, usage errors and unreadable or
// unknown files (exit status 2), the scrambler key from a file (never
// shown), and how much of a large image is read.
#include <cstring>
#include <cctype>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/idblock.h"
#include "common/version.h"
#include "fwinfo/inspect.h"
#include "fwinfo_env.h"

namespace {

using namespace fwtest;

TEST(Cli, HelpAndVersionOnStandardOutput)
{
    ScopedTempDir tmp;
    RunResult h = fwinfo_stdout({"--help"}, tmp.path());
    EXPECT_EQ(h.status, 0);
    // rfind with start position 0 can match at the very beginning or not at all, so the usage text
    // has to open the output rather than merely occur in it.
    EXPECT_EQ(h.out.rfind("usage: fwinfo", 0), 0u) << h.out;
    RunResult v = fwinfo_stdout({"--version"}, tmp.path());
    EXPECT_EQ(v.status, 0);
    // "fwinfo (fwtools) X.Y.Z", then the key line.
    const std::string head = "fwinfo (fwtools) ", tail = "\nscrambler key: test key\n";
    // This guard must come first: with a shorter output, size minus tail length would wrap around
    // and the compare and substr below would throw instead of failing the test.
    ASSERT_GT(v.out.size(), head.size() + tail.size()) << v.out;
    EXPECT_EQ(v.out.compare(0, head.size(), head), 0) << v.out;
    EXPECT_EQ(v.out.compare(v.out.size() - tail.size(), tail.size(), tail), 0) << v.out;
    std::string number = v.out.substr(head.size(), v.out.size() - head.size() - tail.size());
    // A dot adds 1, a digit 0 and anything else 100, so one sum checks both the characters and the
    // dots: "1.4.0" gives 2, while "1.4-rc" gives 301.
    int dots = 0;
    for (char ch : number)
        dots += ch == '.' ? 1 : std::isdigit(static_cast<unsigned char>(ch)) ? 0 : 100;
    EXPECT_EQ(dots, 2) << number;
}

TEST(Cli, VersionNamesAnotherKeyByItsDigestOnly)
{
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The expected text comes from outside tools: printf writes the same sixteen bytes in octal
    // (\021 is 0x11, \377 is 0xff), and cut keeps the first 16 hex digits of the SHA-256, that is
    // 8 of its 32 bytes. cut also ends the line, hence the newline added in the comparison.
    RunResult sha = testutil::sh("printf '\\000\\021\\042\\063\\104\\125\\146\\167\\210\\231"
                                 "\\252\\273\\314\\335\\356\\377' | sha256sum | cut -c1-16");
    ASSERT_EQ(sha.status, 0);
    EXPECT_EQ(scrambler_key_text(key) + "\n", sha.out);
    uint8_t test_key[16];
    // Turns the key's hexadecimal text into bytes, two digits at a time: i = 3 reads characters 6
    // and 7. This key must come back by name, not as a digest.
    for (int i = 0; i < 16; ++i)
        test_key[i] = static_cast<uint8_t>(std::stoi(std::string(FWTOOLS_TEST_KEY).substr(2 * i, 2), nullptr, 16));
    EXPECT_EQ(scrambler_key_text(test_key), "test key");
}

TEST(Cli, UsageErrorsAndFilesItCannotReadExitTwo)
{
    ScopedTempDir tmp;
    testutil::write_file(tmp / "text.txt", std::string("just some text, no format at all\n"));
    testutil::write_file(tmp / "empty", std::string());
    // A loader header whose tables lie past the end of the file.
    std::vector<uint8_t> cut(200, 0);
    std::memcpy(cut.data(), "BOOT", 4);
    cut[25] = 1;   // one 471 entry
    cut[26] = 150; // table at 150
    // 150 plus 57 is 207, past the 200 bytes of the file, so even the single entry announced above
    // does not fit and the bounds check has to report it.
    cut[30] = 57;
    testutil::write_file(tmp / "cut.bin", cut);
    struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "no FILE given"},
        {{"--frobnicate", tmp / "text.txt"}, "unknown option --frobnicate"},
        {{"--pss", "--raw", tmp / "text.txt"}, "--pss and --raw exclude each other"},
        {{"--pubkey=" + (tmp / "missing.pem"), tmp / "text.txt"}, "cannot read the public key"},
        {{tmp / "missing.bin"}, "cannot open"},
        {{tmp / "text.txt"}, "not a file format fwinfo knows"},
        {{tmp / "empty"}, "not a file format fwinfo knows"},
        {{tmp.path()}, "no idblock.img"},
        {{"--svg=" + (tmp / "text.txt"), tmp / "text.txt"}, "is one of the files to inspect"},
        {{tmp / "cut.bin"}, "loader entry bounds"},
    };
    // Each row is run by itself and must give both exit status 2 and its own message, so a row
    // that fails for some other reason is noticed.
    for (const auto& c : cases) {
        RunResult r = fwinfo(c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.says << "\n" << r.out;
    }
    // One row above named this file as the SVG output as well as an input. Its text must be
    // unchanged, so the refusal has to come before the output is opened for writing.
    EXPECT_EQ(testutil::read_text(tmp / "text.txt"), "just some text, no format at all\n");
    // A known and an unknown file: the known one is still reported.
    std::vector<uint8_t> idb((4 + 4 + 4) * SECTOR_SIZE, 0);
    uint8_t ddr[100] = {1}, loader[100] = {2};
    // The buffer of twelve sectors is split into four for the header and four for each payload;
    // the 100 byte payloads leave the rest of their sectors zero-padded space to fill.
    ASSERT_EQ(MakeIDBlockData(ddr, loader, idb.data(), 4, 4, 100, 100), IDB_OK);
    testutil::write_file(tmp / "idb.bin", idb);
    RunResult r = fwinfo_stdout({"--json", tmp / "idb.bin", tmp / "text.txt"}, tmp.path());
    EXPECT_EQ(r.status, 2);
    // The report keeps the order of the arguments and has an entry for the unknown file too,
    // although the exit status is already 2 because of it.
    EXPECT_EQ(jq(r.out, "[f['format'] for f in d['files']]", tmp.path()), "idblock\nunknown");
}

TEST(Cli, ScramblerKeyFromAFileIsUsedAndNeverShown)
{
    ScopedTempDir tmp;
    std::vector<uint8_t> idb((4 + 4 + 4) * SECTOR_SIZE, 0);
    uint8_t ddr[100] = {1}, loader[100] = {2};
    ASSERT_EQ(MakeIDBlockData(ddr, loader, idb.data(), 4, 4, 100, 100), IDB_OK);
    testutil::write_file(tmp / "idb.bin", idb);
    const std::string other = "00112233445566778899aabbccddeeff";
    testutil::write_file(tmp / "other.key", other + "\n");
    testutil::write_file(tmp / "build.key", std::string(FWTOOLS_TEST_KEY) + "\n");
    // This key has the right length, 30 hexadecimal digits and then "ZZ", so it is refused for its
    // characters and not for its size.
    testutil::write_file(tmp / "bad.key", std::string("00112233445566778899aabbccddeeZZ\n"));

    // Its header is scrambled with the build's key: another key cannot read it.
    RunResult r = fwinfo({"--key-file=" + (tmp / "other.key"), tmp / "idb.bin"});
    EXPECT_EQ(r.status, 2) << r.out;
    r = fwinfo({"--verify", "--key-file=" + (tmp / "build.key"), tmp / "idb.bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("format: idblock"), std::string::npos) << r.out;
    r = fwinfo({"--key-file=" + (tmp / "bad.key"), tmp / "idb.bin"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("does not hold 32 hexadecimal digits"), std::string::npos) << r.out;
    // Each of the three secrets is searched for in the output of each key file, nine runs in
    // total. "eeZZ" is the end of the malformed key, so an error message that quotes the bad text
    // fails here as well.
    for (const std::string& secret : {other, std::string(FWTOOLS_TEST_KEY), std::string("eeZZ")})
        for (const char* key : {"other.key", "build.key", "bad.key"}) {
            RunResult any = fwinfo({"--json", "--key-file=" + (tmp / key), tmp / "idb.bin"});
            EXPECT_EQ(any.out.find(secret), std::string::npos) << any.out;
        }
}

// A GPT whose 128 partitions all start at sector 0 holds itself 128 times,
// and each of those again: the readers stop looking in after a bounded
// number of containers and parts instead of following it down.
TEST(Cli, SelfNestingGptStaysBounded)
{
    ScopedTempDir tmp;
    const uint64_t sectors = 2048;
    std::vector<uint8_t> img(sectors * 512, 0);
    // The protective MBR: its first partition entry starts at byte 446 and the type is the fifth
    // byte, 450, where 0xEE announces a GPT. The two bytes at 510 are the boot sector signature.
    img[450] = 0xEE;
    img[510] = 0x55;
    img[511] = 0xAA;
    for (uint32_t i = 0; i < 128; ++i) {
        uint8_t* e = img.data() + 1024 + 128 * i;
        std::memset(e, 1, 16);
        // The unique GUID is filled with 1 to 128, so no two entries share one. The first sector
        // at offset 32 stays zero; with the last sector set to 2047 below, each entry spans the
        // whole image.
        std::memset(e + 16, static_cast<int>(i + 1), 16);
        put_le64(e + 40, sectors - 1);
        e[56] = 'p';
    }
    uint8_t* h = img.data() + 512;
    std::memcpy(h, "EFI PART", 8);
    put_le32(h + 8, 0x10000);
    put_le32(h + 12, 92);
    put_le64(h + 24, 1);
    put_le64(h + 32, sectors - 1);
    put_le64(h + 48, sectors - 1);
    put_le64(h + 72, 2);
    put_le32(h + 80, 128);
    put_le32(h + 84, 128);
    // The order of the two CRCs matters: the header CRC covers the entries CRC, so that one is
    // stored first, and the header CRC is computed while its own field is still zero.
    put_le32(h + 88, crc32_le(img.data() + 1024, 128 * 128, 0));
    put_le32(h + 16, crc32_le(h, 92, 0));
    testutil::write_file(tmp / "nested.img", img);
    RunResult r = fwinfo_stdout({"--json", "--verify", "--svg=" + (tmp / "n.svg"), tmp / "nested.img"}, tmp.path());
    EXPECT_EQ(r.status, 0);
    // Following each level down would give 128 * 128 = 16384 partitions on the second level alone;
    // a report under 64 MiB shows that the descent stops.
    EXPECT_LT(r.out.size(), 64u << 20);
    // The bound must not cost anything at the top level: the 128 partitions are listed there, with
    // three further parts.
    EXPECT_EQ(jq(r.out, "len(d['files'][0]['parts'])", tmp.path()), "131");
}

// Speed is the benchmarks' business; what makes a 4 GiB image quick is
// checked here: without --verify only the headers are read, with it each
// byte at most once.
TEST(Cli, FourGibImageReadOnlyAsFarAsNeeded)
{
    if (!testutil::have_tool("sgdisk"))
        GTEST_SKIP() << "sgdisk (gdisk) is not installed";
    ScopedTempDir tmp;
    std::string img = tmp / "big.img";
    ASSERT_EQ(testutil::sh("truncate -s 4G '" + img + "'").status, 0);
    RunResult mk = testutil::sh("sgdisk -n 1:2048:+1G -c 1:boot -n 2:0:0 -c 2:data '" + img + "'");
    ASSERT_EQ(mk.status, 0) << mk.out;
    const uint64_t size = uint64_t(4) << 30;
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "with --verify" : "without --verify");
        RunResult r = verify ? fwinfo({"--verify", img}) : fwinfo({img});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("data"), std::string::npos) << r.out;
        // The program's output does not tell how much was read, so the same inspection is repeated
        // in this process with a byte counter.
        Options opt;
        opt.verify = verify;
        Report rep;
        uint64_t read = 0;
        inspect_file(img, opt, rep, &read);
        EXPECT_EQ(rep.root.format, "gpt-image");
        // The 64 KiB allowance is far below the 1 GiB that reading the first partition twice would
        // add, so a second pass over it goes past the limit.
        if (verify)
            EXPECT_LE(read, size + 64 * 1024);
        else
            EXPECT_LT(read, uint64_t(1) << 20);
    }
}

}  // namespace
