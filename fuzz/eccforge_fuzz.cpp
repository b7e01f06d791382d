// eccforge's page encoder over arbitrary input images and page layouts: it
// must succeed, never read or write out of bounds, and produce exactly the
// size the layout gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "common/bch.h"
#include "eccforge/page_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = bch_init(16) == 0;
    if (!ready || size < 3)
        return 0;
    // Layout from the first three bytes: units per page 0..7, extra spare
    // 0..255, input spare 0 or 32.
    STRUCT_ECC_LAYOUT layout;
    layout.llUnitsPerPage = data[0] & 7;
    layout.llExtraSpare = data[1];
    layout.uiInputSpare = (data[2] & 1) ? 32 : 0;
    data += 3;
    size -= 3;

    int in = memfd_create("in", 0);
    int out = memfd_create("out", 0);
    if (in < 0 || out < 0)
        std::abort();
    if (size > 0 && write(in, data, size) != ssize_t(size))
        std::abort();
    lseek(in, 0, SEEK_SET);
    if (encode_image(in, out, layout) != 0)
        std::abort();

    const uint64_t unit_in = 1024 + layout.uiInputSpare;
    const uint64_t units = (size + unit_in - 1) / unit_in;
    const uint64_t per_page = layout.llUnitsPerPage > 0 ? uint64_t(layout.llUnitsPerPage) : 1;
    const uint64_t expect = units * 1056 + (units / per_page) * uint64_t(layout.llExtraSpare);
    if (uint64_t(lseek(out, 0, SEEK_END)) != expect)
        std::abort();
    close(in);
    close(out);
    return 0;
}
