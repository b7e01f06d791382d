#include "common/formats/ZTBoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "tests/support/fixtures.h"
#include "tests/support/testutil.h"

namespace {

using Entry = testfix::LoaderEntry;
using testfix::reseal_loader;

// Offsets of header fields, as the container stores them.
constexpr size_t kMerge = 10, kChip = 21, k471Count = 25, k471Offset = 26,
                 k471Size = 30, kLoaderCount = 37, kLoaderOffset = 38, kSign = 43,
                 kRc4 = 44, kBootRc4 = 45;
// Inside a record the tests patch two four-byte fields: the data offset at 45 and the data size at
// 49.
constexpr size_t kHeadSize = 102, kRecSize = 57;

// A container laid out as the packer writes it: 102-byte header, the 471, 472
// and loader tables, then the entry data, then the checksum.
std::vector<uint8_t> make_container(const std::vector<Entry>& entries, uint32_t tag = ZTBOOT_TAG_BOOT)
{
    testfix::LoaderLayout l;
    l.tag = tag;
    l.version = 0x0203;
    l.chip = 0x33353638;
    l.time = {2026, 12, 22, 4, 30, 59};
    return testfix::make_loader_container(l, entries);
}

// Makes a repeatable pattern that steps by 7 and wraps at 256: seed 1 gives 1, 8, 15. Neighbouring
// bytes differ and the entries use different seeds, so data read from a wrong offset or entry does
// not compare equal by chance.
std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

// Covers a delay that is not zero, a table with two records and an entry without data, so the
// loops over this list also meet size 0.
const std::vector<Entry> kEntries = {
    {BOOT_ENTRY_471, u"UsbHead", bytes(100, 1), 0},
    {BOOT_ENTRY_472, u"UsbBoot", bytes(3000, 2), 7},
    {BOOT_ENTRY_LOADER, u"FlashData", bytes(600, 3), 0},
    {BOOT_ENTRY_LOADER, u"FlashBoot", bytes(0, 4), 0},
};

// Copies the container into an array of exactly its size, so a memory checker can notice a read
// past the end. The array is handed to the object and not deleted here. For an empty container the
// pointer is still not null, which keeps that case apart from a missing buffer.
CZTBoot* new_boot(const std::vector<uint8_t>& c)
{
    auto* p = new uint8_t[c.size()];
    std::copy(c.begin(), c.end(), p);
    return new CZTBoot(p, uint32_t(c.size()));
}

// For tests that need just the result code; the object is gone on return.
int init_code(const std::vector<uint8_t>& c)
{
    std::unique_ptr<CZTBoot> b(new_boot(c));
    return b->ObjectInit();
}

}  // namespace

