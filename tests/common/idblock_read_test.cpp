// The IDBlock reader vellum and fwinfo share: the order of the old layout's
// checks, which problems end the read, what a strict reader and a listing
// each see; the signed form; the new format's item walk.
#include "common/formats/idblock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testfix::pattern;

constexpr size_t S = SECTOR_SIZE;

const char* problem_name(ENUM_IDB_PROBLEM what)
{
    static const char* names[] = {"tag", "cut", "data over code", "outside", "length", "count", "item outside"};
    return names[what];
}

// A standard IDBlock of the builder: 4 data sectors, 8 loader sectors.
Bytes standard_idb()
{
    const Bytes ddr = pattern(2000, 1), loader = pattern(4000, 2);
    Bytes idb((4 + 4 + 8) * S, 0);
    EXPECT_EQ(MakeIDBlockData(ddr.data(), loader.data(), idb.data(), 4, 8, uint32_t(ddr.size()),
                              uint32_t(loader.size())),
              IDB_OK);
    return idb;
}

// Sets the sizes in sector 0, which the builder stores scrambled.
void set_sizes(Bytes& idb, uint16_t data, uint16_t code)
{
    rc4(idb.data(), S);
    put_le16(idb.data() + offsetof(ZT28_IDB_SEC0, usBootDataSize), data);
    put_le16(idb.data() + offsetof(ZT28_IDB_SEC0, usBootCodeSize), code);
    rc4(idb.data(), S);
}

struct Read {
    bool complete;
    std::vector<std::string> seen;
    STRUCT_IDB_OLD idb;
};

Read read_old(const Bytes& file, bool strict, bool wholeFile = true, ENUM_IDB_READ_AS as = IDB_READ_BY_CHIP_TAG)
{
    Read r;
    r.complete = idb_read_old(file.data(), file.size(), file.size(), wholeFile, as, r.idb,
                              [&r, strict](ENUM_IDB_PROBLEM what, const STRUCT_IDB_OLD&) {
                                  r.seen.push_back(problem_name(what));
                                  return strict;
                              });
    return r;
}

