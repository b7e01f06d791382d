// fwinfo's text report, line by line: the small files of made_files.h and
// the exact lines the report must show for them.
#include "fwinfo/model.h"
#include "fwinfo_env.h"
#include "made_files.h"

namespace {

using namespace fwtest;
using namespace madefiles;

// One row of the table: the bytes to write, the command line to run on them, and the exact result.
// A new file kind is covered by adding a row; the loop in the test needs no change.
struct Case {
    const char* name;
    // Used twice: as the name written in the temporary directory and as the last argument of the
    // command. The report's first line repeats it, so it must match the "file:" entry in lines.
    std::string file;
    Bytes bytes;
    // Options placed before the file name. The rows that pass --verify expect a closing "checks:"
    // section; the rows without options expect the report to end after the parts.
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // all of standard output
};

// Compares whole reports, so column widths are tested along with the values. One wide cell moves
// the columns of every row in its parts table: the 13-digit size in the GPT report pushes the name
// column right, and the 21-character escaped item name does the same to the last column of the
// package report.
TEST(TextReport, ShowsTheExpectedLines)
{
    // Built ahead of the table because their checksums are read back out of the bytes for the
    // expected lines. The other images have no such value and are made inside their rows.
    const Bytes gpt = gpt_image(), loader = hostile_loader();
    // The GPT header starts at byte 512 and keeps its own CRC at offset 16. gpt_image() computes
    // it last, over 92 bytes with that field still zero, so it also covers the entries CRC at
    // offset 88. The expected check line uses this stored value for both "stored" and "computed",
    // so it matches only if fwinfo arrives at the same number itself.
    const std::string header_crc = hex_text(get_le32(gpt.data() + 512 + 16));
    const std::string entries_crc = hex_text(get_le32(gpt.data() + 512 + 88));
    // Part offsets and sizes follow from the builders in made_files.h, so a change there must be
    // carried over here. Sparse: 28 + (12 + 4096) + (12 + 4) + 12 = 4164 bytes, with chunks at
    // 0x1c, 0x1028 and 0x1038. GPT "data": sectors 38 to 4294967262 inclusive are 4294967225
    // sectors, times 512 is 2199023219200 bytes, though the file has only 20480. Loader: 102 + 57
    // + 57 + 100 + 200 + 4 = 520. The Android image has a page size of 0, and its header page is
    // still expected to be 2048 bytes.
    const Case cases[] = {
        {"sparse image: inclusive ranges, fill value, readable sizes, checks counted",
         "sparse.img",
         sparse_image(),
         {"--verify"},
         0,
         {"file: sparse.img",
          "format: sparse",
          "size: 4164 (4.1 KiB)",
          "what: Android sparse image",
          "fields:",
          "  version           1.0",
          "  file_header_size  28",
          "  chunk_header_size 12",
          "  block_size        4096",
          "  total_blocks      8",
          "  total_chunks      3",
          "  image_checksum    0x00000000",
          "  expanded_size     32768",
          "parts:",
          "  offset        size            name                what",
          "  0x0000000000    28 (28 B)     header              sparse file header",
          "  0x000000001c  4108 (4.0 KiB)  chunk 0             raw, blocks 0..0 (4.0 KiB)",
          "                                  type=raw  first_block=0  blocks=1",
          "  0x0000001028    16 (16 B)     chunk 1             fill 0xdeadbeef, blocks 1..3 (12.0 KiB)",
          "                                  type=fill  first_block=1  blocks=3  fill=0xdeadbeef",
          "  0x0000001038    12 (12 B)     chunk 2             don't care, blocks 4..7 (16.0 KiB)",
          "                                  type=don't care  first_block=4  blocks=4",
          "checks:",
          "  ok    sparse chunk sizes: 3 chunks expand to 8 blocks",
          "  1 check, 0 failed"}},
        {"GPT image: a plain partition's GUIDs and sectors; a 2 TiB size keeps the columns",
         "gpt.img",
         gpt,
         {"--verify"},
         0,
         {"file: gpt.img",
          "format: gpt-image",
          "size: 20480 (20.0 KiB)",
          "what: programmer image with a GUID partition table",
          "fields:",
          "  protective_mbr   true",
          "  revision         0x00010000",
          "  header_size      92",
          "  header_crc       " + header_crc,
          "  current_lba      1",
          "  backup_lba       4294967295",
          "  first_usable_lba 34",
          "  last_usable_lba  4294967262",
          "  disk_guid        33333333-3333-3333-3333-333333333333",
          "  entries_lba      2",
          "  entry_count      128",
          "  entry_size       128",
          "  entries_crc      " + entries_crc,
          "  partitions       2",
          "parts:",
          "  offset                 size             name                what",
          "  0x0000000000            512 (512 B)     protective MBR      MBR with one 0xEE record",
          "  0x0000000200            512 (512 B)     gpt header          primary GPT header",
          "  0x0000000400          16384 (16.0 KiB)  gpt entries         128 partition entries",
          "  0x0000004400           2048 (2.0 KiB)   boot                partition, sectors 34..37, bootable",
          "                                            type_guid=11111111-1111-1111-1111-111111111111",
          "                                            unique_guid=21212121-2121-2121-2121-212121212121  first_lba=34",
          "                                            last_lba=37  attributes=0x0000000000000004",
          "  0x0000004c00  2199023219200 (2.0 TiB)   data                partition, sectors 38..4294967262",
          "                                            type_guid=12121212-1212-1212-1212-121212121212",
          "                                            unique_guid=22222222-2222-2222-2222-222222222222  first_lba=38",
          "                                            last_lba=4294967262  attributes=0x0000000000000000",
          "                                            past_end_of_file=true",
          "checks:",
          "  ok    gpt partitions in the usable range: 2 partitions",
          "  ok    gpt header CRC-32: stored " + header_crc +
              ", computed " + header_crc,
          "  ok    gpt entries CRC-32: stored " + entries_crc +
              ", computed " + entries_crc,
          "  3 checks, 0 failed"}},
        {"package: control bytes of item names and files escaped, one row each",
         "package.img",
         hostile_package(),
         {},
         0,
         {"file: package.img",
          "format: package",
          "size: 6144 (6.0 KiB)",
          "what: firmware package",
          "fields:",
          "  length     6144",
          "  item_count 2",
          "parts:",
          "  offset        size          name                   what",
          "  0x0000000000   140 (140 B)  header                 package header",
          "  0x000000008c   224 (224 B)  item table             2 item records",
          "  0x0000000800    10 (10 B)   red\\e[31m              item from a.img, not written to the flash",
          "                                file=a.img  flash_offset=0xffffffff  partition_size=0x00000000",
          "  0x0000001000    10 (10 B)   two\\r\\nrows\\x7f\\x9b\\a  item from b?c, not written to the flash",
          "                                file=b?c  flash_offset=0xffffffff  partition_size=0x00000000"}},
        {"loader: an entry name's control bytes escaped; release time in ISO 8601",
         "loader.bin",
         loader,
         {},
         0,
         {"file: loader.bin",
          "format: loader",
          "size: 520 (520 B)",
          "what: loader container",
          "fields:",
          "  tag            BOOT",
          "  loader_format  old",
          "  header_size    102",
          "  version        1.2",
          "  merge_version  0x00000000",
          "  release_time   2023-11-14T22:13:20",
          "  chip           ZT2200",
          "  signed         false",
          "  rc4_disabled   true",
          "  boot_rc4_off   true",
          "  entries_471    1",
          "  entries_472    0",
          "  entries_loader 1",
          "  crc32          " + hex_text(get_le32(loader.data() + loader.size() - 4)),
          "parts:",
          "  offset        size          name                what",
          "  0x0000000000   102 (102 B)  header              loader header",
          "  0x0000000066    57 (57 B)   471 table           1 entry records",
          "  0x000000009f    57 (57 B)   loader table        1 entry records",
          "  0x00000000d8   100 (100 B)  DdrUsb              471 entry, delay 0",
          "  0x000000013c   200 (200 B)  Flash\\e]0;x\\a\\n     loader entry, delay 0",
          "  0x0000000204     4 (4 B)    crc32               firmware CRC-32 of the bytes before it"}},
        {"Android header: the signer's 0x100 mark is a digest form, not a header version",
         "boot.img",
         marked_boot_image(),
         {},
         0,
         {"file: boot.img",
          "format: boot-image",
          "size: 4096 (4.0 KiB)",
          "what: Android boot image",
          "fields:",
          "  header_version 0",
          "  version_word   0x00000100",
          "  digest_form    sha256",
          "  kernel_size    0",
          "  kernel_addr    0x00000000",
          "  ramdisk_size   0",
          "  ramdisk_addr   0x00000000",
          "  second_size    0",
          "  second_addr    0x00000000",
          "  tags_addr      0x00000000",
          "  page_size      0",
          "  os_version     0x00000000",
          "  name",
          "  cmdline",
          "  id             " + std::string(64, '0'),
          "  signed         false",
          "parts:",
          "  offset        size            name                what",
          "  0x0000000000  2048 (2.0 KiB)  header              boot image header page",
          "  0x0000000800  2048 (2.0 KiB)  data                image data"}},
    };
    ScopedTempDir tmp;
    for (const Case& c : cases) {
        // The EXPECT checks below don't stop the loop, so one run can report failures from several
        // rows. This puts the row's name on each of them.
        SCOPED_TRACE(c.name);
        testutil::write_file(tmp / c.file, c.bytes);
        std::vector<std::string> args = c.args;
        args.push_back(c.file);
        // Run from inside the temporary directory with a bare file name, so the "file:" line
        // doesn't contain a path that changes from run to run.
        RunResult r = fwinfo(args, tmp.path());
        EXPECT_EQ(r.status, c.status) << r.out;
        std::vector<std::string> got = testutil::lines_of(r.out);
        // Compares the full list: a missing, extra or reordered line fails, as does a single
        // different space.
        EXPECT_EQ(got, c.lines) << r.out;
        for (const std::string& l : got) {
            // The empty test comes first because back() on an empty string is undefined. Padding
            // is the likely source of a trailing blank: the Android report's empty "name" and
            // "cmdline" fields must end right after the key.
            EXPECT_TRUE(l.empty() || l.back() != ' ') << "ends in a blank: [" << l << "]";
            // Printable ASCII only, so a raw tab, escape, 0x7f or 0x9b fails even if it was also
            // typed into the expected lines. Taking the byte as unsigned makes the message show
            // 0x9b as 155 instead of a negative number where char is signed.
            for (unsigned char ch : l)
                EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(ch) << " in [" << l << "]";
        }
    }
}

// The lines on standard error name the part too: escaped the same way.
TEST(TextReport, ErrorLinesEscapeNamesToo)
{
    ScopedTempDir tmp;
    Bytes pkg = hostile_package();
    // Moves only the second item's data, from 4096 to 1073741824, far past the 6144-byte package.
    // The record table starts at 140, so one record size further on is the second record. That is
    // the item whose name holds CR, LF, 0x7f, 0x9b and BEL, which makes the error line carry the
    // difficult name.
    put_le32_at(pkg, 140 + sizeof(STRUCT_ZTIMAGE_ITEM) + offsetof(STRUCT_ZTIMAGE_ITEM, uiOffset), 1u << 30);
    // The file name has an escape sequence too, because error lines begin with the file's name as
    // well as naming the item.
    testutil::write_file(tmp / "name\x1b[2J.img", pkg);
    RunResult r = fwinfo({"name\x1b[2J.img"}, tmp.path());
    // No --verify is passed: an item outside the package is expected to fail a plain run as well.
    EXPECT_EQ(r.status, 2) << r.out;
    // fwinfo() returns standard error together with standard output, which is why the message can
    // be searched for here; fwinfo_stdout() would drop it.
    EXPECT_NE(r.out.find("fwinfo: name\\e[2J.img: package items inside the package: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("two\\r\\nrows\\x7f\\x9b\\a"), std::string::npos) << r.out;
    // Newline is allowed here because the output is checked as one string, not split into lines as
    // in the test above. Report and error lines are both covered.
    for (unsigned char ch : r.out)
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "byte " << int(ch) << " in\n" << r.out;
}

}  // namespace