TEST(ZTBoot, DecodesHeaderAndEntries)
{
    auto c = make_container(kEntries);
    c[kRc4] = 1;
    c[kSign] = 'S';
    // The flags were changed after the checksum was computed, so it has to be computed again.
    reseal_loader(c);
    std::unique_ptr<CZTBoot> b(new_boot(c));
    ASSERT_EQ(b->ObjectInit(), 0);
    EXPECT_TRUE(b->CrcCheck());

    EXPECT_EQ(uint32_t(b->Version), 0x0203u);
    EXPECT_EQ(uint32_t(b->MergeVersion), 0u);
    EXPECT_TRUE(bool(b->SignFlag));
    EXPECT_TRUE(bool(b->Rc4DisableFlag));
    EXPECT_FALSE(bool(b->BootRc4Off));
    EXPECT_EQ(b->SupportDevice.value(), ENUM_ZTDEVICE_TYPE(0x33353638));
    EXPECT_EQ(int(b->Entry471Count), 1);
    EXPECT_EQ(int(b->Entry472Count), 1);
    EXPECT_EQ(int(b->EntryLoaderCount), 2);
    STRUCT_RELEASE_TIME t = b->ReleaseTime;
    EXPECT_EQ(t.usYear, 2026);
    EXPECT_EQ(t.ucMonth, 12);
    EXPECT_EQ(t.ucDay, 22);
    EXPECT_EQ(t.ucHour, 4);
    EXPECT_EQ(t.ucMinute, 30);
    EXPECT_EQ(t.ucSecond, 59);
    EXPECT_EQ(b->GetHeaderSize(), kHeadSize);
    // The checksum is the last four bytes of the container, low byte first.
    EXPECT_EQ(b->GetStoredCrc(), get_le32(&c[c.size() - 4]));

    for (const Entry& e : kEntries) {
        std::string want(e.name.begin(), e.name.end());
        SCOPED_TRACE(want);
        int32_t idx = b->GetIndexByName(e.kind, want.c_str());
        ASSERT_GE(idx, 0);
        uint32_t size = 0, offset = 0, delay = 0;
        char name[20];
        ASSERT_TRUE(b->GetEntryProperty(e.kind, uint8_t(idx), size, offset, delay, name));
        EXPECT_EQ(std::string(name), want);
        EXPECT_EQ(size, e.data.size());
        EXPECT_EQ(delay, e.delay);
        // Offsets count from the start of the container, not from the start of the data area.
        EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), c.begin() + offset));
        // One byte more than the entry needs, filled with a marker that reveals a write past the
        // end. For the empty entry the marker is the whole buffer.
        std::vector<uint8_t> out(size + 1, 0xEE);
        ASSERT_TRUE(b->GetEntryData(e.kind, uint8_t(idx), out.data()));
        EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), out.begin()));
        EXPECT_EQ(out[size], 0xEE);  // nothing written past the entry

        testutil::ScopedTempDir dir;
        ASSERT_TRUE(b->SaveEntryFile(e.kind, uint8_t(idx), dir / "e.bin"));
        EXPECT_EQ(testutil::read_file(dir / "e.bin"), e.data);
    }
    // The same name in another table is not found there.
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_LOADER, "UsbHead"), -1);
}

