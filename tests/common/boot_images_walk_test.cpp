// The boot-image readers shared by vellum and fwinfo (the Android section
// walk, the trust header, the copies of a block): where the parts lie, and which problems a strict
// reader stops at while a tolerant one sees each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/formats/boot_images.h"

namespace {

// Notes every problem and section as text; strict answers true to each
// problem.
struct CNotingWalker : CAndroidWalker {
    bool strict = true;
    std::vector<std::string> seen;

    bool problem(ENUM_ANDROID_PROBLEM what, const STRUCT_ANDROID_LAYOUT&, const STRUCT_ANDROID_STEP* s) override
    {
        static const char* names[] = {"page0", "header", "outside"};
        seen.push_back(std::string(names[what]) + (s ? " " + std::to_string(s->index) : std::string()));
        return strict;
    }
    bool section(const STRUCT_ANDROID_LAYOUT&, const STRUCT_ANDROID_STEP& s) override
    {
        seen.push_back(std::to_string(s.kind) + "@" + std::to_string(s.offset) + "+" + std::to_string(s.size));
        return true;
    }
};

// A version 0-2 header (page 2048) with the given section sizes.
ANDROID_BOOT_HEADER header(uint32_t version, uint32_t page, std::vector<uint32_t> sizes)
{
    ANDROID_BOOT_HEADER h{};
    std::memcpy(h.szMagic, ANDROID_MAGIC, sizeof h.szMagic);
    h.uiHeaderVersion = version;
    h.uiPageSize = page;
    sizes.resize(5, 0);
    h.uiKernelSize = sizes[0];
    h.uiRamdiskSize = sizes[1];
    h.uiSecondSize = sizes[2];
    h.uiRecoveryDtboSize = sizes[3];
    h.uiDtbSize = sizes[4];
    return h;
}

std::vector<std::string> walk(const ANDROID_BOOT_HEADER& h, uint64_t fileBytes, bool strict, bool* whole = nullptr)
{
    const STRUCT_ANDROID_LAYOUT l =
        android_layout(reinterpret_cast<const uint8_t*>(&h), sizeof h, fileBytes);
    CNotingWalker w;
    w.strict = strict;
    const bool ok = android_walk_sections(l, fileBytes, w);
    if (whole)
        *whole = ok;
    return w.seen;
}

using Seen = std::vector<std::string>;

TEST(AndroidWalk, SectionsOfEachVersionFollowPageByPage)
{
    bool whole = false;
    // Version 0: kernel, ramdisk, second stage; the empty ramdisk takes no page.
    EXPECT_EQ(walk(header(0, 2048, {3000, 0, 10}), 8192, true, &whole),
              (Seen{"0@2048+3000", "1@6144+0", "2@6144+10"}));
    EXPECT_TRUE(whole);
    // Version 2 adds the recovery DTBO and the DTB; the signer's 0x100 form
    // and unknown words have the three sections of version 0.
    EXPECT_EQ(walk(header(2, 2048, {1, 1, 1, 1, 1}), 12288, true),
              (Seen{"0@2048+1", "1@4096+1", "2@6144+1", "3@8192+1", "4@10240+1"}));
    EXPECT_EQ(walk(header(ANDROID_SHA256_MARK, 2048, {1, 1, 1, 1, 1}), 12288, true).size(), 3u);
    // Version 4: 4096-byte pages whatever the page field holds, and the boot
    // signature as the third section.
    ANDROID_BOOT_HEADER_V3 h3{};
    h3.uiHeaderVersion = 4;
    h3.uiKernelSize = 5000;
    h3.uiRamdiskSize = 1;
    h3.uiSignatureSize = 2;
    uint8_t raw[sizeof(ANDROID_BOOT_HEADER)] = {};
    std::memcpy(raw, &h3, sizeof h3);
    const STRUCT_ANDROID_LAYOUT l = android_layout(raw, sizeof h3, 20000);
    CNotingWalker w;
    EXPECT_TRUE(android_walk_sections(l, 20000, w));
    EXPECT_EQ(w.seen, (Seen{"0@4096+5000", "1@12288+1", "5@16384+2"}));
}

TEST(AndroidWalk, DamagedHeadersStrictStopsTolerantSeesEach)
{
    struct Case {
        const char* name;
        ANDROID_BOOT_HEADER h;
        uint64_t file;
        Seen strict, tolerant;
    };
    const Case cases[] = {
        // Page size 0 ends the walk whatever the reader answers.
        {"page 0", header(0, 0, {10}), 8192, {"page0"}, {"page0"}},
        // Version 2 needs its whole 1660-byte header (version 0 only 688).
        {"header cut", header(2, 2048, {}), 1600, {"header"},
         {"header", "outside 0", "outside 1", "outside 2", "outside 3", "outside 4"}},
        {"version 0 short file", header(0, 512, {}), 700, {"0@512+0", "1@512+0", "2@512+0"},
         {"0@512+0", "1@512+0", "2@512+0"}},
        // A kernel past the end, then an empty ramdisk and second stage
        // whose page lies past the end too.
        {"kernel past the end", header(0, 2048, {5000}), 4096, {"outside 0"},
         {"outside 0", "outside 1", "outside 2"}},
        // The file ends inside the last section's padding: the empty
        // section behind it starts outside the file.
        {"empty section past the end", header(1, 2048, {100, 0, 0, 0}), 2148,
         {"0@2048+100", "outside 1"}, {"0@2048+100", "outside 1", "outside 2", "outside 3"}},
        // Sizes near 2^32 with a page near 2^32: offsets do not wrap.
        {"huge sizes", header(2, 0xFFFFFFFFu, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}),
         1ull << 20, {"outside 0"}, {"outside 0", "outside 1", "outside 2", "outside 3", "outside 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.h, c.file, true), c.strict);
        EXPECT_EQ(walk(c.h, c.file, false), c.tolerant);
    }
}

// A trust header with the given algorithm word, component count and
// signature offset (32-bit words), in an image of the given length.
std::vector<uint8_t> trust(uint16_t algo, uint16_t components, uint16_t signWords, size_t length)
{
    std::vector<uint8_t> img(length, 0);
    TRUST_HEADER h{TRUST_MAGIC, 0, algo, 0, signWords, components};
    std::memcpy(img.data(), &h, std::min(sizeof h, length));
    return img;
}

std::vector<std::string> read_trust(const std::vector<uint8_t>& img, bool strict, bool* ok = nullptr)
{
    static const char* names[] = {"header", "kind", "form", "offset", "cut"};
    std::vector<std::string> seen;
    STRUCT_TRUST_LAYOUT l;
    const bool passed = trust_read_layout(img.data(), img.size(), img.size(), l,
                                          [&](ENUM_TRUST_PROBLEM what, const STRUCT_TRUST_LAYOUT&) {
                                              seen.push_back(names[what]);
                                              return strict;
                                          });
    if (ok)
        *ok = passed;
    return seen;
}

TEST(TrustLayout, DamagedHeadersStrictStopsTolerantSeesEach)
{
    // 800 + 48 * 2 = 896 bytes signed, the signature at 224 words.
    constexpr uint16_t PSS_SHA256 = TRUST_SIGN_PSS << 4 | TRUST_DIGEST_SHA256;
    struct Case {
        const char* name;
        std::vector<uint8_t> img;
        Seen strict, tolerant;
    };
    const Case cases[] = {
        {"sound", trust(PSS_SHA256, 2, 224, 896 + 256), {}, {}},
        {"header cut", trust(PSS_SHA256, 2, 224, 799), {"header"}, {"header"}},
        {"unknown kind and form", trust(0x99, 2, 224, 2000), {"kind"}, {"kind", "form"}},
        {"offset inside the table", trust(PSS_SHA256, 2, 200, 2000), {"offset"}, {"offset"}},
        {"signature cut", trust(PSS_SHA256, 2, 224, 896 + 255), {"cut"}, {"cut"}},
        // The largest table puts the signature past 16-bit words; the
        // arithmetic is in 64 bits and only the offset disagrees.
        {"largest table", trust(PSS_SHA256, 0xFFFF, 0xFFFF, 4096), {"offset"}, {"offset", "cut"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        EXPECT_EQ(read_trust(c.img, true, &ok), c.strict);
        EXPECT_EQ(ok, c.strict.empty());
        EXPECT_EQ(read_trust(c.img, false), c.tolerant);
    }
    STRUCT_TRUST_LAYOUT l;
    const std::vector<uint8_t> img = trust(PSS_SHA256, 2, 224, 896 + 256);
    ASSERT_TRUE(trust_read_layout(img.data(), img.size(), img.size(), l,
                                  [](ENUM_TRUST_PROBLEM, const STRUCT_TRUST_LAYOUT&) { return true; }));
    EXPECT_EQ(l.signed_bytes, 896u);
    EXPECT_EQ(l.signature_offset, 896u);
    EXPECT_EQ(l.kind, TRUST_SIGN_PSS);
    EXPECT_EQ(l.form, TRUST_DIGEST_SHA256);
}

TEST(BootCopies, EveryStepWithTheMagicIsACopy)
{
    // Steps of 16 bytes, headers of 8, magic "BL3X": copies at 0 and 32 (16
    // lacks the magic), and one at 48 the file cuts inside its header.
    std::vector<uint8_t> img(52, 0);
    for (size_t at : {0, 32, 48})
        std::memcpy(img.data() + at, TRUST_MAGIC_TEXT, 4);
    const BootReadFn read = [&img](uint64_t off, void* buf, size_t n) {
        if (off > img.size() || n > img.size() - off)
            return false;
        std::memcpy(buf, img.data() + off, n);
        return true;
    };
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "tolerant");
        Seen seen;
        const bool whole = boot_walk_copies(
            img.size(), 16, 8, TRUST_MAGIC_TEXT, read,
            [&seen](const STRUCT_BOOT_COPY& c) {
                seen.push_back(std::to_string(c.index) + "@" + std::to_string(c.offset) + "+" + std::to_string(c.bytes));
                return true;
            },
            [&seen, strict](ENUM_BOOT_COPY_PROBLEM, const STRUCT_BOOT_COPY& c) {
                seen.push_back("cut " + std::to_string(c.offset));
                return strict;
            });
        EXPECT_EQ(whole, !strict);
        const Seen expected = strict ? Seen{"0@0+16", "1@32+16", "cut 48"}
                                     : Seen{"0@0+16", "1@32+16", "cut 48", "2@48+4"};
        EXPECT_EQ(seen, expected);
    }
}

}  // namespace
