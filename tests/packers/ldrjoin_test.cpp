// ldrjoin: the container pack writes, round trips through unpack, and
// refusal of bad containers and command lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "packing/ldrjoin_core.h"
#include "packers_fixture.h"

using namespace pktest;
using packers::STRUCT_LDR_ENTRY;

namespace {

// opt picks the entry kind: -1 for 471, -2 for 472, -3 for loader. The tests take input i to be
// record i, so a list has its -1 inputs first, then -2, then -3.
struct Input {
    const char* opt;
    const char* name;
    size_t size;
};

// Writes the inputs into dir and returns the pack argument vector.
std::vector<std::string> pack_args(const ScopedTempDir& dir, const std::vector<Input>& inputs,
                                   const std::vector<std::string>& extra, const std::string& out)
{
    // Positions matter here: one test replaces args[2] to try other chip tags, and another
    // replaces args.back() to change the output name.
    std::vector<std::string> args = {"pack", "-c", "-ZT3308", "-v", "2.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Input i gets seed i + 1, and the pack tests rebuild the expected data from that formula, so
    // the two must change together.
    uint32_t seed = 1;
    for (const auto& in : inputs) {
        write_file(dir / (std::string(in.name) + ".bin"), pattern(in.size, seed++));
        args.push_back(in.opt);
        args.push_back(std::string(in.name) + ".bin");
    }
    args.push_back("-o");
    args.push_back(out);
    return args;
}

// The sizes sit around the 512-byte block: 513 is one byte over, 512 is exactly one block, and
// 1100 is two blocks and 76 bytes. UsbDataVRL among the -1 entries is what makes the header carry
// the 'S' mark.
const std::vector<Input> kOldFormat = {{"-1", "UsbDataVRL", 1000}, {"-1", "UsbData", 600},
                                       {"-2", "UsbBoot", 513},     {"-3", "FlashData", 1100},
                                       {"-3", "FlashBoot", 512}};
// No UsbDataVRL here, so the sign byte stays 0. The loader sizes cover whole blocks (2048), less
// than one block (1) and nine blocks plus 392 bytes (5000).
const std::vector<Input> kNewFormat = {{"-1", "UsbHead", 2048},  {"-1", "UsbData", 100},
                                       {"-3", "FlashHead", 2048}, {"-3", "FlashData", 1},
                                       {"-3", "FlashBoot", 5000}};

// Record index starts at 102 + 57 * index, so index 2 is at byte 216. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value; after a failed
// read the caller still gets r.
STRUCT_ZTBOOT_ENTRY record(const Bytes& c, size_t index)
{
    STRUCT_ZTBOOT_ENTRY r{};
    EXPECT_TRUE(read_record(c.data(), c.size(), 102 + 57 * index, &r));
    return r;
}

// A small valid container built by the library, to be damaged by the tests.
Bytes sample_container(std::vector<STRUCT_LDR_ENTRY> entries = {})
{
    // An empty list selects the default entries, so this helper cannot build a container without
    // entries. With the defaults the records end at 273 and the data lies at 512 to 1212, 1536 to
    // 1836 and 2048 to 3348, with the CRC in the last four bytes.
    if (entries.empty())
        entries = {{BOOT_ENTRY_471, "UsbHead", pattern(700, 1)},
                   {BOOT_ENTRY_472, "UsbBoot", pattern(300, 2)},
                   {BOOT_ENTRY_LOADER, "FlashBoot", pattern(1300, 3)}};
    packers::STRUCT_LDR_PACK_INFO info;
    info.uiChip = 0x33333038;
    info.uiVersion = 0x0102;
    Bytes out;
    std::string err;
    EXPECT_TRUE(packers::ldr_build(info, entries, out, err)) << err;
    return out;
}

}  // namespace

TEST(LdrjoinPack, WritesHeaderRecordsScramblingAndCrc)
{
    ScopedTempDir dir;
    auto r = run_in(dir.path(), "ldrjoin", pack_args(dir, kOldFormat, {}, "L.bin"), {kEpoch});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ldrjoin: packed 5 entries into L.bin\n");
    Bytes c = read_file(dir / "L.bin");
    // The checks below index the header and five records, which end at 102 + 5 * 57 = 387, so a
    // shorter file has to stop the test here.
    ASSERT_GT(c.size(), 400u);

    EXPECT_EQ(0, std::memcmp(c.data(), "BOOT", 4));
    EXPECT_EQ(get_le16(&c[4]), 102);
    // Major goes in the high byte and minor in the low one: 2.5 gives 0x0205.
    EXPECT_EQ(get_le32(&c[6]), 0x0205u);
    EXPECT_EQ(get_le32(&c[10]), 0u);
    // The year takes two little-endian bytes, followed by one byte each for month, day, hour,
    // minute and second, in UTC.
    EXPECT_EQ(get_le16(&c[14]), 2023);
    EXPECT_EQ(Bytes(c.begin() + 16, c.begin() + 21), (Bytes{11, 14, 22, 13, 20}));
    EXPECT_EQ(get_le32(&c[21]), 0x33333038u);  // "3308", first character most significant
    // Three groups of six bytes, for 471, 472 and loader: a count, a 32-bit offset of the group's
    // first record and the record size. Two 471 records put the 472 group at 102 + 2 * 57 = 216,
    // and one more record puts the loader group at 273.
    EXPECT_EQ(Bytes(c.begin() + 25, c.begin() + 43),
              (Bytes{2, 102, 0, 0, 0, 57, 1, 216, 0, 0, 0, 57, 2, 0x11, 1, 0, 0, 57}));  // 273 = 0x111
    EXPECT_EQ(c[43], 'S');  // a 471 entry is named "UsbDataVRL"
    // Bytes 44 and 45 say that data is stored plain, 44 for loader entries and 45 for 471 and 472
    // entries. Without -r both are 0, meaning scrambled.
    EXPECT_EQ(c[44], 0);
    EXPECT_EQ(c[45], 0);
    EXPECT_EQ(Bytes(c.begin() + 46, c.begin() + 102), Bytes(56, 0));

    // The stored kinds are 1 for -1, 2 for -2 and 4, not 3, for -3.
    const uint32_t kinds[5] = {1, 1, 2, 4, 4};
    // Each pass derives the next offset from the end of the entry before it. The first entry fills
    // 512 to 1512, the second starts at 1536 and ends at 2136, and the third starts at 2560.
    uint64_t expect_off = 512;  // first multiple of 512 after 102 + 5 * 57
    uint64_t prev_end = 102 + 5 * 57;
    for (size_t i = 0; i < kOldFormat.size(); ++i) {
        SCOPED_TRACE(kOldFormat[i].name);
        STRUCT_ZTBOOT_ENTRY e = record(c, i);
        EXPECT_EQ(e.ucSize, 57);
        EXPECT_EQ(uint32_t{e.emType}, kinds[i]);
        // The name field holds 20 two-byte characters, low byte first, with zeros after the name.
        // For ASCII names each second byte is therefore 0.
        Bytes name(40, 0);
        for (size_t k = 0; kOldFormat[i].name[k]; ++k)
            name[2 * k] = static_cast<uint8_t>(kOldFormat[i].name[k]);
        EXPECT_EQ(Bytes(e.szName, e.szName + 40), name);
        EXPECT_EQ(uint32_t{e.dwDataOffset}, expect_off);
        EXPECT_EQ(uint32_t{e.dwDataSize}, kOldFormat[i].size);
        EXPECT_EQ(uint32_t{e.dwDataDelay}, 0u);
        // The gap between the previous end and this entry must be zeros; for the first entry the
        // gap begins where the records end, at 387.
        EXPECT_EQ(Bytes(c.begin() + prev_end, c.begin() + e.dwDataOffset),
                  Bytes(e.dwDataOffset - prev_end, 0));

        Bytes want = pattern(kOldFormat[i].size, static_cast<uint32_t>(i + 1));
        // Loader data is scrambled one 512-byte block at a time, with a separate rc4 call for
        // each, while other entries take one call over their whole length. For 1100 bytes the loop
        // runs at 0 and 512 and stops at 1024, since 1536 is past the end, so 76 bytes stay plain.
        if (kinds[i] == 4) {
            for (size_t off = 0; off + 512 <= want.size(); off += 512)
                rc4(want.data() + off, 512);  // the last partial block stays plain
        } else {
            rc4(want.data(), static_cast<uint32_t>(want.size()));
        }
        EXPECT_EQ(Bytes(c.begin() + e.dwDataOffset, c.begin() + e.dwDataOffset + e.dwDataSize),
                  want);
        prev_end = e.dwDataOffset + e.dwDataSize;
        expect_off = (prev_end + 511) / 512 * 512;
    }
    // The last entry is not padded: the CRC follows its final byte directly. Here the data ends at
    // 5632 and the file is 5636 bytes long.
    EXPECT_EQ(c.size(), prev_end + 4);
    // The checksum covers the stored, already scrambled bytes from the tag up to the CRC field
    // itself.
    EXPECT_EQ(get_le32(&c[c.size() - 4]), crc32(c.data(), static_cast<uint32_t>(c.size() - 4)));
}

TEST(LdrjoinPack, FlagsChipAndVersion)
{
    // The first case shows that 32 has a fixed code, 0x80, rather than one packed from its
    // characters. The second shows that UsbDataVRL counts only as a 471 entry, that -r 0 leaves
    // byte 44 at 0, and that lower-case characters are kept: 'a' to 'd' give 0x61626364.
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        std::vector<std::string> extra;
        std::string chip;
        uint8_t sign, rc4_off;
        uint32_t chip_code;
    } cases[] = {
        {"no UsbDataVRL, -r 1", kNewFormat, {"-r", "1"}, "-ZT32", 0, 1, 0x80},
        {"UsbDataVRL only as a loader entry",
         {{"-1", "UsbHead", 10}, {"-3", "UsbDataVRL", 10}}, {"-r", "0"}, "-ZTabcd", 0, 0,
         0x61626364},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        auto args = pack_args(dir, tc.inputs, tc.extra, "L.bin");
        // Index 2 is the chip tag that pack_args puts in by default.
        args[2] = tc.chip;
        auto r = run_in(dir.path(), "ldrjoin", args);
        ASSERT_EQ(r.status, 0) << r.out;
        Bytes c = read_file(dir / "L.bin");
        EXPECT_EQ(c[43], tc.sign);
        EXPECT_EQ(c[44], tc.rc4_off);
        EXPECT_EQ(get_le32(&c[21]), tc.chip_code);
    }
}