TEST(ZTBoot, InitCodes)
{
    // The codes have an order: -2 for the checksum comes before -3 for the tag and -4 for the
    // merge version. The merge version limits LDR containers alone, with 0x1000000 as the last
    // accepted value.
    struct Case {
        const char* name;
        uint32_t tag;
        uint32_t merge;
        bool breakCrc;
        int want;
    } cases[] = {
        {"BOOT", ZTBOOT_TAG_BOOT, 0, false, 0},
        {"BOOT ignores merge version", ZTBOOT_TAG_BOOT, 0xFFFFFFFF, false, 0},
        {"LDR at the merge limit", ZTBOOT_TAG_LDR, 0x1000000, false, 0},
        {"LDR over the merge limit", ZTBOOT_TAG_LDR, 0x1000001, false, -4},
        {"unknown tag", 0x544F4F43, 0, false, -3},
        {"lower-case tag", 0x746F6F62, 0, false, -3},
        {"bad checksum wins over a good tag", ZTBOOT_TAG_BOOT, 0, true, -2},
        {"bad checksum wins over a bad tag", 0x12345678, 0, true, -2},
        {"bad checksum wins over merge version", ZTBOOT_TAG_LDR, 0x1000001, true, -2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = make_container(kEntries, tc.tag);
        put_le32(&c[kMerge], tc.merge);
        reseal_loader(c);
        // Done after the reseal, since resealing would repair it. Changing one bit of the stored
        // value is certain to cause a mismatch.
        if (tc.breakCrc)
            c[c.size() - 1] ^= 0x01;
        std::unique_ptr<CZTBoot> b(new_boot(c));
        EXPECT_EQ(b->ObjectInit(), tc.want);
        // CrcCheck judges the checksum alone, so it also succeeds for containers refused for their
        // tag or merge version.
        EXPECT_EQ(b->CrcCheck(), !tc.breakCrc);
    }

    // A null buffer is refused whatever size is claimed for it.
    CZTBoot none(nullptr, 100);
    EXPECT_EQ(none.ObjectInit(), -1);
    EXPECT_FALSE(none.CrcCheck());
}

TEST(ZTBoot, RefusesContainersPointingOutside)
{
    auto base = make_container(kEntries);
    // The checksum starts here, so tables and entry data must end at or before this offset.
    const size_t body = base.size() - 4;
    const size_t rec471 = get_le32(&base[k471Offset]);
    const size_t recLoader = get_le32(&base[kLoaderOffset]);
    // Several values sit right at a boundary. A loader table at body - 57 has room for one record,
    // but there are two. The last case sets a size of body - offset + 1, one byte into the
    // checksum. In the wrapping table offset, 0xFFFFFFF0 + 57 is 41 in 32 bits, so a plain 32-bit
    // sum would look valid.
    struct Case {
        const char* name;
        size_t off;  // header or record field to patch
        int width;
        uint32_t value;
    } cases[] = {
        {"471 table past the end", k471Offset, 4, uint32_t(body)},
        {"471 table offset wraps", k471Offset, 4, 0xFFFFFFF0},
        {"loader table runs over the checksum", kLoaderOffset, 4, uint32_t(body - kRecSize)},
        {"loader count beyond the table", kLoaderCount, 1, 255},
        {"record size too small for a record", k471Size, 1, 20},
        {"entry data offset past the end", rec471 + 45, 4, uint32_t(body + 1)},
        {"entry data size past the end", rec471 + 49, 4, uint32_t(body)},
        {"entry data offset + size wraps", rec471 + 45, 4, 0xFFFFFF00},
        {"data runs into the checksum", recLoader + 49, 4, uint32_t(body - get_le32(&base[recLoader + 45]) + 1)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = base;
        if (tc.width == 1)
            c[tc.off] = uint8_t(tc.value);
        else
            put_le32(&c[tc.off], tc.value);
        // Without a valid checksum the result would be -2 and the bounds would not be tested.
        reseal_loader(c);
        std::unique_ptr<CZTBoot> b(new_boot(c));
        EXPECT_EQ(b->ObjectInit(), ZTBOOT_ERR_BOUNDS);
        // A refused container answers no entry query.
        uint32_t s, o, d;
        EXPECT_FALSE(b->GetEntryProperty(BOOT_ENTRY_471, 0, s, o, d, nullptr));
        EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_471, "UsbHead"), -1);
    }

    // An empty table may hold any offset and record size.
    auto c = base;
    // With a count of 0 there is no record to locate, so the offset and record size are not held
    // against the container.
    c[k471Count] = 0;
    put_le32(&c[k471Offset], 0xFFFFFFFF);
    c[k471Size] = 0;
    reseal_loader(c);
    EXPECT_EQ(init_code(c), 0);
}

TEST(ZTBoot, TruncatedContainersNeverReadOutside)
{
    const auto full = make_container(kEntries);
    for (size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> cut(full.begin(), full.begin() + len);
        int raw = init_code(cut);
        // A cut container normally fails its checksum, but one too short for its parts may be
        // refused for that first, so both codes are accepted.
        EXPECT_TRUE(raw == -2 || raw == -5) << raw;
        // The checksum takes four bytes, so shorter pieces cannot be resealed.
        if (len >= 4) {
            reseal_loader(cut);  // a valid checksum over a short container
            // With the checksum valid again, the bounds checks alone must catch the missing bytes.
            EXPECT_EQ(init_code(cut), -5);
        }
    }
}

TEST(ZTBoot, PatchedTableAfterInitIsNotFollowed)
{
    auto c = make_container(kEntries);
    std::unique_ptr<CZTBoot> b(new_boot(c));
    ASSERT_EQ(b->ObjectInit(), 0);
    const size_t rec = get_le32(&c[k471Offset]);
    // GetBuffer gives write access to the bytes the object works on, so a record can change after
    // ObjectInit has checked it. The data calls therefore have to check the bounds again when they
    // are used.
    put_le32(b->GetBuffer() + rec + 45, 0xFFFFFFF0);  // data offset now points outside
    uint8_t out[128];
    EXPECT_FALSE(b->GetEntryData(BOOT_ENTRY_471, 0, out));
    testutil::ScopedTempDir dir;
    EXPECT_FALSE(b->SaveEntryFile(BOOT_ENTRY_471, 0, dir / "x.bin"));
}

