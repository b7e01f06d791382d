// The GPT reader every program shares: the order of its header checks, which
// problems end the walk, what a strict reader and a listing each see.
#include "common/formats/gpt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "support/gpt_walker.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kDiskSectors = 64;

// A 64-sector disk: MBR, header at LBA 1, 128 entries at LBA 2, used
// entries at indices 0 and 2, both CRCs right unless a case spoils them.
struct CDisk {
    GPT_MBR mbr{};
    GPT_HEADER h{};
    std::vector<GPT_ENTRY> entries = std::vector<GPT_ENTRY>(GPT_ENTRY_COUNT);
    bool fixArrayCrc = true, fixHeaderCrc = true;

    CDisk()
    {
        mbr.records[0].ucType = GPT_MBR_TYPE_PROTECTIVE;
        mbr.usBootSignature = GPT_MBR_BOOT_SIGNATURE;
        h.ullSignature = GPT_SIGNATURE;
        h.uiRevision = GPT_REVISION;
        h.uiHeaderSize = GPT_HEADER_SIZE;
        h.ullCurrentLba = 1;
        h.ullBackupLba = kDiskSectors - 1;
        h.ullFirstUsableLba = 34;
        h.ullLastUsableLba = kDiskSectors - 2;
        h.ullEntriesLba = 2;
        h.uiEntryCount = GPT_ENTRY_COUNT;
        h.uiEntrySize = GPT_ENTRY_SIZE;
        use(0, 34, 40, u"boot");
        use(2, 41, kDiskSectors - 2, u"rootfs");
    }
    void use(size_t i, uint64_t first, uint64_t last, const char16_t* name)
    {
        entries[i].typeGuid[0] = 0xA0 + static_cast<uint8_t>(i);
        entries[i].ullFirstLba = first;
        entries[i].ullLastLba = last;
        for (size_t k = 0; name[k]; ++k)
            entries[i].name[k] = name[k];
    }
    Bytes bytes()
    {
        Bytes d(kDiskSectors * SECTOR_SIZE, 0);
        const size_t array = 2 * SECTOR_SIZE;
        for (size_t i = 0; i < entries.size(); ++i)
            write_record(d.data(), d.size(), array + i * sizeof(GPT_ENTRY), entries[i]);
        if (fixArrayCrc)
            h.uiEntriesCrc = crc32_le(d.data() + array, GPT_ENTRY_COUNT * GPT_ENTRY_SIZE);
        if (fixHeaderCrc) {
            h.uiHeaderCrc = 0;
            write_record(d.data(), d.size(), SECTOR_SIZE, h);
            h.uiHeaderCrc = crc32_le(d.data() + SECTOR_SIZE, GPT_HEADER_SIZE);
        }
        write_record(d.data(), d.size(), 0, mbr);
        write_record(d.data(), d.size(), SECTOR_SIZE, h);
        return d;
    }
};

using CMemoryWalker = testfix::CBytesGptWalker;

