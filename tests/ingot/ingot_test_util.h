#pragma once
// Running ingot on fixtures in a temporary directory and reading its output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.h"
#include "tests/ingot/fixtures.h"

namespace ingot_test {

using fixtures::Bytes;
using testutil::ScopedTempDir;

inline testutil::RunResult run_ingot(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {testutil::bin("ingot")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv);
}

// The output lines without the in-place percentage lines ("ESC[1A ESC[2K...%").
inline std::vector<std::string> lines_without_progress(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        bool progress = line.rfind("\x1b[1A\x1b[2K", 0) == 0 && !line.empty() && line.back() == '%';
        if (!progress)
            lines.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

inline std::string ok_line(const std::string& text) { return "\x1b[1A\x1b[2K" + text; }
inline std::string error_line(const std::string& text) { return "\x1b[30;41m" + text + "\x1b[37;40m"; }

inline Bytes slice(const Bytes& b, size_t off, size_t n)
{
    if (off > b.size())
        return {};
    n = std::min(n, b.size() - off);
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

inline bool all_bytes(const Bytes& b, size_t off, size_t n, uint8_t v)
{
    if (off + n > b.size())
        return false;
    for (size_t i = off; i < off + n; ++i)
        if (b[i] != v)
            return false;
    return true;
}

// Expected IDBlock of the standard form for DDR and loader data stored plain
// (RC4-disable flag clear), rounded to pageSectors.
inline Bytes expected_idblock(const Bytes& ddr, const Bytes& loader, uint32_t pageSectors = 1)
{
    uint32_t D = static_cast<uint32_t>((ddr.size() + 2047) / 2048 * 4);
    uint32_t L = static_cast<uint32_t>((loader.size() + 2047) / 2048 * 4);
    uint32_t total = (4 + D + L + pageSectors - 1) / pageSectors * pageSectors;
    Bytes b(total * 512, 0);
    fixtures::put_le32_at(b, 0, 0x0FF0AA55);
    fixtures::put_le16_at(b, 12, 4);
    fixtures::put_le16_at(b, 14, 4);
    fixtures::put_le16_at(b, 506, static_cast<uint16_t>(D));
    fixtures::put_le16_at(b, 508, static_cast<uint16_t>(D + L));
    fixtures::put_le16_at(b, 512, 12);
    fixtures::put_le16_at(b, 514, 0xFFFF);
    fixtures::put_at(b, 512 + 10, "ZT28", 4);
    fixtures::put_at(b, 4 * 512, ddr.data(), ddr.size());
    fixtures::put_at(b, (4 + D) * 512, loader.data(), loader.size());
    rc4(b.data(), 512);
    rc4(b.data() + 1024, 512);
    rc4(b.data() + 1536, 512);
    return b;
}

// The standard firmware of the tests: FlashData of 6000 bytes and FlashBoot
// of 3000 bytes (IDBlock of 4 + 12 + 8 = 24 sectors), a parameter item, a raw
// item "boot" of 5000 bytes, a sparse item "system" (one raw block, one fill
// block of 0x12345678, two don't-care blocks of 4096 bytes) and an empty item.
struct StandardFirmware {
    Bytes ddr = fixtures::pattern(6000, 1);
    Bytes loader = fixtures::pattern(3000, 2);
    Bytes boot = fixtures::pattern(5000, 9);
    Bytes rawBlock = fixtures::pattern(4096, 5);
    std::string paramText =
        "FIRMWARE_VER:1.0\n"
        "CMDLINE: console=ttyS2 mtdparts=zt29xxnand:0x00000010@0x00002000(boot),"
        "0x00000040@0x00002010(system),-@0x00003000(userdata:grow)\n";
    std::vector<fixtures::Item> extra;

    Bytes sparse() const
    {
        fixtures::Sparse s;
        s.raw(rawBlock);
        s.fill(1, 0x12345678);
        s.dont_care(2);
        s.crc(0);
        return s.bytes();
    }
    std::vector<fixtures::Item> items() const
    {
        std::vector<fixtures::Item> items = {
            {"package-file", Bytes(40, 'p'), 0xFFFFFFFF, 0},
            {"bootloader", Bytes(100, 'l'), 0xFFFFFFFF, 0},
            {"parameter", fixtures::wrap_parameter(paramText), 0, 0x2000},
            {"boot", boot, 0x2000, 0x10},
            {"system", sparse(), 0x2010, 0x40},
            {"empty", {}, 0x3000, 0x10},
        };
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    }
    Bytes loader_container() const
    {
        return fixtures::make_loader({{"FlashData", ddr}, {"FlashBoot", loader}});
    }
    Bytes update() const { return fixtures::make_update(loader_container(), fixtures::make_package(items())); }
};

}  // namespace ingot_test