TEST(ZTBoot, NamesAndLookupRules)
{
    auto c = make_container({
        {BOOT_ENTRY_471, u"ABCDEFGHIJKLMNOPQRST", bytes(4, 0)},  // all 20 units used
        {BOOT_ENTRY_471, u"usbhead", bytes(4, 0)},
        {BOOT_ENTRY_471, u"UsbHeadX", bytes(4, 0)},
        {BOOT_ENTRY_471, u"\u4155sbHead", bytes(4, 0)},  // low byte 0x55 is 'U'
        {BOOT_ENTRY_471, u"UsbHead", bytes(4, 0)},
    });
    std::unique_ptr<CZTBoot> b(new_boot(c));
    ASSERT_EQ(b->ObjectInit(), 0);
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_471, "ABCDEFGHIJKLMNOPQRST"), 0);
    // A name that fills its 20 units has no terminator, and its first 19 characters alone do not
    // count as a match.
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_471, "ABCDEFGHIJKLMNOPQRS"), -1);
    // Entry 1 differs in case and entry 2 is longer. Entry 3 matches because just the low byte of
    // each unit is compared: 0x4155 counts as 0x55. It comes before the exact name at index 4.
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_471, "UsbHead"), 3);  // first match in table order
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_471, "UsbHea"), -1);
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_471, "USBHEAD"), -1);
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_471, nullptr), -1);
    EXPECT_EQ(b->GetIndexByName(BOOT_ENTRY_472, "UsbHead"), -1);  // empty table
    EXPECT_EQ(b->GetIndexByName(ENUM_ZTBOOTENTRY(3), "UsbHead"), -1);

    char name[20];
    uint32_t size = 0, offset = 0, delay = 0;
    ASSERT_TRUE(b->GetEntryProperty(BOOT_ENTRY_471, 0, size, offset, delay, name));
    // The output buffer has 20 bytes and the last one holds the terminator. A name cut this way
    // does not find its entry again through GetIndexByName.
    EXPECT_EQ(std::string(name), "ABCDEFGHIJKLMNOPQRS");  // only 19 survive

    // Refusals leave the outputs untouched; a null name still gives the numbers.
    uint32_t s = 11, o = 22, d = 33;
    std::memset(name, 'z', sizeof name);
    // Five entries have indexes 0 to 4, so 5 is the first one out of range.
    EXPECT_FALSE(b->GetEntryProperty(BOOT_ENTRY_471, 5, s, o, d, name));
    EXPECT_FALSE(b->GetEntryProperty(ENUM_ZTBOOTENTRY(0), 0, s, o, d, name));
    EXPECT_EQ(s, 11u);
    EXPECT_EQ(o, 22u);
    EXPECT_EQ(d, 33u);
    EXPECT_EQ(name[0], 'z');
    uint8_t out[4];
    EXPECT_FALSE(b->GetEntryData(BOOT_ENTRY_471, 5, out));
    ASSERT_TRUE(b->GetEntryProperty(BOOT_ENTRY_471, 4, s, o, d, nullptr));
    EXPECT_EQ(s, 4u);

    testutil::ScopedTempDir dir;
    // The entry is valid, but its file cannot be created because the parent directory does not
    // exist.
    EXPECT_FALSE(b->SaveEntryFile(BOOT_ENTRY_471, 0, dir / "missing/x.bin"));

    const uint16_t units[5] = {0x0141, 0x4242, 0x0043, 0x0000, 0xFF00};
    char narrow[6];
    std::memset(narrow, 'z', sizeof narrow);
    // Keeps the low byte of each unit: 0x0141 becomes 'A' and 0xFF00 becomes 0. It converts
    // exactly five units, does not stop at the zero and adds no terminator, so the sixth byte
    // stays 'z'.
    wchar_To_char(units, narrow, 5);
    EXPECT_EQ(std::string(narrow, 5), std::string("ABC\0\0", 5));
    EXPECT_EQ(narrow[5], 'z');
}

