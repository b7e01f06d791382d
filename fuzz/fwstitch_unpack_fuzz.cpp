// Feeds arbitrary update images to fwstitch's unpack checks: header, loader
// and package ranges, and the digest field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "packing/fwstitch_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    packers::CMemSource src(data, size);
    packers::STRUCT_FW_LAYOUT lay;
    std::string err;
    if (!packers::fw_read_layout(src, lay, err))
        return 0;
    uint64_t end = lay.ullFwOffset + lay.ullFwSize;
    if (end + ZTFW_MD5_SIZE > size || lay.ullBootOffset + lay.ullBootSize > size)
        __builtin_trap();
    std::string hex;
    if (packers::fw_md5_hex(src, end, hex, err))
        packers::fw_digest_matches(data + end, hex);
    return 0;
}
