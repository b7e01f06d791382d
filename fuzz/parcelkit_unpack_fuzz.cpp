// Feeds arbitrary firmware packages to parcelkit's unpack checks: header,
// item table, recorded paths, repeated paths and the parameter wrapper.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packers/pack_common.h"
#include "packers/parcelkit_core.h"

// Input that the table reader or the path check rejects ends the run normally; for accepted
// packages, each item's path and end offset are tested again here, and a mismatch traps so the
// fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    packers::CMemSource src(data, size);
    std::vector<packers::STRUCT_PK_ITEM> items;
    uint64_t length = 0;
    std::string err;
    if (!packers::pk_read_table(src, items, length, err) || !packers::pk_check_paths(src, items, err))
        return 0;
    for (const auto& it : items) {
        if (!packers::is_safe_relative_path(it.sPath) || it.ullOffset + it.ullSize > size)
            __builtin_trap();
        if (it.sName != "parameter")
            continue;
        std::vector<uint8_t> buf(static_cast<size_t>(it.ullSize));
        // A refused read traps too, even for an empty item, where the length is zero.
        if (!src.Read(it.ullOffset, buf.data(), buf.size()))
            __builtin_trap();
        std::string text;
        // The result is ignored because a malformed wrapper is an ordinary outcome.
        packers::pk_unwrap_parameter(buf, text, err);
    }
    return 0;
}