TEST(ZTBoot, FlagBytes)
{
    // The sign flag is set by the exact byte 'S', so 's' and 1 leave it clear. The two RC4 flags
    // are set by values such as 1, 2 and 0x80. Checking the three getters in each case shows that
    // no flag reads a neighbour's byte.
    struct Case {
        size_t off;
        uint8_t value;
        bool sign, rc4Disable, bootRc4Off;
    } cases[] = {
        {kSign, 'S', true, false, false},  {kSign, 's', false, false, false},
        {kSign, 1, false, false, false},   {kRc4, 1, false, true, false},
        {kRc4, 0x80, false, true, false},  {kBootRc4, 2, false, false, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.off << "=" << int(tc.value));
        auto c = make_container(kEntries);
        c[tc.off] = tc.value;
        reseal_loader(c);
        std::unique_ptr<CZTBoot> b(new_boot(c));
        ASSERT_EQ(b->ObjectInit(), 0);
        EXPECT_EQ(b->GetSignFlag(), tc.sign);
        EXPECT_EQ(b->GetRc4DisableFlag(), tc.rc4Disable);
        EXPECT_EQ(b->GetBootRc4Off(), tc.bootRc4Off);
    }
    auto c = make_container(kEntries);
    // This code must come back as the named device constant.
    put_le32(&c[kChip], 0x80);
    reseal_loader(c);
    std::unique_ptr<CZTBoot> b(new_boot(c));
    ASSERT_EQ(b->ObjectInit(), 0);
    EXPECT_EQ(b->SupportDevice.value(), ZT32_DEVICE);
}

TEST(ZTBoot, UnboundPropertyStopsTheProgram)
{
    struct Holder {
        property<Holder, int, READ_ONLY> Value;
        int Get() const { return 1; }
    };
    // In this style the child runs the test program again from the start, so it does not depend on
    // the state of threads at a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Holder h;
    // The conversion to int is what calls the getter. The container is checked first and the
    // getter second, so the two death tests have to bind them in that order.
    EXPECT_DEATH((void)int(h.Value), "m_cObject != NULL");
    h.Value.setContainer(&h);
    EXPECT_DEATH((void)int(h.Value), "Get != NULL");
    h.Value.getter(&Holder::Get);
    EXPECT_EQ(int(h.Value), 1);
}

TEST(ZTBoot, ChipTagsRoundTrip)
{
    // The tags the packers parse (refusals are covered with the packers) come
    // back from the codes they stand for.
    const struct {
        uint32_t code;
        const char* tag;
    } cases[] = {{0x80, "-ZT32"}, {0x33333038, "-ZT3308"}, {0x61626364, "-ZTabcd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(chip_tag_of(c.code), c.tag);
        uint32_t code = 0;
        ASSERT_TRUE(parse_chip_tag(c.tag, code));
        EXPECT_EQ(code, c.code);
    }
}

TEST(ZTBoot, ReleaseTimeFromSourceDateEpoch)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> stamp;
    } cases[] = {
        {"0", true, {0xB2, 0x07, 1, 1, 0, 0, 0}},
        {"1700000000", true, {0xE7, 0x07, 11, 14, 22, 13, 20}},
        {"951782400", true, {0xD0, 0x07, 2, 29, 0, 0, 0}},  // leap day
        {"", false, {}},
        {"-1", false, {}},
        {"12a", false, {}},
        {" 12", false, {}},
        {"99999999999999999999", false, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        STRUCT_RELEASE_TIME t;
        std::memset(&t, 0xEE, sizeof t);
        EXPECT_EQ(release_time_from_epoch(tc.text, t), tc.ok);
        if (!tc.ok)
            continue;
        const auto* p = reinterpret_cast<const uint8_t*>(&t);
        EXPECT_EQ(std::vector<uint8_t>(p, p + sizeof t), tc.stamp);
        // A stored time read back as UTC gives the same seconds.
        time_t when = -1;
        ASSERT_TRUE(release_time_epoch(t, when));
        EXPECT_EQ(std::to_string(static_cast<long long>(when)), tc.text);
    }
}