TEST(LdrjoinPack, RcFlagStoresLoaderEntriesPlainOnly)
{
    ScopedTempDir dir;
    // No fixed time is passed, since this test looks at entry data and never at the stamp.
    auto r = run_in(dir.path(), "ldrjoin", pack_args(dir, kNewFormat, {"-r", "1"}, "L.bin"));
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes c = read_file(dir / "L.bin");
    for (size_t i = 0; i < kNewFormat.size(); ++i) {
        SCOPED_TRACE(kNewFormat[i].name);
        STRUCT_ZTBOOT_ENTRY e = record(c, i);
        // With -r 1 the 471 and 472 entries are still scrambled over their whole length. The 2048
        // and 5000 byte loader entries are the telling ones, because a one-byte loader entry is
        // stored plain without -r too.
        Bytes want = pattern(kNewFormat[i].size, static_cast<uint32_t>(i + 1));
        if (e.emType != BOOT_ENTRY_LOADER)
            rc4(want.data(), static_cast<uint32_t>(want.size()));
        EXPECT_EQ(Bytes(c.begin() + e.dwDataOffset, c.begin() + e.dwDataOffset + e.dwDataSize),
                  want);
    }
}

TEST(LdrjoinRoundTrip, UnpackThenPackKeepsEntriesAndBytes)
{
    struct Case {
        const char* what;
        // Points at one of the shared lists; null selects long_name, which is declared below the
        // table.
        const std::vector<Input>* inputs;
        std::vector<std::string> extra;
    } cases[] = {
        {"old format", &kOldFormat, {}},
        {"old format, -r 1", &kOldFormat, {"-r", "1"}},
        {"new format", &kNewFormat, {}},
        {"new format, -r 1", &kNewFormat, {"-r", "1"}},
        {"20-character name", nullptr, {}},
    };
    // A 20-character name fills the name field with no room for a terminator. The file v1.2.bin
    // checks that just the last extension is dropped and that an entry with no data survives.
    const std::vector<Input> long_name = {{"-1", "ABCDEFGHIJKLMNOPQRST", 33}, {"-3", "v1.2", 0}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        const auto& inputs = tc.inputs ? *tc.inputs : long_name;
        auto r = run_in(dir.path(), "ldrjoin", pack_args(dir, inputs, tc.extra, "L.bin"), {kEpoch});
        ASSERT_EQ(r.status, 0) << r.out;
        // Neither out nor out/sub exists yet, so unpack has to create both levels.
        r = run_in(dir.path(), "ldrjoin", {"unpack", "-i", "L.bin", "-o", "out/sub"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "ldrjoin: unpacked " + std::to_string(inputs.size()) +
                             " entries into out/sub\n");
        // The unpacked files do not carry chip, version or the -r setting, so the second pack must
        // be given the same ones, with the inputs in the same order.
        std::vector<std::string> repack = {"pack", "-c", "-ZT3308", "-v", "2.5"};
        repack.insert(repack.end(), tc.extra.begin(), tc.extra.end());
        for (const auto& in : inputs) {
            std::string file = std::string(in.name) + ".bin";
            // Comparing with the original input shows that unscrambling is complete and that no
            // padding reached the file.
            EXPECT_EQ(read_file(dir / ("out/sub/" + file)), read_file(dir / file)) << file;
            repack.insert(repack.end(), {in.opt, "out/sub/" + file});
        }
        // The count catches extra files, which the comparison by name would miss.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out/sub"), fs::directory_iterator{}),
                  static_cast<long>(inputs.size()));
        repack.insert(repack.end(), {"-o", "L2.bin"});
        // The same epoch as in the first pack is needed, since the stamp and the CRC over it would
        // otherwise differ.
        r = run_in(dir.path(), "ldrjoin", repack, {kEpoch});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "L2.bin"), read_file(dir / "L.bin"));
    }
}

