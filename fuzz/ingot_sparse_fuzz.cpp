// Android sparse expansion as ingot writes it: the chunks of an image item
// expanded through the storage's page stream (partial pages, fill words,
// don't-care runs, padding to the partition). The input is a sparse image
// wrapped as the only raw-or-sparse item of an update image for SPI NOR.
// Pages are counted, not written; a run stops after a budget of pages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "ingot/FlashStorage.h"

namespace {

std::string g_dir;
std::vector<uint8_t> g_loader;

class CCountingNor : public CNorStorage {
public:
    using CNorStorage::CNorStorage;
    bool write_page(const uint8_t*, uint32_t) override { return spend(1); }

protected:
    bool write_pages(const uint8_t* data, uint64_t count) override
    {
        // Touch the pages handed out so a bad pointer or length shows.
        volatile uint8_t sink = 0;
        for (uint64_t i = 0; i < count; ++i)
            sink = sink ^ data[i * page_size()] ^ data[(i + 1) * page_size() - 1];
        return spend(count);
    }
    bool write_fill_pages(uint64_t count) override { return spend(count / 1024 + 1); }

private:
    bool spend(uint64_t pages)
    {
        m_spent += pages;
        return m_spent < (1u << 18);
    }
    uint64_t m_spent = 0;
};

void put(std::vector<uint8_t>& b, size_t off, const void* p, size_t n)
{
    if (b.size() < off + n)
        b.resize(off + n, 0);
    if (n)
        std::memcpy(b.data() + off, p, n);
}

// A minimal loader: one 471 entry and the FlashData and FlashBoot entries.
std::vector<uint8_t> make_loader()
{
    std::vector<uint8_t> b(102 + 3 * 57, 0);
    put_le32(&b[0], 0x544F4F42);
    b[25] = 1;
    put_le32(&b[26], 102);
    b[30] = 57;
    b[37] = 2;
    put_le32(&b[38], 102 + 57);
    b[42] = 57;
    const char* names[] = {"DDR", "FlashData", "FlashBoot"};
    for (int i = 0; i < 3; ++i) {
        size_t rec = 102 + 57 * static_cast<size_t>(i);
        for (size_t c = 0; names[i][c]; ++c)
            b[rec + 5 + 2 * c] = static_cast<uint8_t>(names[i][c]);
        put_le32(&b[rec + 45], static_cast<uint32_t>(512 * (1 + i)));
        put_le32(&b[rec + 49], 100);
    }
    b.resize(2048, 0x5A);
    uint32_t crc = crc32(b.data(), static_cast<uint32_t>(b.size()));
    put(b, b.size(), &crc, 4);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/ingot_sparse_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_dir = tmpl;
    g_loader = make_loader();
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 20))
        return 0;
    // Byte 0..3: the partition size in sectors (0xFFFFFFFF: none).
    uint32_t partSectors = get_le32(data);
    const std::string param = "mtdparts=x:0x10@0x10(system)\n";

    std::vector<uint8_t> pkg(4096, 0);
    put_le32(&pkg[136], 2);
    std::memcpy(&pkg[140], "parameter", 9);
    put_le32(&pkg[140 + 92], 0x40);
    put_le32(&pkg[140 + 96], 2048);
    put_le32(&pkg[140 + 100], 0);
    put_le32(&pkg[140 + 108], static_cast<uint32_t>(param.size() + 12));
    put(pkg, 2048, "PARM", 4);
    put(pkg, 2056, param.data(), param.size());
    std::memcpy(&pkg[252], "system", 6);
    put_le32(&pkg[252 + 92], partSectors);
    put_le32(&pkg[252 + 96], 4096);
    put_le32(&pkg[252 + 100], 0x10);
    put_le32(&pkg[252 + 108], static_cast<uint32_t>(size - 4));
    pkg.insert(pkg.end(), data + 4, data + size);

    std::vector<uint8_t> image(102, 0);
    put_le32(&image[0], 0x5746545A);
    put_le32(&image[25], 102);
    put_le32(&image[29], static_cast<uint32_t>(g_loader.size()));
    put_le32(&image[33], static_cast<uint32_t>(102 + g_loader.size()));
    put_le32(&image[37], static_cast<uint32_t>(pkg.size()));
    image.insert(image.end(), g_loader.begin(), g_loader.end());
    image.insert(image.end(), pkg.begin(), pkg.end());
    image.resize(image.size() + 32, '0');

    const std::string in = g_dir + "/update.img";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size())
        std::abort();
    std::fclose(f);
    CCountingNor storage(INPUT_UPDATE, 0, 0, 0, in, g_dir, false);
    if (storage.storage_init())
        (void)storage.create_image();
    return 0;
}
