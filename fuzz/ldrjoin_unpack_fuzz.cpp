// Feeds arbitrary loader containers to ldrjoin's unpack checks. The input is
// the container without its checksum: the fuzzer appends the right one, so
// that the header, table and entry checks behind it are reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/crc.h"
#include "packing/ldrjoin_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> c(data, data + size);
    uint32_t crc = crc32(c.data(), static_cast<uint32_t>(c.size()));
    for (int i = 0; i < 4; ++i)
        c.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    std::vector<packers::STRUCT_LDR_ENTRY> entries;
    std::string err;
    if (packers::ldr_extract(c.data(), c.size(), entries, err)) {
        for (const auto& e : entries)
            if (e.sName.empty() || e.sName.find('/') != std::string::npos)
                __builtin_trap();  // an unsafe name got through
    }
    return 0;
}
