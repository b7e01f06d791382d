// The single pass of --verify: overlapping digests get their bytes in order
// while each byte of the file is read once, and a whole update image is
// checked with hardly more bytes read than it holds.
#include <openssl/evp.h>

#include "common/formats/ZTFirmware.h"
#include "common/crc.h"
#include "fwinfo/inspect.h"
#include "fwinfo/scan.h"
#include "fwinfo/signature.h"
#include "fwinfo/source.h"
#include "fwinfo_env.h"

namespace {

using namespace fwtest;

TEST(Scan, OverlappingRangesReadEachByteOnce)
{
    std::vector<uint8_t> data(5 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    Source src;
    src.assign(data.data(), data.size());
    struct Range {
        uint64_t off, len;
    } ranges[] = {{0, data.size()}, {100, 3 << 20}, {(1 << 20) - 1, 2}, {4 << 20, 1 << 20}, {4 << 20, 0}};
    std::vector<uint32_t> got(std::size(ranges), 0);
    std::vector<int> complete(std::size(ranges), -1);
    Scan scan;
    for (size_t i = 0; i < std::size(ranges); ++i)
        scan.add(
            ranges[i].off, ranges[i].len,
            [&got, i](const uint8_t* p, size_t n) { got[i] = crc32(p, static_cast<uint32_t>(n), &got[i]); },
            [&complete, i](bool ok) { complete[i] = ok; });
    // A range past the end is reported incomplete.
    bool past_done = true;
    scan.add(data.size() - 10, 20, nullptr, [&past_done](bool ok) { past_done = ok; });
    ASSERT_TRUE(scan.run(src));
    EXPECT_EQ(src.bytes_read(), data.size());
    for (size_t i = 0; i < std::size(ranges); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(complete[i], 1);
        EXPECT_EQ(got[i], crc32(data.data() + ranges[i].off, static_cast<uint32_t>(ranges[i].len)));
    }
    EXPECT_FALSE(past_done);
}

TEST(Scan, VerifyingTheDemoUpdateImageReadsItAboutOnce)
{
    std::vector<uint8_t> img = testutil::read_file(demo_dir() + "/signed/update.img");
    ASSERT_GT(img.size(), 1u << 20);
    Options opt;
    opt.verify = true;
    Report rep;
    uint64_t read = 0;
    inspect_bytes(img.data(), img.size(), opt, rep, &read);
    // The data once, and the headers the readers look at.
    EXPECT_GE(read, img.size());
    EXPECT_LT(read, img.size() + 64 * 1024) << read - img.size() << " bytes more";
    ASSERT_EQ(rep.root.format, "update-image");
    ASSERT_GE(rep.checks.size(), 6u);
    for (const Check& c : rep.checks)
        EXPECT_TRUE(c.ok) << c.what << ": " << c.detail;
}

// A package of 64 MiB whose items (count of them) all hold the demo's
// signed update image; zeros after it.
std::vector<uint8_t> package_of_aliases(const std::vector<uint8_t>& image, size_t count)
{
    constexpr size_t kSize = 64u << 20;
    const size_t table = sizeof(STRUCT_PACKAGE_HEAD) + count * sizeof(STRUCT_ZTIMAGE_ITEM);
    const size_t at = (table + 2047) / 2048 * 2048;
    std::vector<uint8_t> pkg(kSize, 0);
    STRUCT_PACKAGE_HEAD head{};
    std::memcpy(head.szTag, "ZTAF", 4);
    head.uiLengthLow = static_cast<uint32_t>(kSize);
    head.uiItemCount = static_cast<uint32_t>(count);
    write_record(pkg.data(), pkg.size(), 0, head);
    for (size_t i = 0; i < count; ++i) {
        STRUCT_ZTIMAGE_ITEM item{};
        std::snprintf(item.szName, sizeof item.szName, "update%zu", i);
        std::snprintf(item.szFile, sizeof item.szFile, "Image/update%zu.img", i);
        item.uiOffset = static_cast<uint32_t>(at);
        item.uiSize = static_cast<uint32_t>(image.size());
        item.uiFlashOffset = item.uiPartSize = 0xFFFFFFFF;
        write_record(pkg.data(), pkg.size(), sizeof head + i * sizeof item, item);
    }
    std::memcpy(pkg.data() + at, image.data(), image.size());
    return pkg;
}

TEST(Scan, ItemsThatAllPointAtOneImageAreCheckedOnce)
{
    std::vector<uint8_t> img = testutil::read_file(demo_dir() + "/signed/update.img");
    ASSERT_GT(img.size(), 1u << 20);
    Options opt;
    opt.verify = true;
    opt.pubkey = demo_dir() + "/keys/public_key.pem";
    select_public_key(opt.pubkey);
    struct Cost {
        uint64_t read = 0, digested = 0;
        Report rep;
    } plain, aliases;
    std::vector<uint8_t> one = package_of_aliases(img, 1), many = package_of_aliases(img, 1000);
    inspect_bytes(one.data(), one.size(), opt, plain.rep, &plain.read, &plain.digested);
    inspect_bytes(many.data(), many.size(), opt, aliases.rep, &aliases.read, &aliases.digested);
    EXPECT_LE(aliases.read + aliases.digested, 2 * (plain.read + plain.digested))
        << "read " << aliases.read << " digested " << aliases.digested << ", a plain package: read "
        << plain.read << " digested " << plain.digested;
    // Every item is still described as what it holds, and the checks of the
    // one image passed.
    ASSERT_EQ(aliases.rep.root.parts.size(), 2u + 1000u);
    const Part& last = aliases.rep.root.parts.back();
    EXPECT_EQ(last.format, "update-image");
    EXPECT_EQ(last.parts.size(), aliases.rep.root.parts[2].parts.size());
    for (const Check& c : aliases.rep.checks)
        EXPECT_TRUE(c.ok) << c.what << ": " << c.detail;
    EXPECT_EQ(aliases.rep.checks.size(), plain.rep.checks.size());
}

}  // namespace
