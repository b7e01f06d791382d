// Each format as its writer made it: the project's own programs (ldrjoin,
// parcelkit, fwstitch, the IDBlock builder) and outside tools (img2simg,
// mkbootimg, sgdisk). The fields and parts fwinfo reports, in the text and
// in the JSON document, must be what the writer put there.
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/ZTBoot.h"
#include "common/formats/gpt.h"
#include "common/formats/idblock.h"
#include "fwinfo_env.h"

namespace {

using namespace fwtest;

// Reproducible bytes.
std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    // A linear congruential generator: the 32-bit seed wraps around by design and each byte is
    // taken from bits 16 to 23 of the new seed. Seed 1 becomes 1103527590, so that sequence starts
    // with 0xc6. The same seed and size give the same bytes on every run.
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// Paths, not contents: the three files lie in the temporary folder handed to build_update, so they
// are usable only as long as the caller keeps that folder.
struct Built {
    std::string loader, package, update;
};

// A loader (ldrjoin), a package holding it (parcelkit) and the update image
// of both (fwstitch).
Built build_update(const ScopedTempDir& tmp)
{
    // Three different sizes and seeds, so a mix-up of entries shows in the sizes that are compared
    // later.
    testutil::write_file(tmp / "DdrUsb.bin", noise(3000, 1));
    testutil::write_file(tmp / "FlashData.bin", noise(4100, 2));
    testutil::write_file(tmp / "FlashBoot.bin", noise(9000, 3));
    Built b{tmp / "loader.bin", tmp / "firmware.img", tmp / "update.img"};
    // The -1 option adds the one 471 entry and each -3 a loader entry, which is where the counts 1
    // and 2 expected by the loader test come from.
    RunResult r = testutil::run({testutil::bin("ldrjoin"), "pack", "-c", "-ZT2200", "-v", "3.7", "-1",
                                 tmp / "DdrUsb.bin", "-3", tmp / "FlashData.bin", "-3", tmp / "FlashBoot.bin",
                                 "-o", b.loader});
    // EXPECT is used here because ASSERT can only return from a function without a result. A
    // failed step therefore does not stop the later ones, and each reports its own output.
    EXPECT_EQ(r.status, 0) << r.out;
    fs::create_directories(tmp / "pkg/Image");
    // The loader goes into the package as well, so the finished update image holds it twice:
    // directly behind its header and again as the package's bootloader item.
    fs::copy_file(b.loader, tmp / "pkg/Image/loader.bin");
    // The partition list puts uboot at sector 0x2000 with 0x800 sectors. The update image test
    // expects that start back as the flash offset of the uboot item, so the two have to be changed
    // together.
    testutil::write_file(tmp / "pkg/parameter.txt",
                         "FIRMWARE_VER: 1.0\nTYPE: GPT\nCMDLINE: mtdparts=zt:0x800@0x2000(uboot),-@0x4000(rootfs:grow)\n");
    // 70000 is not a multiple of 512, so a reader that reported a padded size instead of the
    // item's real length would be noticed.
    testutil::write_file(tmp / "pkg/Image/uboot.img", noise(70000, 4));
    // The order of these lines matters: the update image test expects the package's items in
    // exactly this sequence.
    testutil::write_file(tmp / "pkg/package-file",
                         "package-file package-file\nbootloader Image/loader.bin\nparameter parameter.txt\n"
                         "uboot Image/uboot.img\n");
    r = testutil::run({testutil::bin("parcelkit"), "-pack", tmp / "pkg", b.package});
    EXPECT_EQ(r.status, 0) << r.out;
    r = testutil::run({testutil::bin("fwstitch"), "-ZT2200", b.loader, b.package, b.update});
    EXPECT_EQ(r.status, 0) << r.out;
    return b;
}

TEST(Formats, LoaderEntriesAreThoseTheContainerReaderSees)
{
    ScopedTempDir tmp;
    Built b = build_update(tmp);
    RunResult r = fwinfo_stdout({"--json", "--verify", b.loader}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string& j = r.out;
    // The questions put to jq are Python expressions on the parsed JSON document d, and the answer
    // is compared as text: numbers as their digits, a list as one item per line.
    auto f = [&](const std::string& key) { return jq(j, "d['files'][0]['fields']['" + key + "']", tmp.path()); };
    EXPECT_EQ(jq(j, "d['files'][0]['format']", tmp.path()), "loader");
    EXPECT_EQ(f("loader_format"), "old");
    EXPECT_EQ(f("version"), "3.7");
    EXPECT_EQ(f("chip"), "ZT2200");
    EXPECT_EQ(f("entries_471"), "1");
    EXPECT_EQ(f("entries_loader"), "2");

    // The container reader of common/ gives the same offsets and sizes.
    std::vector<uint8_t> data = testutil::read_file(b.loader);
    // The reader takes over the buffer it is given, so it gets a copy of its own in a unique_ptr
    // instead of the vector's memory.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
    std::memcpy(copy.get(), data.data(), data.size());
    CZTBoot boot(std::move(copy), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(boot.ObjectInit(), ZTBOOT_OK);
    struct {
        ENUM_ZTBOOTENTRY kind;
        const char* name;
        size_t bytes;
    } entries[] = {{BOOT_ENTRY_471, "DdrUsb", 3000}, {BOOT_ENTRY_LOADER, "FlashData", 4100},
                   {BOOT_ENTRY_LOADER, "FlashBoot", 9000}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        int idx = boot.GetIndexByName(e.kind, e.name);
        // A name that is not found must stop the test here: the index is cast to uint8_t next, and
        // -1 would become 255 and look like a real position.
        ASSERT_GE(idx, 0);
        uint32_t size = 0, offset = 0, delay = 0;
        ASSERT_TRUE(boot.GetEntryProperty(e.kind, static_cast<uint8_t>(idx), size, offset, delay, nullptr));
        std::string p = "part(d['files'][0], '" + std::string(e.name) + "')";
        EXPECT_EQ(jq(j, p + "['offset']", tmp.path()), std::to_string(offset));
        // The size is held to the number of bytes handed to ldrjoin, such as 4100 for FlashData,
        // while the offset above is held to what the container reader returned.
        EXPECT_EQ(jq(j, p + "['size']", tmp.path()), std::to_string(e.bytes));
    }
    EXPECT_EQ(jq(j, "[c['ok'] for c in d['files'][0]['checks']]", tmp.path()), "True\nTrue");

    // The text report lists the same parts.
    RunResult t = fwinfo({b.loader});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("format: loader"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("FlashBoot"), std::string::npos) << t.out;
    // The spaces are part of what is checked: the value has to start 15 characters after the
    // beginning of the field name.
    EXPECT_NE(t.out.find("version        3.7"), std::string::npos) << t.out;
}

TEST(Formats, UpdateImageShowsTheLoaderAndThePackageInside)
{
    ScopedTempDir tmp;
    Built b = build_update(tmp);
    RunResult r = fwinfo_stdout({"--json", "--verify", b.update}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string& j = r.out;
    const std::string top = "d['files'][0]";
    uint64_t loader = fs::file_size(b.loader), package = fs::file_size(b.package);
    EXPECT_EQ(jq(j, top + "['format']", tmp.path()), "update-image");
    EXPECT_EQ(jq(j, top + "['size']", tmp.path()), std::to_string(fs::file_size(b.update)));
    // The four parts have to follow one another without a gap: each offset is the sum of the sizes
    // before it, starting from the 102 byte header, and the file ends with the MD5 as 32
    // characters.
    EXPECT_EQ(jq(j, "[(p['name'], p['offset'], p['size']) for p in " + top + "['parts']]", tmp.path()),
              "('header', 0, 102)\n('loader', 102, " + std::to_string(loader) + ")\n('firmware', " +
                  std::to_string(102 + loader) + ", " + std::to_string(package) + ")\n('md5', " +
                  std::to_string(102 + loader + package) + ", 32)");
    EXPECT_EQ(jq(j, "part(" + top + ", 'loader')['format']", tmp.path()), "loader");
    // The package's items in package-file order, each with its own format.
    std::string fw = "part(" + top + ", 'firmware')";
    // The slice leaves out the package's first two parts, which come before the items listed in
    // package-file.
    EXPECT_EQ(jq(j, "[p['name'] for p in " + fw + "['parts'][2:]]", tmp.path()),
              "package-file\nbootloader\nparameter\nuboot");
    EXPECT_EQ(jq(j, "part(" + fw + ", 'bootloader')['format']", tmp.path()), "loader");
    EXPECT_EQ(jq(j, "part(" + fw + ", 'parameter')['format']", tmp.path()), "parameter");
    EXPECT_EQ(jq(j, "part(" + fw + ", 'uboot')['fields']['flash_offset']", tmp.path()), "0x00002000");
    EXPECT_EQ(jq(j, "part(" + fw + ", 'uboot')['size']", tmp.path()), "70000");
    // Every digest and CRC inside was checked and passed.
    EXPECT_EQ(jq(j, "sorted(set(c['what'].split(': ')[-1] for c in " + top + "['checks'] if c['ok']))", tmp.path()),
              "loader CRC-32\nloader entry bounds\npackage items inside the package\npackage length\n"
              "parameter wrapper CRC-32\nupdate image MD5");
    // The list above looks at passed checks only, so a failure in one copy of the loader could
    // hide behind the success of the other. This line closes that gap.
    EXPECT_EQ(jq(j, "all(c['ok'] for c in " + top + "['checks'])", tmp.path()), "True");
}

TEST(Formats, SparseImageFromImg2simg)
{
    if (!testutil::have_tool("img2simg"))
        GTEST_SKIP() << "img2simg (android-sdk-libsparse-utils) is not installed";
    ScopedTempDir tmp;
    std::vector<uint8_t> raw(1 << 20, 0);
    std::vector<uint8_t> data = noise(40000, 9);
    // Byte 512 * 1024 divided by the 4096 byte block size is block 128. The 40000 bytes fill nine
    // blocks and part of a tenth, whose last 960 bytes stay zero, so ten raw blocks are expected.
    std::copy(data.begin(), data.end(), raw.begin() + 512 * 1024);
    testutil::write_file(tmp / "raw.bin", raw);
    ASSERT_EQ(testutil::sh("img2simg '" + (tmp / "raw.bin") + "' '" + (tmp / "s.img") + "'").status, 0);
    RunResult r = fwinfo_stdout({"--json", "--verify", tmp / "s.img"}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string top = "d['files'][0]";
    EXPECT_EQ(jq(r.out, top + "['format']", tmp.path()), "sparse");
    EXPECT_EQ(jq(r.out, top + "['fields']['block_size']", tmp.path()), "4096");
    EXPECT_EQ(jq(r.out, top + "['fields']['expanded_size']", tmp.path()), std::to_string(raw.size()));
    // The chunks cover the image's blocks in order: a don't-care or fill
    // run, the 40000 bytes of data as 10 raw blocks at block 128, the rest.
    EXPECT_EQ(jq(r.out, "[(p['fields']['type'], p['fields']['first_block'], p['fields']['blocks']) for p in " + top +
                             "['parts'][1:] if p['fields']['type'] == 'raw']",
                 tmp.path()),
              "('raw', 128, 10)");
    // 1 MiB is 256 blocks of 4096 bytes. The sum includes the chunks without stored data, so a
    // chunk that was dropped or counted twice changes it.
    EXPECT_EQ(jq(r.out, "sum(p['fields']['blocks'] for p in " + top + "['parts'][1:])", tmp.path()), "256");
    EXPECT_EQ(jq(r.out, "[c['what'] for c in " + top + "['checks'] if c['ok']]", tmp.path()), "sparse chunk sizes");
}

TEST(Formats, AndroidBootImageFromMkbootimg)
{
    if (!testutil::have_tool("mkbootimg"))
        GTEST_SKIP() << "mkbootimg is not installed";
    ScopedTempDir tmp;
    testutil::write_file(tmp / "kernel", noise(5000, 1));
    testutil::write_file(tmp / "ramdisk", noise(3000, 2));
    testutil::write_file(tmp / "dtb", noise(700, 3));
    // The sections start on 4096 byte pages but are reported with their real sizes. The kernel's
    // 5000 bytes take two pages, so the ramdisk starts at 4096 + 8192 = 12288; its 3000 bytes take
    // one page, which puts the dtb at 16384.
    struct Case {
        const char* version;
        std::string parts;  // name, offset, size
    } cases[] = {
        {"0", "('header', 0, 4096)\n('kernel', 4096, 5000)\n('ramdisk', 12288, 3000)"},
        {"2", "('header', 0, 4096)\n('kernel', 4096, 5000)\n('ramdisk', 12288, 3000)\n('dtb', 16384, 700)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::string img = tmp / (std::string("boot") + c.version + ".img");
        // The --dtb option is added for header version 2 alone, matching the extra part in that
        // row. The --board text is what the report gives as the image's name.
        std::string cmd = "mkbootimg --kernel '" + (tmp / "kernel") + "' --ramdisk '" + (tmp / "ramdisk") +
                          "' --pagesize 4096 --cmdline 'console=ttyS2 quiet' --board demo --header_version " +
                          c.version + (std::string(c.version) == "2" ? " --dtb '" + (tmp / "dtb") + "'" : "") +
                          " -o '" + img + "'";
        RunResult mk = testutil::sh(cmd);
        ASSERT_EQ(mk.status, 0) << mk.out;
        RunResult r = fwinfo_stdout({"--json", img}, tmp.path());
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string top = "d['files'][0]";
        EXPECT_EQ(jq(r.out, top + "['format']", tmp.path()), "boot-image");
        EXPECT_EQ(jq(r.out, top + "['fields']['header_version']", tmp.path()), c.version);
        EXPECT_EQ(jq(r.out, top + "['fields']['page_size']", tmp.path()), "4096");
        EXPECT_EQ(jq(r.out, top + "['fields']['kernel_size']", tmp.path()), "5000");
        EXPECT_EQ(jq(r.out, top + "['fields']['cmdline']", tmp.path()), "console=ttyS2 quiet");
        EXPECT_EQ(jq(r.out, top + "['fields']['name']", tmp.path()), "demo");
        EXPECT_EQ(jq(r.out, "[(p['name'], p['offset'], p['size']) for p in " + top + "['parts']]", tmp.path()),
                  c.parts);
    }
}

TEST(Formats, GptImageFromSgdisk)
{
    if (!testutil::have_tool("sgdisk"))
        GTEST_SKIP() << "sgdisk (gdisk) is not installed";
    ScopedTempDir tmp;
    std::string img = tmp / "disk.img";
    ASSERT_EQ(testutil::sh("truncate -s 8M '" + img + "'").status, 0);
    // Partition ends are inclusive sector numbers: 2048 to 4095 is 2048 sectors or 1 MiB, and 4096
    // to 16000 is 11905 sectors or 6095360 bytes. Forgetting the last sector would make each size
    // 512 bytes short.
    RunResult mk = testutil::sh("sgdisk -n 1:2048:4095 -c 1:uboot -u 1:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d "
                                "-n 2:4096:16000 -c 2:rootfs -A 2:set:2 '" + img + "'");
    ASSERT_EQ(mk.status, 0) << mk.out;
    RunResult r = fwinfo_stdout({"--json", "--verify", img}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string top = "d['files'][0]";
    EXPECT_EQ(jq(r.out, top + "['format']", tmp.path()), "gpt-image");
    EXPECT_EQ(jq(r.out, top + "['fields']['partitions']", tmp.path()), "2");
    // The partitions are picked by name because the report also lists parts that are not
    // partitions, such as the tables.
    EXPECT_EQ(jq(r.out, "[(p['name'], p['offset'], p['size']) for p in " + top +
                             "['parts'] if p['name'] in ('uboot', 'rootfs')]",
                 tmp.path()),
              "('uboot', 1048576, 1048576)\n('rootfs', 2097152, " + std::to_string((16000 - 4096 + 1) * 512) + ")");
    // A GPT stores the first three groups of a GUID in little-endian order and the last two as
    // written. The fixed GUID has different bytes throughout, so a group left unswapped gives
    // another text.
    EXPECT_EQ(jq(r.out, "part(" + top + ", 'uboot')['fields']['unique_guid']", tmp.path()),
              "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // The option -A 2:set:2 sets attribute bit 2 of partition 2, and 1 << 2 is 4.
    EXPECT_EQ(jq(r.out, "part(" + top + ", 'rootfs')['fields']['attributes']", tmp.path()), "0x0000000000000004");
    // sgdisk writes the backup table too; all four CRCs are checked.
    EXPECT_EQ(jq(r.out, "sorted(c['what'] for c in " + top + "['checks'] if 'CRC' in c['what'] and c['ok'])",
                 tmp.path()),
              "gpt backup entries CRC-32\ngpt backup header CRC-32\ngpt entries CRC-32\ngpt header CRC-32");
}

// The backup array is where and as long as the backup header says: a
// primary header whose entry count was changed does not cut it short.
TEST(Formats, GptBackupArrayOfItsOwnHeader)
{
    if (!testutil::have_tool("sgdisk"))
        GTEST_SKIP() << "sgdisk (gdisk) is not installed";
    ScopedTempDir tmp;
    std::string img = tmp / "disk.img";
    ASSERT_EQ(testutil::sh("truncate -s 1M '" + img + "'").status, 0);
    ASSERT_EQ(testutil::sh("sgdisk -n 1:34:1000 -c 1:data '" + img + "'").status, 0);
    std::vector<uint8_t> disk = testutil::read_file(img);
    put_le32(disk.data() + SECTOR_SIZE + offsetof(GPT_HEADER, uiEntryCount), 64);
    testutil::write_file(img, disk);
    RunResult r = fwinfo_stdout({"--json", "--verify", img}, tmp.path());
    const std::string top = "d['files'][0]";
    EXPECT_EQ(jq(r.out, "[(p['name'], p['size']) for p in " + top + "['parts'] if 'backup' in p['name']]",
                 tmp.path()),
              "('backup entries', 16384)\n('backup header', 512)");
    EXPECT_EQ(jq(r.out, "[(c['what'], c['ok']) for c in " + top + "['checks'] if 'CRC' in c['what']]", tmp.path()),
              "('gpt header CRC-32', False)\n('gpt entries CRC-32', False)\n('gpt backup entries CRC-32', True)\n"
              "('gpt backup header CRC-32', True)");
}

TEST(Formats, IdblockFromTheBuilderOfCommon)
{
    ScopedTempDir tmp;
    std::vector<uint8_t> ddr = noise(3000, 5), loader = noise(9000, 6);
    uint32_t d = static_cast<uint32_t>(idb_round_sectors(ddr.size()));
    uint32_t l = static_cast<uint32_t>(idb_round_sectors(loader.size()));
    std::vector<uint8_t> idb((4 + d + l) * SECTOR_SIZE, 0);
    ASSERT_EQ(MakeIDBlockData(ddr.data(), loader.data(), idb.data(), d, l, static_cast<uint32_t>(ddr.size()),
                              static_cast<uint32_t>(loader.size())),
              IDB_OK);
    testutil::write_file(tmp / "idb.bin", idb);
    RunResult r = fwinfo_stdout({"--json", "--verify", tmp / "idb.bin"}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string top = "d['files'][0]";
    EXPECT_EQ(jq(r.out, top + "['format']", tmp.path()), "idblock");
    EXPECT_EQ(jq(r.out, top + "['fields']['layout']", tmp.path()), "standard");
    EXPECT_EQ(jq(r.out, top + "['fields']['data_sectors']", tmp.path()), std::to_string(d));
    EXPECT_EQ(jq(r.out, top + "['fields']['code_sectors']", tmp.path()), std::to_string(d + l));
    EXPECT_EQ(jq(r.out, "[(p['name'], p['offset'], p['size']) for p in " + top + "['parts'][4:]]", tmp.path()),
              "('ddr', 2048, " + std::to_string(d * 512) + ")\n('loader', " + std::to_string(2048 + d * 512) + ", " +
                  std::to_string(l * 512) + ")");
    // In file order: the checks of the whole IDBlock, then that of sector 2.
    EXPECT_EQ(jq(r.out, "[c['what'] for c in " + top + "['checks'] if c['ok']]", tmp.path()),
              "idblock sector layout\nidblock boot code CRC-32\nidblock header CRC-16");
}

}  // namespace

namespace {

// The demo's other writers: Bindery (from its INI description), vellum's
// DDR signing, the U-Boot, trust and boot image headers the demo writes,
// ingot's programmer images (from the parameter file's partitions).
TEST(Formats, DemoFilesShowWhatTheirWritersPutThere)
{
    const std::string& d = demo_dir();
    ScopedTempDir tmp;
    // Divisions by 512 turn byte offsets into sectors, the unit of the expected values. They can
    // be checked against each other: in Firmware.img, vendor starts at 8 and has 56 sectors, so it
    // ends at 64, where idblock begins.
    struct {
        const char* file;
        const char* question;  // over f = the file's report
        const char* answer;
    } cases[] = {
        {"bindery/Firmware.img", "f['format']", "firmware-img"},
        {"bindery/Firmware.img", "[(p['name'], p['offset'] // 512, p['size'] // 512) for p in f['parts'][2:5]]",
         "('vendor', 8, 56)\n('idblock', 64, 1024)\n('uboot', 8192, 2048)"},
        {"bindery/Firmware.img", "part(f, 'boot')['fields']['data_length']", "262144"},
        {"bindery/Firmware.img", "[p['format'] for p in part(f, 'idblock')['parts']]", "idblock\nidblock"},
        {"signed/ddr_test.cfg", "(f['fields']['table_offset'], f['fields']['item_offset'], f['fields']['item_size'])",
         "(64, 128, 1500)"},
        {"signed/ddr_test.cfg", "part(f, 'secure header')['fields']['tag']", "RSAK"},
        {"src/Image/uboot.img", "(f['format'], f['fields']['copies'], f['fields']['digest_length'])",
         "('uboot-image', 2, 32)"},
        {"src/Image/trust.img", "(f['format'], f['fields']['components'], f['fields']['signature_offset'])",
         "('trust-image', 2, 896)"},
        {"signed/loader_old.bin", "(f['fields']['loader_format'], f['fields']['signed'])", "('old', True)"},
        {"ingot/emmc/out_image.bin", "[(p['name'], p['offset'] // 512) for p in f['parts'] if 'first_lba' in p.get('fields', {})]",
         "('uboot', 8192)\n('trust', 10240)\n('boot', 12288)\n('rootfs', 16384)"},
        {"ingot/emmc/out_image.bin", "[p['offset'] // 512 for p in f['parts'] if p['name'].startswith('idblock')]",
         "64\n1088"},
        {"ingot/spinand", "[(p['name'], p['fields'].get('start_block')) for p in f['parts']][:3]",
         "('idblock.img', 0)\n('uboot.img', 32)\n('trust.img', 40)"},
        {"ingot/slc", "(f['fields']['page_size'], f['fields']['spare_size'], f['fields']['pages_per_block'])",
         "(2048, 64, 64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.question);
        RunResult r = fwinfo_stdout({"--json", d + "/" + c.file}, tmp.path());
        // A run that fails ends the whole test here, as its output could not be queried, whereas a
        // wrong answer below lets the remaining rows go on.
        ASSERT_EQ(r.status, 0) << r.out;
        // The question is wrapped in a Python lambda, which binds f to the report of the one file
        // given, so a row can use f several times without repeating d['files'][0].
        EXPECT_EQ(jq(r.out, std::string("(lambda f: ") + c.question + ")(d['files'][0])", tmp.path()), c.answer);
    }
}

// fwinfo reads an IDBlock by the rules vellum's verifier takes it apart
// with: the sizes of an old one, the item table of a new one.
TEST(Formats, IdblockReadByTheRulesOfTheVerifier)
{
    ScopedTempDir tmp;
    std::vector<uint8_t> ddr = noise(2000, 7), loader = noise(4000, 8);
    std::vector<uint8_t> old_idb(16 * SECTOR_SIZE, 0);
    ASSERT_EQ(MakeIDBlockData(ddr.data(), loader.data(), old_idb.data(), 4, 8, 2000, 4000), IDB_OK);
    rc4(old_idb.data(), SECTOR_SIZE);
    put_le16(old_idb.data() + offsetof(ZT28_IDB_SEC0, usBootDataSize), 10);
    put_le16(old_idb.data() + offsetof(ZT28_IDB_SEC0, usBootCodeSize), 8);
    rc4(old_idb.data(), SECTOR_SIZE);
    // A "ZTNS" header whose item 0 is the 8 sectors behind it.
    auto new_idb = [](uint16_t items) {
        std::vector<uint8_t> b(SECURE_HEADER_SIZE + 4096, 0);
        put_le32(b.data(), ZTNS_MAGIC);
        put_le16(b.data() + offsetof(NIDB_HEADER, usItemCount), items);
        put_le16(b.data() + offsetof(NIDB_HEADER, items) + offsetof(NIDB_ITEM, usOffset), 4);
        put_le16(b.data() + offsetof(NIDB_HEADER, items) + offsetof(NIDB_ITEM, usSize), 8);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* failed;  // a failed check, "what: detail"; "" for none
        const char* parts;
    } cases[] = {
        {"old, data part over the boot code", old_idb,
         "idblock sector layout: the data part (10 sectors) is longer than the boot code (8 sectors)",
         "sector 0\nsector 1\nsector 2\nsector 3\nddr"},
        {"new, one item", new_idb(1), "", "secure header\nitem 0"},
        {"new, no items", new_idb(0), "", "secure header\nboot code"},
        {"new, eight items", new_idb(8), "idblock layout: the item table holds 8 items, at most 7",
         "secure header\nboot code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::write_file(tmp / "idb.bin", c.file);
        RunResult r = fwinfo_stdout({"--json", "--verify", tmp / "idb.bin"}, tmp.path());
        const std::string top = "d['files'][0]";
        const std::string failed =
            jq(r.out, "[c['what'] + ': ' + c['detail'] for c in " + top + "['checks'] if not c['ok']]", tmp.path());
        if (*c.failed)
            EXPECT_NE(failed.find(c.failed), std::string::npos) << failed;
        else
            EXPECT_EQ(failed, "");
        EXPECT_EQ(jq(r.out, "[p['name'] for p in " + top + "['parts']]", tmp.path()), c.parts);
    }
}

}  // namespace