TEST(LdrjoinPack, SameSourceDateEpochGivesIdenticalOutput)
{
    ScopedTempDir dir;
    auto args = pack_args(dir, kNewFormat, {}, "A.bin");
    ASSERT_EQ(run_in(dir.path(), "ldrjoin", args, {"SOURCE_DATE_EPOCH=86399"}).status, 0);
    // The output name is the last argument, and it must differ so that the first result is kept
    // for comparison.
    args.back() = "B.bin";
    sleep(1);  // a clock-based stamp would now differ
    ASSERT_EQ(run_in(dir.path(), "ldrjoin", args, {"SOURCE_DATE_EPOCH=86399"}).status, 0);
    Bytes a = read_file(dir / "A.bin");
    EXPECT_EQ(a, read_file(dir / "B.bin"));
    // 86399 is the last second of 1970-01-01, which gives 23:59:59; the year 1970 is 0x07B2, low
    // byte first.
    EXPECT_EQ(Bytes(a.begin() + 14, a.begin() + 21), (Bytes{0xB2, 0x07, 1, 1, 23, 59, 59}));
}

TEST(LdrjoinUnpack, ForeignBootRc4OffStoresBootEntriesPlain)
{
    Bytes c = sample_container();
    // Store the 471 and 472 data plain and say so in byte 45.
    for (size_t i = 0; i < 2; ++i) {
        STRUCT_ZTBOOT_ENTRY e = record(c, i);
        // RC4 XORs data with a key stream, so running it again over the same length gives the
        // plain bytes back. The length has to be the whole entry, because that is how these kinds
        // were scrambled.
        rc4(c.data() + e.dwDataOffset, e.dwDataSize);
    }
    c[45] = 1;
    // Without this, the extraction would stop at the checksum.
    refresh_crc(c);
    std::vector<STRUCT_LDR_ENTRY> out;
    std::string err;
    ASSERT_TRUE(packers::ldr_extract(c.data(), c.size(), out, err)) << err;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].data, pattern(700, 1));
    EXPECT_EQ(out[1].data, pattern(300, 2));
    // Byte 45 leaves loader data alone: this entry is still scrambled in blocks (two of 512, then
    // 276 plain bytes) and must still be decoded.
    EXPECT_EQ(out[2].data, pattern(1300, 3));
}