TEST(IdbRead, OldLayoutChecksInOrderStrictStopsListingGoesOn)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::vector<std::string> strict, listing;
    } cases[] = {
        {"as built", [](Bytes&) {}, {}, {}},
        {"shorter than a sector", [](Bytes& b) { b.resize(S - 1); }, {"tag"}, {"tag"}},
        {"no tag in either form", [](Bytes& b) { b[0] ^= 1; }, {"tag"}, {"tag"}},
        {"ends inside the header sectors", [](Bytes& b) { b.resize(4 * S - 1); }, {"cut"}, {"cut"}},
        // 10 data sectors, 8 in all: the DDR part still lies in the file, the
        // loader has none, and the file is longer than the 12 sectors described.
        {"data over code", [](Bytes& b) { set_sizes(b, 10, 8); }, {"data over code"}, {"data over code", "length"}},
        {"parts past the end", [](Bytes& b) { set_sizes(b, 4, 13); }, {"outside"}, {"outside"}},
        {"one byte too long", [](Bytes& b) { b.push_back(0); }, {"length"}, {"length"}},
        {"one sector short of the sizes", [](Bytes& b) { set_sizes(b, 4, 11); }, {"length"}, {"length"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes idb = standard_idb();
        c.damage(idb);
        const Read strict = read_old(idb, true), listing = read_old(idb, false);
        EXPECT_EQ(strict.seen, c.strict);
        EXPECT_EQ(listing.seen, c.listing);
        EXPECT_EQ(strict.complete, c.strict.empty());
    }
    // The length is the whole file's only.
    Bytes longer = standard_idb();
    longer.resize(longer.size() + 3 * S);
    EXPECT_TRUE(read_old(longer, true, false).seen.empty());
}

TEST(IdbRead, OldLayoutParts)
{
    const Read std_read = read_old(standard_idb(), true);
    ASSERT_TRUE(std_read.complete);
    const STRUCT_IDB_OLD& s = std_read.idb;
    EXPECT_FALSE(s.bNano);
    EXPECT_TRUE(s.bScrambledHeader);
    EXPECT_FALSE(s.bScrambledParts);  // the merger's form: uiRc4Flag 1
    EXPECT_EQ(get_le32(s.sec[0]), IDB_TAG);
    EXPECT_EQ(std::string(s.sec2.szCrcTag), "CRC");  // sector 2 back in plain form
    EXPECT_EQ((std::vector<uint64_t>{s.ullDdrSector, s.ullDdrSectors, s.ullLoaderSector, s.ullLoaderSectors,
                                     s.ullCodeSectors, s.ullTotalSectors}),
              (std::vector<uint64_t>{4, 4, 8, 8, 12, 16}));

    // The small-chip layout by its chip tag; vellum reads every IDBlock as a
    // standard one.
    const Bytes ddr = pattern(3000, 3), loader = pattern(1500, 4);
    Bytes nano((20 + 4) * S, 0);
    ASSERT_EQ(MakeNanoIDBlockData(ddr.data(), loader.data(), nano.data(), 8, 4, 3000, 1500), IDB_OK);
    const Read n = read_old(nano, true);
    ASSERT_TRUE(n.complete);
    EXPECT_TRUE(n.idb.bNano);
    EXPECT_EQ((std::vector<uint64_t>{n.idb.ullDdrSector, n.idb.ullDdrSectors, n.idb.ullLoaderSector,
                                     n.idb.ullLoaderSectors, n.idb.ullTotalSectors}),
              (std::vector<uint64_t>{4, IDB_NANO_DDR_SECTORS, IDB_NANO_LOADER_SECTOR, 4, 24}));
    EXPECT_FALSE(read_old(nano, true, true, IDB_READ_STANDARD).idb.bNano);
}

// Signed: the data part holds the "RSAK" header at its start, in the form
// the parts are stored in.
TEST(IdbRead, SignedFormNeedsTheHeaderInsideTheDataPart)
{
    Bytes rsak(SECURE_HEADER_SIZE, 0);
    put_le32(rsak.data(), RSAK_MAGIC);
    Bytes scrambled = rsak;
    rc4_blocks(scrambled.data(), scrambled.size(), RC4_TAIL::KEEP_PLAIN);
    STRUCT_IDB_OLD idb;
    idb.ullDdrSectors = IDB_RSAK_SECTORS;
    EXPECT_TRUE(idb_old_signed(idb, rsak.data()));
    EXPECT_FALSE(idb_old_signed(idb, scrambled.data()));
    EXPECT_FALSE(idb_old_signed(idb, nullptr));
    idb.bScrambledParts = true;
    EXPECT_TRUE(idb_old_signed(idb, scrambled.data()));
    idb.ullDdrSectors = IDB_RSAK_SECTORS - 1;
    EXPECT_FALSE(idb_old_signed(idb, scrambled.data()));

    ZT28_IDB_SEC0 s0{};
    s0.usBootDataSize = 12;
    s0.usBootCodeSize = 32;
    const ZT28_IDB_SEC0 before = idb_unsigned_sec0(s0);
    const uint16_t data = before.usBootDataSize, code = before.usBootCodeSize;
    EXPECT_EQ(data, 8);
    EXPECT_EQ(code, 28);
}

TEST(IdbRead, NewFormatItemWalk)
{
    // Items in sectors from the header; the image is 16 sectors long.
    struct Case {
        const char* name;
        uint16_t count;
        std::vector<std::pair<uint16_t, uint16_t>> items;  // offset, size
        std::vector<std::string> strict, listing;
    } cases[] = {
        {"two items in the image", 2, {{4, 8}, {12, 4}}, {"item 0 2048+4096", "item 1 6144+2048"},
         {"item 0 2048+4096", "item 1 6144+2048"}},
        {"no items", 0, {{4, 8}}, {}, {}},
        // Up to 2047 bytes of zero padding need not be stored; 2048 must.
        {"padding not stored", 1, {{12, 7}}, {"item 0 6144+3584"}, {"item 0 6144+3584"}},
        {"a whole piece missing", 2, {{12, 8}, {4, 1}}, {"outside 0"},
         {"outside 0", "item 0 6144+4096", "item 1 2048+512"}},
        {"past the image", 2, {{4, 1}, {40, 1}}, {"item 0 2048+512", "outside 1"},
         {"item 0 2048+512", "outside 1", "item 1 20480+512"}},
        {"eight items", 8, {{4, 1}}, {"count"}, {"count"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NIDB_HEADER h{};
        h.usItemCount = c.count;
        for (size_t i = 0; i < c.items.size(); ++i) {
            h.items[i].usOffset = c.items[i].first;
            h.items[i].usSize = c.items[i].second;
        }
        for (bool strict : {true, false}) {
            std::vector<std::string> seen;
            const bool complete = nidb_walk_items(
                h, 16 * S,
                [&seen](const STRUCT_NIDB_PLACE& p) {
                    seen.push_back("item " + std::to_string(p.index) + " " + std::to_string(p.off) + "+" +
                                   std::to_string(p.len));
                    return true;
                },
                [&seen, strict](ENUM_IDB_PROBLEM what, const STRUCT_NIDB_PLACE* p) {
                    seen.push_back(what == IDB_ITEM_COUNT ? "count" : "outside " + std::to_string(p->index));
                    return strict;
                });
            EXPECT_EQ(seen, strict ? c.strict : c.listing) << (strict ? "strict" : "listing");
            if (strict) {
                EXPECT_EQ(complete, c.strict.empty() || c.strict.back().rfind("item", 0) == 0);
            }
        }
    }
    // The certificate area: item 0 of a table that has one starts at sector 8.
    NIDB_HEADER h{};
    h.items[0].usOffset = NIDB_CERT_ITEM_SECTOR;
    EXPECT_FALSE(nidb_cert_area(h));
    h.usItemCount = 1;
    EXPECT_TRUE(nidb_cert_area(h));
    h.items[0].usOffset = NIDB_CERT_ITEM_SECTOR + 4;
    EXPECT_FALSE(nidb_cert_area(h));
}

}  // namespace