TEST(ZTBoot, ReleaseTimeOutOfRangeHasNoEpoch)
{
    const STRUCT_RELEASE_TIME good{2023, 11, 14, 22, 13, 20};
    const struct {
        const char* what;
        STRUCT_RELEASE_TIME t;
    } cases[] = {
        {"year before 1970", {1969, 12, 31, 23, 59, 59}},
        {"month 0", {2023, 0, 14, 22, 13, 20}},
        {"month 13", {2023, 13, 14, 22, 13, 20}},
        {"day 0", {2023, 11, 0, 22, 13, 20}},
        {"day 32", {2023, 11, 32, 22, 13, 20}},
        {"hour 24", {2023, 11, 14, 24, 13, 20}},
        {"minute 60", {2023, 11, 14, 22, 60, 20}},
        {"second 60", {2023, 11, 14, 22, 13, 60}},
    };
    time_t when = 0;
    ASSERT_TRUE(release_time_epoch(good, when));
    EXPECT_EQ(when, 1700000000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        when = 7;
        EXPECT_FALSE(release_time_epoch(c.t, when));
    }
}

TEST(ZTBoot, WalkerReportsEveryProblemUnlessTheHookStops)
{
    // The 472 table points past the end and the second loader entry's data
    // run past it: two problems, in table order.
    auto c = make_container(kEntries);
    const size_t body = c.size() - 4;
    const size_t recLoader = get_le32(&c[kLoaderOffset]);
    put_le32(&c[k471Offset + 6], uint32_t(body));
    put_le32(&c[recLoader + kRecSize + 49], uint32_t(body));
    STRUCT_ZTBOOT_HEAD head;
    ASSERT_TRUE(read_record(c.data(), c.size(), 0, &head));
    auto read = [&](uint64_t off, void* buf, size_t n) {
        if (!in_bounds(body, off, n))
            return false;
        std::memcpy(buf, c.data() + off, n);
        return true;
    };
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "strict" : "lenient");
        std::vector<std::string> seen, problems;
        const bool walked = ztboot_walk_entries(
            head, body, read,
            [&](const ZTBootTable& t, unsigned i, const STRUCT_ZTBOOT_ENTRY& e) {
                seen.push_back(std::to_string(t.kind) + ":" + std::to_string(i) + ":" + ztboot_entry_name(e));
            },
            [&](ENUM_ZTBOOT_PROBLEM what, const ZTBootTable& t, const STRUCT_ZTBOOT_ENTRY* e) {
                EXPECT_EQ(e != nullptr, what == ZTBOOT_DATA_OUTSIDE);
                problems.push_back(std::to_string(what) + ":" + std::to_string(t.kind) +
                                   (e ? ":" + ztboot_entry_name(*e) : ""));
                return stop;
            });
        EXPECT_EQ(walked, !stop);
        if (stop) {
            EXPECT_EQ(seen, (std::vector<std::string>{"1:0:UsbHead"}));
            EXPECT_EQ(problems, (std::vector<std::string>{"0:2"}));
        } else {
            EXPECT_EQ(seen, (std::vector<std::string>{"1:0:UsbHead", "4:0:FlashData", "4:1:FlashBoot"}));
            EXPECT_EQ(problems, (std::vector<std::string>{"0:2", "1:4:FlashBoot"}));
        }
    }
    reseal_loader(c);
    EXPECT_EQ(init_code(c), ZTBOOT_ERR_BOUNDS);
}