TEST(LdrjoinUnpack, RefusesBadContainers)
{
    // sample_container expects the build to succeed, so these names do get into a container and it
    // is the extraction that has to refuse them.
    auto with_names = [](const char* a, const char* b) {
        return sample_container({{BOOT_ENTRY_471, a, pattern(10, 1)},
                                 {BOOT_ENTRY_LOADER, b, pattern(10, 2)}});
    };
    // Edits by offset: 600 is inside the first entry's data, 32 is the offset of the 472 group,
    // and 102 + 57 + 49 is the data size in record 1. Pack refuses equal names, so the duplicate
    // starts as Usb and Usa; 102 + 57 + 5 + 4 is the third letter of the second name, each letter
    // taking two bytes. A control character appears as ? in the message.
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    } cases[] = {
        {"bad CRC", [] { Bytes c = sample_container(); c[600] ^= 1; return c; }(),
         "checksum mismatch"},
        {"wrong tag", [] { Bytes c = sample_container(); c[3] = 'X'; refresh_crc(c); return c; }(),
         "not a loader container (wrong tag)"},
        {"table outside", [] { Bytes c = sample_container(); put_le32(&c[32], 0xFFFFFF00); refresh_crc(c); return c; }(),
         "header, table or entry outside the file"},
        {"entry outside", [] { Bytes c = sample_container(); put_le32(&c[102 + 57 + 49], 0x10000); refresh_crc(c); return c; }(),
         "header, table or entry outside the file"},
        {"entry named ../x", with_names("../x", "FlashBoot"), "unsafe entry name \"../x\""},
        {"absolute name", with_names("/etc", "FlashBoot"), "unsafe entry name \"/etc\""},
        {"backslash", with_names("a\\b", "FlashBoot"), "unsafe entry name \"a\\b\""},
        {"control character", with_names("a\x01" "b", "FlashBoot"), "unsafe entry name \"a?b\""},
        {"name ..", with_names("..", "FlashBoot"), "unsafe entry name \"..\""},
        {"same name twice", [&] { Bytes c = with_names("Usb", "Usa"); c[102 + 57 + 5 + 4] = 'b'; refresh_crc(c); return c; }(),
         "two entries named \"Usb\""},
        {"three bytes", Bytes{'B', 'O', 'O'}, "file too short"},
        {"empty", Bytes{}, "file too short"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        write_file(dir / "bad.bin", tc.file);
        auto r = run_in(dir.path(), "ldrjoin", {"unpack", "-o", "out", "-i", "bad.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ldrjoin: bad.bin: " + tc.message + "\n");
        // Even the output directory must be absent, so the whole container has to be checked
        // before anything is created.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(LdrjoinUnpack, TruncatedOrDamagedHeadersNeverReadOutside)
{
    const Bytes good = sample_container();
    std::vector<STRUCT_LDR_ENTRY> out;
    std::string err;
    for (size_t n = 0; n < good.size(); ++n) {
        // The copy holds exactly n bytes, so a read past the cut leaves the vector and a memory
        // checker can catch it.
        Bytes cut(good.begin(), good.begin() + n);
        EXPECT_FALSE(packers::ldr_extract(cut.data(), cut.size(), out, err)) << n;
    }
    // Every header and record byte set to extremes, with a fresh checksum:
    // a refusal names its reason, and what is accepted was inside the file
    // (its records after the header, each entry's data no longer than it).
    for (size_t i = 0; i < 102 + 3 * 57; ++i) {
        for (uint8_t v : {0x00, 0x7F, 0xFF}) {
            SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(v));
            Bytes c = good;
            c[i] = v;
            refresh_crc(c);
            // out and err are reused between rounds; a message left from an earlier refusal would
            // hide one that gives no reason.
            out.clear();
            err.clear();
            if (!packers::ldr_extract(c.data(), c.size(), out, err)) {
                EXPECT_FALSE(err.empty());
                continue;
            }
            // Acceptance is not an error in itself, since some bytes, such as those of the time
            // stamp, can hold other values. So the test limits only how much may come back.
            EXPECT_LE(102 + out.size() * 57, c.size());
            for (const auto& e : out)
                EXPECT_LE(e.data.size(), c.size());
        }
    }
}

TEST(LdrjoinCommandLine, RefusesBadArgumentsAndKeepsOldOutput)
{
    // The limits are probed one step past the edge: 256 in a version, 21 characters in a name,
    // three characters in a chip tag. Entry names drop directory and extension, so a.bin and
    // sub/a.img both become "a" and collide.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string out;  // empty: the usage text
    } cases[] = {
        {"unknown chip tag", {"pack", "-c", "-ZX3308", "-v", "1.0", "-1", "a.bin", "-3", "b.bin", "-o", "L.bin"},
         "ldrjoin: unknown chip tag \"-ZX3308\"\n"},
        {"short chip tag", {"pack", "-c", "-ZT330", "-v", "1.0", "-1", "a.bin", "-3", "b.bin", "-o", "L.bin"},
         "ldrjoin: unknown chip tag \"-ZT330\"\n"},
        {"bad version", {"pack", "-c", "-ZT32", "-v", "256.0", "-1", "a.bin", "-3", "b.bin", "-o", "L.bin"},
         "ldrjoin: bad version \"256.0\" (MAJOR.MINOR, each 0-255)\n"},
        {"bad -r", {"pack", "-c", "-ZT32", "-v", "1.0", "-r", "2", "-1", "a.bin", "-3", "b.bin", "-o", "L.bin"},
         "ldrjoin: bad -r value \"2\" (0 or 1)\n"},
        {"long name", {"pack", "-c", "-ZT32", "-v", "1.0", "-1", "ABCDEFGHIJKLMNOPQRSTU.bin", "-3", "b.bin", "-o", "L.bin"},
         "ldrjoin: ABCDEFGHIJKLMNOPQRSTU.bin: entry name \"ABCDEFGHIJKLMNOPQRSTU\" longer than 20 characters\n"},
        {"missing file", {"pack", "-c", "-ZT32", "-v", "1.0", "-1", "a.bin", "-3", "none.bin", "-o", "L.bin"},
         "ldrjoin: none.bin: cannot open: No such file or directory\n"},
        {"same name twice", {"pack", "-c", "-ZT32", "-v", "1.0", "-1", "a.bin", "-3", "sub/a.img", "-o", "L.bin"},
         "ldrjoin: L.bin: two entries named \"a\"\n"},
        {"no -3", {"pack", "-c", "-ZT32", "-v", "1.0", "-1", "a.bin", "-o", "L.bin"}, ""},
        {"option without value", {"pack", "-c", "-ZT32", "-v", "1.0", "-1", "a.bin", "-3", "b.bin", "-o"}, ""},
        {"unknown option", {"pack", "-x", "1", "-c", "-ZT32", "-v", "1.0", "-1", "a.bin", "-3", "b.bin", "-o", "L.bin"}, ""},
        {"unpack without -o", {"unpack", "-i", "L.bin"}, ""},
        {"no command", {}, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScopedTempDir dir;
        // The inputs the cases name are made here, except the ones meant to be missing, and L.bin
        // already exists so that a refused pack can be seen to leave it alone.
        write_file(dir / "a.bin", pattern(10, 1));
        write_file(dir / "b.bin", pattern(10, 2));
        fs::create_directory(dir / "sub");
        write_file(dir / "sub/a.img", pattern(10, 3));
        write_file(dir / "L.bin", std::string("old"));
        auto r = run_in(dir.path(), "ldrjoin", tc.args);
        EXPECT_EQ(r.status, 1);
        if (tc.out.empty()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(r.out.rfind("usage: ldrjoin pack", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out, tc.out);
        }
        EXPECT_EQ(read_text(dir / "L.bin"), "old");
        // The four are a.bin, b.bin, sub and L.bin; a fifth would be a temporary file left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 4);
    }
    // Asking for help prints the same usage text as a bad command line but ends with status 0
    // instead of 1.
    auto r = run_in("", "ldrjoin", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: ldrjoin pack", 0), 0u);
}
