// fwinfo --diff over pairs of files made by the project's own writers (the
// loader-container builder, ldrjoin, parcelkit, fwstitch, ingot, vellum
// through the demo) where one thing changes at a time: each change must be
// reported exactly, and nothing else.
#include <fstream>

#include "common/formats/sparse.h"
#include "common/formats/idblock.h"
#include "fwinfo/diff.h"
#include "fwinfo/inspect.h"
#include "fwinfo/source.h"
#include "fwinfo_env.h"
#include "support/fixtures.h"
#include "support/packed.h"

namespace {

using namespace fwtest;
using testfix::Bytes;
using testfix::LoaderEntry;
using testfix::LoaderLayout;

// Standard error alone, with the exit status.
RunResult fwinfo_stderr(const std::vector<std::string>& args)
{
    std::string cmd = "'" + testutil::bin("fwinfo") + "'";
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    RunResult r = testutil::sh(cmd + " 2>&1 >/dev/null; echo \"status $?\"");
    size_t at = r.out.rfind("status ");
    RunResult out;
    out.status = std::stoi(r.out.substr(at + 7));
    out.out = r.out.substr(0, at);
    return out;
}

std::vector<LoaderEntry> loader_entries()
{
    return {{BOOT_ENTRY_471, testfix::wide("DdrUsb"), testfix::pattern(3000, 1)},
            {BOOT_ENTRY_LOADER, testfix::wide("FlashData"), testfix::pattern(4100, 2)},
            {BOOT_ENTRY_LOADER, testfix::wide("FlashBoot"), testfix::pattern(9000, 3)}};
}

LoaderLayout loader_layout()
{
    LoaderLayout l;
    l.chip = 0x32323030;
    l.version = 0x0307;
    l.time = {2026, 5, 4, 3, 2, 1};
    return l;
}

// Bytes that differ between the last four bytes (the CRC) of two
// containers, and the first of them.
std::pair<size_t, size_t> crc_counts(const Bytes& a, const Bytes& b)
{
    size_t n = 0, first = 4;
    for (size_t i = 0; i < 4; ++i)
        if (a[a.size() - 4 + i] != b[b.size() - 4 + i]) {
            ++n;
            first = std::min(first, i);
        }
    return {n, first};
}

// "N byte(s) differ(s), the first at +0xK" of the CRC.
std::string crc_change(const Bytes& a, const Bytes& b)
{
    auto [n, first] = crc_counts(a, b);
    return std::to_string(n) + (n == 1 ? " byte differs" : " bytes differ") + ", the first at +0x" +
           std::to_string(first);
}

std::string crc_text(const Bytes& c)
{
    return hex_text(get_le32(c.data() + c.size() - 4));
}

std::string head_lines(const std::string& a, const std::string& b, const char* format)
{
    return "old: " + a + "\nnew: " + b + "\nformat: " + std::string(format) + "\n";
}

TEST(Diff, IdenticalFilesAreEqualWithNoPartLines)
{
    ScopedTempDir tmp;
    Bytes c = testfix::make_loader_container(loader_layout(), loader_entries());
    testutil::write_file(tmp / "a.bin", c);
    testutil::write_file(tmp / "b.bin", c);
    RunResult r = fwinfo({"--diff", tmp / "a.bin", tmp / "b.bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, head_lines(tmp / "a.bin", tmp / "b.bin", "loader") +
                         "0 parts changed, 0 added, 0 removed; 0 bytes differ\n");
    r = fwinfo_stdout({"--diff", "--json", tmp / "a.bin", tmp / "b.bin"}, tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(jq(r.out, "(d['equal'], d['parts'], d['fields'], d['differing_bytes'])", tmp.path()),
              "(True, [], [], 0)");
}

// One change at a time in a loader container from the shared builder.
TEST(Diff, LoaderChangesOneAtATime)
{
    ScopedTempDir tmp;
    const Bytes base = testfix::make_loader_container(loader_layout(), loader_entries());
    struct Case {
        const char* name;
        Bytes other;
        std::string expected;  // the lines after "format:"
    };
    std::vector<Case> cases;
    {
        // Three bytes of one entry's data, the first 16 bytes in.
        std::vector<LoaderEntry> e = loader_entries();
        for (size_t at : {16, 17, 4000})
            e[2].data[at] ^= 0x40;
        Bytes c = testfix::make_loader_container(loader_layout(), e);
        cases.push_back({"one entry's data", c,
                         "fields:\n  crc32: " + crc_text(base) + " -> " + crc_text(c) +
                             "\nparts:\n  loader:FlashBoot  changed: 3 bytes differ, the first at +0x10\n"
                             "  crc32  changed: " + crc_change(base, c) + "\n"
                             "2 parts changed, 0 added, 0 removed; " +
                             std::to_string(3 + std::stoi(crc_change(base, c))) + " bytes differ\n"});
    }
    {
        // The release time, one second later.
        LoaderLayout l = loader_layout();
        l.time.ucSecond = 2;
        Bytes c = testfix::make_loader_container(l, loader_entries());
        cases.push_back({"release time", c,
                         "fields:\n  release_time: 2026-05-04T03:02:01 -> 2026-05-04T03:02:02\n  crc32: " +
                             crc_text(base) + " -> " + crc_text(c) +
                             "\nparts:\n  header  changed: 1 byte differs, the first at +0x14\n"
                             "  crc32  changed: " + crc_change(base, c) + "\n"
                             "2 parts changed, 0 added, 0 removed; " +
                             std::to_string(1 + std::stoi(crc_change(base, c))) + " bytes differ\n"});
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testutil::write_file(tmp / "old.bin", base);
        testutil::write_file(tmp / "new.bin", k.other);
        RunResult r = fwinfo({"--diff", tmp / "old.bin", tmp / "new.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, head_lines(tmp / "old.bin", tmp / "new.bin", "loader") + k.expected);
    }
}

// An entry that grows moves the entries after it; an entry of a repeated
// name is told apart by its place.
TEST(Diff, MovedPartsAndRepeatedNames)
{
    ScopedTempDir tmp;
    std::vector<LoaderEntry> e = loader_entries();
    e.push_back({BOOT_ENTRY_LOADER, testfix::wide("FlashData"), testfix::pattern(500, 9)});
    Bytes a = testfix::make_loader_container(loader_layout(), e);
    e[0].data.resize(3016, 0xEE);
    e[3].data[499] ^= 1;
    Bytes b = testfix::make_loader_container(loader_layout(), e);
    testutil::write_file(tmp / "a.bin", a);
    testutil::write_file(tmp / "b.bin", b);
    RunResult r = fwinfo_stdout({"--diff", "--json", tmp / "a.bin", tmp / "b.bin"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jq(r.out, "[(p['path'], p['status'], p['differing_bytes'], p['first_difference']) for p in d['parts']]",
                 tmp.path()),
              // The header is the same (the tables stay where they were); the
              // records' size (at +49) and data offsets (at +45) change.
              "('471 table', 'changed', 1, 49)\n"
              "('loader table', 'changed', 3, 45)\n"
              "('471:DdrUsb', 'changed', 16, 3000)\n"
              "('loader:FlashData', 'moved', 0, None)\n"
              "('loader:FlashBoot', 'moved', 0, None)\n"
              "('loader:FlashData#2', 'changed', 1, 499)\n"
              "('crc32', 'changed', " + std::to_string(crc_counts(a, b).first) + ", " +
                  std::to_string(crc_counts(a, b).second) + ")");
    EXPECT_EQ(jq(r.out, "[(p['old']['offset'], p['new']['offset']) for p in d['parts'] if p['status'] == 'moved']",
                 tmp.path()),
              "(3330, 3346)\n(7430, 7446)");
}

// Points loader entry i (in record order) at [off, off + size) of the container.
void point_entry(Bytes& c, size_t i, uint32_t off, uint32_t size)
{
    const size_t rec = 102 + sizeof(STRUCT_ZTBOOT_ENTRY) * i;
    put_le32(c.data() + rec + offsetof(STRUCT_ZTBOOT_ENTRY, dwDataOffset), off);
    put_le32(c.data() + rec + offsetof(STRUCT_ZTBOOT_ENTRY, dwDataSize), size);
    testfix::reseal_loader(c);
}

// Entries whose data overlap: each is counted over its own bytes, and the
// shared bytes are read once. Entries that overlap at a different distance
// in each file, many times over, are refused rather than read again and again.
TEST(Diff, OverlappingParts)
{
    ScopedTempDir tmp;
    std::vector<LoaderEntry> e;
    e.push_back({BOOT_ENTRY_LOADER, testfix::wide("Big"), testfix::pattern(1 << 20, 5)});
    for (int i = 0; i < 40; ++i)
        e.push_back({BOOT_ENTRY_LOADER, testfix::wide("E" + std::to_string(i)), Bytes(1, 0)});
    Bytes a = testfix::make_loader_container(loader_layout(), e);
    const uint32_t data = 102 + 41 * sizeof(STRUCT_ZTBOOT_ENTRY);
    point_entry(a, 1, data, 3000);
    point_entry(a, 2, data + 1000, 3000);
    Bytes b = a;
    b[data + 2000] ^= 1;
    testfix::reseal_loader(b);
    testutil::write_file(tmp / "a.bin", a);
    testutil::write_file(tmp / "b.bin", b);
    RunResult r = fwinfo_stdout({"--diff", "--json", tmp / "a.bin", tmp / "b.bin"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jq(r.out, "[(p['path'], p['differing_bytes'], p['first_difference']) for p in d['parts'] if "
                        "p['path'] != 'crc32']",
                 tmp.path()),
              "('loader:Big', 1, 2000)\n('loader:E0', 1, 2000)\n('loader:E1', 1, 1000)");

    // Entry i at data + i in the old file and data + 2i in the new one, each
    // nearly the whole of the big entry: forty distances, forty reads.
    for (uint32_t i = 1; i <= 40; ++i) {
        point_entry(a, i, data + i, (1 << 20) - 100);
        point_entry(b, i, data + 2 * i, (1 << 20) - 100);
    }
    testutil::write_file(tmp / "a.bin", a);
    testutil::write_file(tmp / "b.bin", b);
    RunResult err = fwinfo_stderr({"--diff", tmp / "a.bin", tmp / "b.bin"});
    EXPECT_EQ(err.status, 2);
    EXPECT_EQ(err.out, "fwinfo: " + (tmp / "a.bin") + " against " + (tmp / "b.bin") +
                           ": the parts overlap too much to be compared\n");
    // The same file twice is one distance: read once, and equal.
    EXPECT_EQ(fwinfo({"--diff", tmp / "a.bin", tmp / "a.bin"}).status, 0);
}

// A package of the given items (Image/NAME.img each) with a GPT parameter
// file, packed by parcelkit into DIR/firmware.img and with the builder's
// loader by fwstitch into DIR/update.img; returns the update image.
struct Package {
    std::string partitions;  // the mtdparts list
    std::vector<std::pair<std::string, Bytes>> items;
};

std::string make_update(const std::string& dir, const Package& p)
{
    fs::create_directories(dir);
    const Bytes loader = testfix::make_loader_container(loader_layout(), loader_entries());
    testutil::write_file(dir + "/loader.bin", loader);
    const std::string parameter = "FIRMWARE_VER: 1.0\nTYPE: GPT\nCMDLINE: mtdparts=zt:" + p.partitions + "\n";
    std::vector<testfix::PackageFile> files = {{"bootloader", "Image/loader.bin", loader},
                                               {"parameter", "parameter.txt", Bytes(parameter.begin(), parameter.end())}};
    for (const auto& it : p.items)
        files.push_back({it.first, "Image/" + it.first + ".img", it.second});
    // One release time for both sides, whatever second each is packed in.
    const std::vector<std::string> epoch = {"SOURCE_DATE_EPOCH=1700000000"};
    testfix::pack_package(testfix::write_package_dir(dir + "/pkg", files), dir + "/firmware.img", epoch);
    return testfix::stitch_update("ZT2200", dir + "/loader.bin", dir + "/firmware.img", dir + "/update.img", epoch);
}

// ingot's eMMC image of an update image.
std::string make_emmc(const std::string& update, const std::string& dir)
{
    fs::create_directories(dir);
    RunResult r = testutil::run({testutil::bin("ingot"), "-i", update, "-t", "emmc", "-o", dir});
    EXPECT_EQ(r.status, 0) << r.out;
    return dir + "/out_image.bin";
}

const char kParts[] = "0x800@0x2000(uboot),0x800@0x2800(boot),-@0x4000(rootfs:grow)";

Package base_package()
{
    return {kParts, {{"uboot", testfix::pattern(70000, 4)}, {"boot", testfix::pattern(300000, 5)},
                     {"rootfs", testfix::pattern(600000, 6)}}};
}

// Lines of an MD5 field change: the hex digits that differ and the first.
std::string md5_line(const std::string& a, const std::string& b)
{
    Bytes x = testutil::read_file(a), y = testutil::read_file(b);
    size_t n = 0, first = 32;
    for (size_t i = 0; i < 32; ++i)
        if (x[x.size() - 32 + i] != y[y.size() - 32 + i]) {
            ++n;
            first = std::min(first, i);
        }
    return std::to_string(n) + " bytes differ, the first at +" + hex_text(first, 1);
}

std::string md5_of(const std::string& path)
{
    Bytes x = testutil::read_file(path);
    return std::string(x.end() - 32, x.end());
}

TEST(Diff, OnePackageItemInTheUpdateImageAndOnePartitionInItsEmmcImage)
{
    ScopedTempDir tmp;
    std::string a = make_update(tmp / "a", base_package());
    Package p = base_package();
    p.items[1].second[1000] ^= 0xFF;
    p.items[1].second[1001] ^= 0x01;
    std::string b = make_update(tmp / "b", p);
    RunResult r = fwinfo({"--diff", a, b});
    EXPECT_EQ(r.status, 1);
    // The package starts in the first 0x20000 bytes of the image, the boot
    // item in the package past 0x17000: 0x3e8 is byte 1000 of the item.
    const std::string item_at = jq(fwinfo_stdout({"--json", a}, tmp.path()).out,
                                   "hex(part(part(d['files'][0], 'firmware'), 'boot')['offset'] - "
                                   "part(d['files'][0], 'firmware')['offset'] + 1000)",
                                   tmp.path());
    EXPECT_EQ(r.out, head_lines(a, b, "update-image") + "fields:\n  md5: " + md5_of(a) + " -> " + md5_of(b) +
                         "\nparts:\n  firmware  changed: 2 bytes differ, the first at +" + item_at +
                         "\n    boot  changed: 2 bytes differ, the first at +0x3e8\n  md5  changed: " +
                         md5_line(a, b) + "\n3 parts changed, 0 added, 0 removed; " +
                         std::to_string(2 + std::stoi(md5_line(a, b))) + " bytes differ\n");

    // In ingot's eMMC images only the partition differs.
    std::string ea = make_emmc(a, tmp / "a/emmc"), eb = make_emmc(b, tmp / "b/emmc");
    r = fwinfo({"--diff", ea, eb});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head_lines(ea, eb, "gpt-image") +
                         "parts:\n  boot  changed: 2 bytes differ, the first at +0x3e8\n"
                         "1 part changed, 0 added, 0 removed; 2 bytes differ\n");
}

TEST(Diff, APartitionAdded)
{
    ScopedTempDir tmp;
    std::string a = make_update(tmp / "a", base_package());
    Package p = base_package();
    p.partitions = "0x800@0x2000(uboot),0x800@0x2800(boot),0x400@0x3000(extra),-@0x4000(rootfs:grow)";
    p.items.push_back({"extra", testfix::pattern(5000, 8)});
    std::string c = make_update(tmp / "c", p);
    std::string ea = make_emmc(a, tmp / "a/emmc"), ec = make_emmc(c, tmp / "c/emmc");
    RunResult r = fwinfo_stdout({"--diff", "--json", ea, ec}, tmp.path());
    EXPECT_EQ(r.status, 1);
    // The table and its header, the new partition; the partitions before it
    // and their bytes are the same. rootfs, now the fourth entry, holds the
    // same bytes with the fourth entry's GUIDs.
    EXPECT_EQ(jq(r.out, "[(p['path'], p['status']) for p in d['parts']]", tmp.path()),
              "('gpt header', 'changed')\n('gpt entries', 'changed')\n('extra', 'added')\n('rootfs', 'changed')");
    EXPECT_EQ(jq(r.out, "[p for p in d['parts'] if p['path'] == 'extra'][0]", tmp.path()),
              "{'path': 'extra', 'status': 'added', 'old': None, 'new': {'offset': 6291456, 'size': 524288}, "
              "'differing_bytes': 524288, 'first_difference': 0}");
    EXPECT_EQ(jq(r.out, "[p['differing_bytes'] for p in d['parts'] if p['path'] == 'rootfs'][0]", tmp.path()), "0");
    EXPECT_EQ(jq(r.out, "sorted((f['path'], f['name']) for f in d['fields'])", tmp.path()),
              "('', 'entries_crc')\n('', 'header_crc')\n('', 'partitions')\n('rootfs', 'type_guid')\n"
              "('rootfs', 'unique_guid')");
    EXPECT_EQ(jq(r.out, "[(f['old'], f['new']) for f in d['fields'] if f['name'] == 'partitions']", tmp.path()),
              "(3, 4)");

    // In the update image: the parameter item, the item table, the new item.
    r = fwinfo({"--diff", tmp / "a/update.img", tmp / "c/update.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n    extra  added: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n      item_count: 6 -> 7\n"), std::string::npos) << r.out;
    for (const char* same : {"uboot", "  boot", "rootfs", "bootloader", "  loader"})
        EXPECT_EQ(r.out.find(std::string(same) + "  "), std::string::npos) << same << "\n" << r.out;
}

// A sparse image from chunks: raw ones hold their blocks, fill ones a 4-byte value.
struct Chunk {
    uint16_t type;
    uint32_t blocks;
    Bytes data;
};

Bytes make_sparse(const std::vector<Chunk>& chunks)
{
    constexpr uint32_t kBlock = 4096;
    uint32_t total = 0;
    for (const Chunk& c : chunks)
        total += c.blocks;
    STRUCT_SPARSE_HEADER h{SPARSE_HEADER_MAGIC, 1, 0, 28, 12, kBlock, total,
                           static_cast<uint32_t>(chunks.size()), 0};
    Bytes b(sizeof(h));
    std::memcpy(b.data(), &h, sizeof(h));
    for (const Chunk& c : chunks) {
        STRUCT_SPARSE_CHUNK ch{c.type, 0, c.blocks, static_cast<uint32_t>(12 + c.data.size())};
        size_t at = b.size();
        testfix::put_at(b, at, &ch, sizeof(ch));
        testfix::put_at(b, b.size(), c.data.data(), c.data.size());
    }
    return b;
}

TEST(Diff, SparseImagesWithOtherChunksButTheSameBlocks)
{
    ScopedTempDir tmp;
    Bytes data = testfix::pattern(4096, 7), zeros(4096, 0), twice = data;
    twice.insert(twice.end(), zeros.begin(), zeros.end());
    // Two raw blocks, or one raw block and a fill of zeros: the same blocks.
    Bytes raw = make_sparse({{CHUNK_TYPE_RAW, 2, twice}, {CHUNK_TYPE_DONT_CARE, 3, {}}});
    Bytes fill = make_sparse({{CHUNK_TYPE_RAW, 1, data}, {CHUNK_TYPE_FILL, 1, {0, 0, 0, 0}},
                              {CHUNK_TYPE_DONT_CARE, 3, {}}});
    Bytes other = make_sparse({{CHUNK_TYPE_RAW, 1, data}, {CHUNK_TYPE_FILL, 1, {1, 0, 0, 0}},
                               {CHUNK_TYPE_DONT_CARE, 3, {}}});
    testutil::write_file(tmp / "raw.img", raw);
    testutil::write_file(tmp / "fill.img", fill);
    testutil::write_file(tmp / "other.img", other);
    RunResult r = fwinfo({"--diff", tmp / "raw.img", tmp / "fill.img"});
    EXPECT_EQ(r.status, 1);
    // Bytes: the chunk count in the header (1); the first chunk's block count
    // and size (2) and its second block, only the old side has (4096); the
    // second chunk's type, block count and size (3) and the fill value only
    // the new side has (4); the third chunk (12).
    EXPECT_EQ(r.out, head_lines(tmp / "raw.img", tmp / "fill.img", "sparse") +
                         "content: same content, other encoding: 4118 bytes of its chunks differ\n"
                         "fields:\n  total_chunks: 2 -> 3\n"
                         "0 parts changed, 0 added, 0 removed, 1 re-encoded; 4118 bytes differ\n");
    // Another fill value: the blocks differ, and so do the chunks.
    r = fwinfo({"--diff", tmp / "fill.img", tmp / "other.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head_lines(tmp / "fill.img", tmp / "other.img", "sparse") +
                         "parts:\n  chunk 1  changed: 1 byte differs, the first at +0xc\n"
                         "      fill: 0x00000000 -> 0x00000001\n"
                         "1 part changed, 0 added, 0 removed; 1 byte differs\n");

    // Inside an update image: the item is the same content in another
    // encoding; the package around it changed.
    Package p = base_package();
    p.items[2].second = raw;
    std::string a = make_update(tmp / "a", p);
    p.items[2].second = fill;
    std::string b = make_update(tmp / "b", p);
    r = fwinfo_stdout({"--diff", "--json", a, b}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jq(r.out, "[(p['path'], p['status'], p.get('encoding_differs')) for p in d['parts'] if "
                        "p['path'].startswith('firmware/rootfs')]",
                 tmp.path()),
              "('firmware/rootfs', 'same', True)");
    // The same item as plain bytes: no longer a sparse image, and not read
    // as one on one side only.
    p.items[2].second = twice;
    std::string c = make_update(tmp / "c", p);
    r = fwinfo_stdout({"--diff", "--json", a, c}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jq(r.out, "[(p['path'], p['status']) for p in d['parts'] if p['path'].startswith('firmware/rootfs')]",
                 tmp.path()),
              "('firmware/rootfs', 'changed')");
    EXPECT_EQ(jq(r.out, "[f for f in d['fields'] if f['path'] == 'firmware/rootfs']", tmp.path()),
              "{'path': 'firmware/rootfs', 'name': 'format', 'old': 'sparse', 'new': None}");
}

// The demo's update image signed by vellum in one run and signed again
// through the offline round: the same content, every signature new.
TEST(Diff, AReSignedImageAndASignatureThatNoLongerHolds)
{
    const std::string& d = demo_dir();
    std::string a = d + "/signed/update.img", b = d + "/offline/update.img", pub = "--pubkey=" + d + "/keys/public_key.pem";
    RunResult r = fwinfo({"--diff", a, b});
    EXPECT_EQ(r.status, 1) << r.out;
    // Only signatures, the digest field and the loader's CRC: RSA-PSS signs
    // with a new salt every time.
    for (const char* line : {"\n    471:UsbHead  changed: ", "\n    loader:FlashHead  changed: ",
                             "\n      header 0  changed: ", "\n      header 1  changed: ",
                             "\n      signature  changed: ", "\n        signature block  changed: ",
                             "\n  md5  changed: ", "\n  signature  changed: "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find(" added: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("removed: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rootfs"), std::string::npos) << r.out;

    // One byte of the image's own signature changed: valid before, invalid after.
    ScopedTempDir tmp;
    Bytes img = testutil::read_file(a);
    img[img.size() - 10] ^= 0x20;
    testutil::write_file(tmp / "broken.img", img);
    r = fwinfo({"--diff", pub, a, tmp / "broken.img"});
    EXPECT_EQ(r.status, 1) << r.out;
    // The verdict, and the detail of each side: why it no longer holds.
    size_t at = r.out.find("\n  old ok    new FAIL  <<  update image signature: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(at + 1, r.out.find('\n', at + 1) - at).find(" -> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  old ok    new ok        update image MD5: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("parts:\n  signature  changed: 1 byte differs, the first at +0xf6\n"), std::string::npos)
        << r.out;
    r = fwinfo_stdout({"--diff", "--json", pub, a, tmp / "broken.img"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jq(r.out, "[(c['ok']) for c in d['checks']['new'] if c['what'] == 'update image signature'] + "
                        "[(c['ok']) for c in d['checks']['old'] if c['what'] == 'update image signature']",
                 tmp.path()),
              "False\nTrue");
    // The same file twice is equal, whatever its checks say.
    r = fwinfo({"--diff", pub, tmp / "broken.img", tmp / "broken.img"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Trouble gets exit status 2 and one line naming the file; bad input gets
// the lines of the plain inspector.
TEST(Diff, TroubleAndBadInput)
{
    ScopedTempDir tmp;
    Bytes loader = testfix::make_loader_container(loader_layout(), loader_entries());
    testutil::write_file(tmp / "loader.bin", loader);
    testutil::write_file(tmp / "noise.bin", testfix::pattern(5000, 3));
    Bytes cut(loader.begin(), loader.begin() + 200);
    testutil::write_file(tmp / "cut.bin", cut);
    std::string update = make_update(tmp / "u", base_package());
    Bytes u = testutil::read_file(update);
    u.resize(u.size() - 70000);
    testutil::write_file(tmp / "cut.img", u);
    const std::string l = tmp / "loader.bin";
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;  // empty: what the plain inspector says of the last file
    } cases[] = {
        {"other formats", {l, update},
         "fwinfo: " + l + " is loader, " + update + " is update-image: only files of one format are compared\n"},
        {"unknown", {l, tmp / "noise.bin"}, "fwinfo: " + (tmp / "noise.bin") + ": not a file format fwinfo knows\n"},
        {"missing", {tmp / "none.bin", l},
         "fwinfo: " + (tmp / "none.bin") + ": cannot open: No such file or directory\n"},
        {"folder", {demo_dir() + "/ingot/spinand", demo_dir() + "/ingot/slc"},
         "fwinfo: " + demo_dir() + "/ingot/spinand: --diff compares files; this is a folder\n"},
        {"not a programmer folder", {tmp.path(), l}, ""},
        {"cut loader", {l, tmp / "cut.bin"}, ""},
        {"cut update image", {update, tmp / "cut.img"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--diff"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = fwinfo_stderr(args);
        EXPECT_EQ(r.status, 2);
        if (!c.err.empty()) {
            EXPECT_EQ(r.out, c.err);
        } else {
            RunResult plain = fwinfo_stderr({c.args.front() == tmp.path() ? c.args.front() : c.args.back()});
            EXPECT_EQ(plain.status, 2);
            EXPECT_FALSE(plain.out.empty());
            EXPECT_EQ(r.out, plain.out);
        }
    }
    // IDBlocks scrambled with the build's key: --key-file is the key of both
    // files, as without --diff.
    for (uint8_t first : {2, 3}) {
        std::vector<uint8_t> idb((4 + 4 + 4) * SECTOR_SIZE, 0);
        uint8_t ddr[100] = {1}, code[100] = {first};
        ASSERT_EQ(MakeIDBlockData(ddr, code, idb.data(), 4, 4, 100, 100), IDB_OK);
        testutil::write_file(tmp / ("idb" + std::to_string(first)), idb);
    }
    testutil::write_file(tmp / "build.key", std::string(FWTOOLS_TEST_KEY) + "\n");
    testutil::write_file(tmp / "other.key", std::string("00112233445566778899aabbccddeeff\n"));
    RunResult k = fwinfo({"--diff", "--key-file=" + (tmp / "build.key"), tmp / "idb2", tmp / "idb3"});
    EXPECT_EQ(k.status, 1) << k.out;
    EXPECT_NE(k.out.find("format: idblock\n"), std::string::npos) << k.out;
    k = fwinfo_stderr({"--diff", "--key-file=" + (tmp / "other.key"), tmp / "idb2", tmp / "idb3"});
    EXPECT_EQ(k.status, 2);
    EXPECT_EQ(k.out, fwinfo_stderr({"--key-file=" + (tmp / "other.key"), tmp / "idb2", tmp / "idb3"}).out);
    // Usage errors.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--diff", l}, {"--diff", l, l, l}, {"--diff", "--verify", l, l}, {"--diff", "--raw", l, l},
             {"--diff", "--key-file=" + (tmp / "none.txt"), l, l}}) {
        RunResult r = fwinfo_stderr(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.out.rfind("fwinfo: ", 0), 0u) << r.out;
    }
}

TEST(Diff, ThePictureIsValidSvg)
{
    ScopedTempDir tmp;
    std::string a = make_update(tmp / "a", base_package());
    Package p = base_package();
    p.items[0].second[5] ^= 1;
    p.items.push_back({"extra", testfix::pattern(5000, 8)});
    std::string b = make_update(tmp / "b", p);
    RunResult r = fwinfo({"--diff", "--svg=" + (tmp / "d.svg"), a, b});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string svg = testutil::read_text(tmp / "d.svg");
    // The file and the changed package, each as a pair of bars.
    EXPECT_NE(svg.find(">the file</text>"), std::string::npos);
    EXPECT_NE(svg.find(">firmware</text>"), std::string::npos);
    EXPECT_NE(svg.find("<title>firmware/extra: added, "), std::string::npos);
    EXPECT_NE(svg.find("<title>firmware/uboot: changed, "), std::string::npos);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(testutil::sh("xmllint --noout '" + (tmp / "d.svg") + "'").status, 0);
    if (testutil::have_tool("rsvg-convert")) {
        EXPECT_EQ(testutil::sh("rsvg-convert -o '" + (tmp / "d.png") + "' '" + (tmp / "d.svg") + "'").status, 0);
    }
    // The picture never replaces a file it compares.
    r = fwinfo({"--diff", "--svg=" + a, a, b});
    EXPECT_EQ(r.status, 2);
}

}  // namespace
