// ingot's update image reader and item walk: outer header, trailer, embedded
// loader, package item table (with the "Uf" extension), IDBlock building,
// parameter, GPT, raw and sparse items, for each flash layout. Byte 0 picks
// the layout; the rest is the update image. The loader's checksum is made
// valid so inputs get past it. Pages are counted, not written, and a run
// stops (as on a full disk) after a budget of pages.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "ingot/FlashStorage.h"

namespace {

std::string g_dir;

template <class Base>
class CCountingStorage : public Base {
public:
    using Base::Base;
    bool write_page(const uint8_t*, uint32_t) override { return spend(1); }

protected:
    bool write_pages(const uint8_t*, uint64_t count) override { return spend(count); }
    bool write_fill_pages(uint64_t count) override { return spend(count / 1024 + 1); }

private:
    bool spend(uint64_t pages)
    {
        m_spent += pages;
        return m_spent < (1u << 16);
    }
    uint64_t m_spent = 0;
};

std::unique_ptr<CStorage> make_counting(int kind, const std::string& in, const std::string& out)
{
    switch (kind & 3) {
    case 0:
        return std::make_unique<CCountingStorage<CEmmcStorage>>(INPUT_UPDATE, 0, 0, 0, in, out, false);
    case 1:
        return std::make_unique<CCountingStorage<CNorStorage>>(INPUT_UPDATE, 0, 0, 0, in, out, kind & 4);
    case 2:
        return std::make_unique<CCountingStorage<CSpiStorage>>(INPUT_UPDATE, 16, 2, 0, in, out, kind & 4);
    default:
        return std::make_unique<CCountingStorage<CSlcStorage>>(INPUT_UPDATE, 16, 2, 64, in, out,
                                                              kind & 4, kind & 8);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/ingot_reader_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_dir = tmpl;
    create_dir(g_dir + "/out");
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    std::vector<uint8_t> image(data + 1, data + size);
    if (image.size() >= 102) {
        uint64_t off = get_le32(&image[25]), len = get_le32(&image[29]);
        if (len >= 4 && in_bounds(image.size(), off, len))
            put_le32(&image[off + len - 4], crc32(&image[off], static_cast<uint32_t>(len - 4)));
    }
    const std::string in = g_dir + "/update.img";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f)
        std::abort();
    if (!image.empty() && std::fwrite(image.data(), 1, image.size(), f) != image.size())
        std::abort();
    std::fclose(f);

    remove_dir(g_dir + "/out", false);
    std::unique_ptr<CStorage> storage = make_counting(data[0], in, g_dir + "/out");
    if (storage->storage_init())
        (void)storage->create_image();
    return 0;
}
