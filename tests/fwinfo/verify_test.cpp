// --verify on the demo pipeline's outputs: everything passes as made, and
// one changed byte in a header, in a part's data or in a signature, or a
// file cut short, fails the check that covers it, by name. And the SVG maps
// of the demo's update and eMMC images: well-formed, rendered, complete.
#include <fstream>
#include <sstream>

#include "fwinfo_env.h"

namespace {

using namespace fwtest;

// Changes one byte of the file in place. XOR with a nonzero value always gives a different byte
// (0x00 becomes 0x5A), so no offset can leave the file as it was, and a second flip of the same
// byte restores it.
void flip(const std::string& path, uint64_t off)
{
    // Opening for both reading and writing keeps the rest of the contents; out alone would
    // truncate the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    char c = 0;
    f.get(c);
    // Reading moved the file's single position on by one, and a file stream needs a seek between a
    // read and a write, so the position is set again before the byte is put back.
    f.seekp(static_cast<std::streamoff>(off));
    f.put(static_cast<char>(c ^ 0x5A));
}

uint64_t size_of(const std::string& path) { return fs::file_size(path); }

TEST(Verify, EveryDemoOutputPasses)
{
    const std::string& d = demo_dir();
    std::string pub = "--pubkey=" + d + "/keys/public_key.pem";
    // Each run is one command line, grouped by the key its files need: none, the key in keys, or
    // the one in keys-ec. The last two groups carry no --verify, as --pubkey alone makes the
    // checks run.
    struct {
        std::vector<std::string> args;
    } runs[] = {
        {{"--verify", d + "/src/loader_old.bin", d + "/src/loader_new.bin", d + "/src/ddr_test.cfg",
          d + "/src/firmware.img", d + "/src/update.img", d + "/src/Image/rootfs.img", d + "/bindery/Firmware.img",
          d + "/ingot/spinand", d + "/ingot/slc"}},
        {{pub, d + "/signed/loader_old.bin", d + "/signed/loader_new.bin", d + "/signed/ddr_test.cfg",
          d + "/signed/update.img", d + "/offline/update.img", d + "/bindery/idblock.bin", d + "/offline/uboot.img",
          d + "/ingot/emmc/out_image.bin", d + "/ingot/spinor/out_image.bin"}},
        {{"--pubkey=" + d + "/keys-ec/ec_public_key.pem", d + "/signed/loader_new_ec.bin"}},
    };
    for (const auto& run : runs) {
        RunResult r = fwinfo(run.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    }
    // The signatures were checked, not skipped: an update image's parts as
    // vf checks them, in one check.
    RunResult r = fwinfo({pub, d + "/signed/update.img", d + "/signed/loader_new.bin"});
    // The marker is matched with its padding, since ok and FAIL are filled up to the same width in
    // the report.
    for (const char* check : {"update image contents: the loader and every signable image verify",
                              "update image signature", "loader signature"})
        EXPECT_NE(r.out.find(std::string("  ok    ") + check), std::string::npos) << check << "\n" << r.out;
    // A line of its own for uboot would mean that the part was reported a second time beside the
    // check of the whole contents.
    EXPECT_EQ(r.out.find("firmware/uboot: uboot signature"), std::string::npos) << r.out;
    // Another key's signatures do not pass.
    r = fwinfo({"--pubkey=" + d + "/keys-ec/ec_public_key.pem", d + "/signed/update.img"});
    // The run above with the matching key passed on this same image, so the failure here comes
    // from the key alone.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("  FAIL  update image signature"), std::string::npos) << r.out;
}

// Table-driven: each case copies one demo output, damages the copy in a single place, and expects
// exit status 1 and a FAIL line with the given check's name. Other checks may fail too, since
// ranges overlap; only the named one is required.
TEST(Verify, OneChangedByteOrACutFailsTheCheckThatCoversIt)
{
    const std::string& d = demo_dir();
    ScopedTempDir tmp;
    std::string pub = "--pubkey=" + d + "/keys/public_key.pem";
    // A cut is given as the length to keep, so taking 300 bytes off the end needs the size of the
    // undamaged image first.
    uint64_t upd = size_of(d + "/signed/update.img");
    struct Case {
        const char* name;
        std::string file;   // from the demo
        std::string base;   // a part's offset (a question to the JSON report), or "" for 0
        int64_t at;         // byte to change from there; negative: from the end of the file
        int64_t cut;        // > 0: cut the file to this length instead
        const char* check;  // the failed check (a line "  FAIL  <check>: ...")
    } cases[] = {
        {"loader header", "signed/loader_new.bin", "", 7, 0, "loader CRC-32"},
        {"loader data", "signed/loader_new.bin", "part(f, 'FlashBoot')['offset']", 100, 0, "loader CRC-32"},
        {"loader signature", "signed/loader_old.bin", "part(f, 'UsbDataVRL')['offset']", 900, 0,
         "loader signature"},
        {"loader cut", "signed/loader_new.bin", "", 0, 10000, "loader entry bounds"},
        {"update header", "signed/update.img", "", 30, 0, "update image MD5"},
        {"update package data", "signed/update.img", "", 200000, 0, "update image MD5"},
        {"update signature", "signed/update.img", "", -1, 0, "update image signature"},
        {"update cut", "signed/update.img", "", 0, int64_t(upd) - 300, "update image layout"},
        {"idblock header", "bindery/idblock.bin", "", 512 + 20, 0, "idblock header CRC-16"},
        {"idblock data", "bindery/idblock.bin", "", 9000, 0, "idblock boot code CRC-32"},
        {"idblock signature", "bindery/idblock.bin", "", 2048 + 900, 0, "idblock signature"},
        {"idblock cut", "bindery/idblock.bin", "", 0, 15000, "idblock sector layout"},
        {"ddr signature", "signed/ddr_test.cfg", "part(f, 'secure header')['offset']", 900, 0,
         "ddr config signature"},
        {"ddr data", "signed/ddr_test.cfg", "part(f, 'boot test item')['offset']", 10, 0, "ddr config CRC-32"},
        {"gpt header", "ingot/emmc/out_image.bin", "", 512 + 40, 0, "gpt header CRC-32"},
        {"gpt entries", "ingot/emmc/out_image.bin", "", 1024 + 60, 0, "gpt entries CRC-32"},
        {"uboot signature", "offline/uboot.img", "", 1100, 0, "uboot signature"},
        {"sparse cut", "src/Image/rootfs.img", "", 0, 300000, "sparse chunk sizes"},
        {"firmware.img data", "bindery/Firmware.img", "part(f, 'uboot')['offset']", 5000, 0, "Firmware.md5"},
        {"package parameter", "src/firmware.img", "part(f, 'parameter')['offset']", 20, 0,
         "parameter: parameter wrapper CRC-32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = d + "/" + c.file;
        std::string f = tmp / fs::path(c.file).filename().string();
        // Several cases use the same file name (update.img comes four times), and copy_file
        // without options fails on an existing target. Removing a file that isn't there is no
        // error, so the first case passes here as well.
        fs::remove(f);
        fs::copy_file(src, f);
        // This check takes its name from a second file, so that file has to lie next to the copied
        // image.
        if (c.file == "bindery/Firmware.img")
            fs::copy_file(d + "/bindery/Firmware.md5", tmp / "Firmware.md5", fs::copy_options::overwrite_existing);
        uint64_t base = 0;
        // The offset is asked of the undamaged source, so the report is made before anything is
        // changed. The question is a Python expression in which f stands for the first file of the
        // report; its printed number becomes the base.
        if (!c.base.empty()) {
            RunResult js = fwinfo_stdout({"--json", src}, tmp.path());
            base = std::stoull(jq(js.out, "(lambda f: " + c.base + ")(d['files'][0])", tmp.path()));
        }
        // A cut takes precedence and leaves at and base unused. Otherwise a non-negative at counts
        // from base, so FlashBoot with 100 changes the byte at that part's offset + 100, while a
        // negative one counts from the end: -1 is size - 1, the last byte.
        if (c.cut > 0)
            fs::resize_file(f, uint64_t(c.cut));
        else
            flip(f, c.at >= 0 ? base + uint64_t(c.at) : size_of(f) - uint64_t(-c.at));
        RunResult r = fwinfo({pub, f});
        EXPECT_EQ(r.status, 1) << r.out;
        // The colon after the name makes the match end where the check's name ends, so a longer
        // name with the same beginning doesn't count.
        EXPECT_NE(r.out.find(std::string("  FAIL  ") + c.check + ":"), std::string::npos) << r.out;
    }
}

// With --pubkey, a file of a signable format without a signature fails.
TEST(Verify, AnUnsignedFileOfASignableFormatFailsWithAKey)
{
    const std::string& d = demo_dir();
    struct {
        const char* file;
        const char* check;
    } cases[] = {
        {"src/loader_old.bin", "loader signature"},    {"src/loader_new.bin", "loader signature"},
        {"src/ddr_test.cfg", "ddr config signature"},  {"src/Image/uboot.img", "uboot signature"},
        {"src/Image/trust.img", "trust signature"},    {"src/Image/boot.img", "boot image signature"},
        {"src/update.img", "update image signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = fwinfo({"--pubkey=" + d + "/keys/public_key.pem", d + "/" + c.file});
        EXPECT_EQ(r.status, 1) << r.out;
        // Matching the reason as well tells a missing signature from one that is present but does
        // not verify.
        EXPECT_NE(r.out.find(std::string("  FAIL  ") + c.check + ": not signed"), std::string::npos) << r.out;
        // Without a key it is not a failure.
        EXPECT_EQ(fwinfo({"--verify", d + "/" + c.file}).status, 0);
    }
}

TEST(Verify, SlcPagesParityAndCounter)
{
    const std::string& d = demo_dir();
    ScopedTempDir tmp;
    // Without options, fs::copy takes the files directly in the directory and does not descend
    // into subdirectories.
    fs::copy(d + "/ingot/slc", tmp / "slc");
    // Pages take 2112 bytes in the file and count from 0, so page 3 starts at 6336 and the changed
    // byte is at 6436.
    flip(tmp / "slc/uboot.img", 2112 * 3 + 100);     // data of page 3
    flip(tmp / "slc/boot.img", 2112 * 5 + 1024);     // counter of page 5
    RunResult r = fwinfo({"--verify", tmp / "slc"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("  FAIL  uboot.img: BCH parity: 1 of 512 pages have wrong parity, the first is page 3"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  FAIL  boot.img: page counter: page 5 does not hold 20"), std::string::npos) << r.out;
    // An untouched file in the same directory still passes, so a failure stays with the file it
    // was found in.
    EXPECT_NE(r.out.find("  ok    trust.img: BCH parity"), std::string::npos) << r.out;
}

TEST(Verify, SvgMapsOfTheUpdateAndEmmcImages)
{
    if (!testutil::have_tool("xmllint") || !testutil::have_tool("rsvg-convert"))
        GTEST_SKIP() << "xmllint (libxml2-utils) or rsvg-convert (librsvg2-bin) is not installed";
    const std::string& d = demo_dir();
    ScopedTempDir tmp;
    for (const char* file : {"signed/update.img", "ingot/emmc/out_image.bin"}) {
        SCOPED_TRACE(file);
        std::string svg = tmp / "map.svg", png = tmp / "map.png";
        RunResult r = fwinfo({"--svg=" + svg, d + "/" + file});
        ASSERT_EQ(r.status, 0) << r.out;
        RunResult lint = testutil::sh("xmllint --noout '" + svg + "'");
        EXPECT_EQ(lint.status, 0) << lint.out;
        std::string text = testutil::read_text(svg);
        // The picture must stand alone: no script and no reference to anything outside it.
        // Searching for href also finds xlink:href.
        EXPECT_EQ(text.find("<script"), std::string::npos);
        EXPECT_EQ(text.find("href"), std::string::npos);
        EXPECT_NE(text.find("version=\"1.1\""), std::string::npos);
        // Every part, at every depth, is named in the picture.
        RunResult js = fwinfo_stdout({"--json", d + "/" + file}, tmp.path());
        // The set drops repeated names, so a name that several parts share is looked for once.
        std::string names = jq(js.out, "sorted(set(p['name'] for p in parts(d['files'][0])))", tmp.path());
        std::istringstream in(names);
        int n = 0;
        // The angle brackets demand the name as the complete text of an element; a longer label
        // that merely contains it is not enough.
        for (std::string name; std::getline(in, name); ++n)
            EXPECT_NE(text.find(">" + name + "<"), std::string::npos) << name;
        // Without this, an empty list of names would let the loop above pass without comparing
        // anything.
        EXPECT_GT(n, 10);
        // Rendered to a PNG that is not one flat colour.
        RunResult rs = testutil::sh("rsvg-convert -o '" + png + "' '" + svg + "'");
        ASSERT_EQ(rs.status, 0) << rs.out;
        // Walks the PNG's chunks, each 12 bytes (length, type, CRC) plus its data, and joins the
        // IDAT data, because one zlib stream may be spread over several chunks. It prints how many
        // different byte values the inflated rows hold, at most 256. That is not a count of
        // colours, but a flat picture yields only a few.
        RunResult colours = testutil::run(
            {"/usr/bin/python3", "-c",
             "import sys,zlib,struct\n"
             "b=open(sys.argv[1],'rb').read()\n"
             "assert b[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
             "i=8;idat=b''\n"
             "while i<len(b):\n"
             "    n=struct.unpack('>I',b[i:i+4])[0];t=b[i+4:i+8]\n"
             "    if t==b'IDAT': idat+=b[i+8:i+8+n]\n"
             "    i+=12+n\n"
             "print(len(set(zlib.decompress(idat))))\n",
             png});
        // A failed assert in the script ends it with a nonzero status, and stoi below needs a
        // number to parse.
        ASSERT_EQ(colours.status, 0) << colours.out;
        EXPECT_GT(std::stoi(colours.out), 16) << "blank picture";
    }
    // A failed check is drawn in red.
    std::string broken = tmp / "update.img";
    fs::copy_file(d + "/signed/update.img", broken);
    // The same byte as in the "update package data" case, which is known to fail the MD5 check.
    flip(broken, 200000);
    RunResult r = fwinfo({"--verify", "--svg=" + (tmp / "bad.svg"), broken});
    // The failed check sets the exit status, yet the map must still have been written for the next
    // line to read.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(testutil::read_text(tmp / "bad.svg").find("class=\"failed\""), std::string::npos);
}

}  // namespace