TEST(GptRead, ChecksInOrderStrictStopsListingGoesOn)
{
    const std::vector<std::string> both = {"entry 0 boot", "entry 2 rootfs"};
    struct Case {
        const char* name;
        std::function<void(CDisk&)> damage;
        size_t mediumBytes;  // 0: the whole disk
        std::vector<std::string> strict, listing;
    } cases[] = {
        {"sound table", [](CDisk&) {}, 0, both, both},
        {"medium ends in the header", [](CDisk&) {}, 1000, {"cut"}, {"cut"}},
        {"no signature", [](CDisk& d) { d.h.ullSignature ^= 1; }, 0, {"signature"}, {"signature"}},
        {"header size 91", [](CDisk& d) { d.h.uiHeaderSize = 91; }, 0, {"header size"}, {"header size"}},
        {"header size 513", [](CDisk& d) { d.h.uiHeaderSize = 513; }, 0, {"header size"}, {"header size"}},
        {"header CRC", [](CDisk& d) { d.fixHeaderCrc = false; }, 0, {"header crc"},
         {"header crc", "entry 0 boot", "entry 2 rootfs"}},
        // The array checks end the walk for both readers.
        {"entries of 64 bytes", [](CDisk& d) { d.h.uiEntrySize = 64; }, 0, {"array outside"}, {"array outside"}},
        {"4097 entries", [](CDisk& d) { d.h.uiEntryCount = GPT_MAX_READ_ENTRIES + 1; }, 0, {"array outside"},
         {"array outside"}},
        {"array past the disk", [](CDisk& d) { d.h.ullEntriesLba = kDiskSectors - 1; }, 0, {"array outside"},
         {"array outside"}},
        {"array LBA that wraps in bytes", [](CDisk& d) { d.h.ullEntriesLba = UINT64_MAX / 256; }, 0,
         {"array outside"}, {"array outside"}},
        {"array CRC", [](CDisk& d) { d.fixArrayCrc = false; d.entries[5].name[0] = 'x'; }, 0, {"array crc"},
         {"array crc", "entry 0 boot", "entry 2 rootfs"}},
        // An unused entry (type GUID zero) is not checked.
        {"unused entry out of range", [](CDisk& d) { d.entries[1].ullFirstLba = 9; }, 0, both, both},
        {"entries out of range",
         [](CDisk& d) {
             d.entries[0].ullFirstLba = 33;            // before the first usable sector
             d.entries[2].ullLastLba = kDiskSectors;   // after the last
         },
         0, {"range 0"}, {"range 0", "entry 0 boot", "range 2", "entry 2 rootfs"}},
        {"entry ends before it starts", [](CDisk& d) { d.entries[2].ullLastLba = 40; }, 0, {"entry 0 boot", "range 2"},
         {"entry 0 boot", "range 2", "entry 2 rootfs"}},
        {"bytes past 64 bits",
         [](CDisk& d) {
             d.h.ullLastUsableLba = UINT64_MAX;
             d.entries[2].ullLastLba = UINT64_MAX / SECTOR_SIZE + 41;
         },
         0, {"entry 0 boot", "range 2"}, {"entry 0 boot", "range 2", "entry 2 rootfs"}},
        {"every tolerated problem in turn",
         [](CDisk& d) {
             d.fixHeaderCrc = false;
             d.fixArrayCrc = false;
             d.entries[0].ullLastLba = 20;
         },
         0, {"header crc"}, {"header crc", "array crc", "range 0", "entry 0 boot", "entry 2 rootfs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDisk d;
        c.damage(d);
        const Bytes disk = d.bytes();
        for (bool strict : {true, false}) {
            CMemoryWalker w;
            w.disk = disk;
            w.strict = strict;
            const bool complete = gpt_walk(c.mediumBytes ? c.mediumBytes : disk.size(), w);
            const std::vector<std::string>& want = strict ? c.strict : c.listing;
            EXPECT_EQ(w.seen, want) << (strict ? "strict" : "listing");
            if (strict) {
                EXPECT_EQ(complete, want == both);
            }
        }
    }
}

// The backup header is read at the LBA its primary names, by the same rules.
TEST(GptRead, BackupHeaderAtItsLba)
{
    CDisk d;
    Bytes disk = d.bytes();
    GPT_HEADER b = d.h;
    b.ullCurrentLba = kDiskSectors - 1;
    b.ullBackupLba = 1;
    b.uiHeaderCrc = 0;
    write_record(disk.data(), disk.size(), (kDiskSectors - 1) * SECTOR_SIZE, b);
    CMemoryWalker w;
    w.disk = disk;
    STRUCT_GPT_TABLE t;
    EXPECT_FALSE(gpt_read_header(disk.size(), kDiskSectors - 1, w, t));
    EXPECT_EQ(w.seen, (std::vector<std::string>{"header crc"}));
    EXPECT_EQ(t.uiComputedCrc, crc32_le(disk.data() + (kDiskSectors - 1) * SECTOR_SIZE, GPT_HEADER_SIZE));
    // Past the medium: cut, whatever the sector holds.
    w.seen.clear();
    EXPECT_FALSE(gpt_read_header(disk.size(), kDiskSectors, w, t));
    EXPECT_EQ(w.seen, (std::vector<std::string>{"cut"}));
}

TEST(GptRead, EntryNameAndMbr)
{
    GPT_ENTRY e{};
    const char16_t name[] = u"a\x01z\x7F~";
    std::memcpy(e.name, name, sizeof(name));
    EXPECT_EQ(gpt_entry_name(e), "a?z?~");
    CDisk d;
    EXPECT_TRUE(gpt_mbr_protective(d.mbr));
    d.mbr.records[0].ucType = 0x83;
    EXPECT_FALSE(gpt_mbr_protective(d.mbr));
}

}  // namespace
