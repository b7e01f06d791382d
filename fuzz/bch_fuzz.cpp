// Differential fuzzer of the BCH encoder: every fast path against the
// bit-serial definition on arbitrary units, in place and out of place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bch.h"
#include "tests/common/bch_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = bch_init(16) == 0;
    static const bchref::CBitSerialBch ref(16);
    if (!ready)
        std::abort();

    // The unit is the input, repeated to fill 1028 bytes (0xFF when empty).
    std::vector<uint8_t> unit(1056, 0xFF);
    for (size_t i = 0; i < 1028 && size > 0; ++i)
        unit[i] = data[i % size];
    const std::vector<uint8_t> expect = ref.parity(unit.data());

    using Encode = void (*)(const uint8_t*, uint8_t*);
    std::vector<Encode> paths = {&bch_encode, &bch_detail::encode_tables};
    if (bch_detail::clmul_available())
        paths.push_back(&bch_detail::encode_clmul);
    if (bch_detail::vpclmul_available())
        paths.push_back(&bch_detail::encode_vpclmul);
    for (Encode encode : paths) {
        std::vector<uint8_t> out(1056, 0);
        encode(unit.data(), out.data());
        if (std::memcmp(out.data(), unit.data(), 1028) != 0 || std::memcmp(out.data() + 1028, expect.data(), 28) != 0)
            std::abort();
        std::vector<uint8_t> in_place = unit;
        encode(in_place.data(), in_place.data());
        if (in_place != out)
            std::abort();
    }
    return 0;
}
