// Parameter text: any bytes must parse without fault, every record must hold
// a terminated name that fits its field and a 32-character GUID, and a list
// the GPT check accepts must really be sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    (void)get_parameter_gptflag(text);

    PARAM_ITEM_VECTOR parts;
    bool partsTooLong = false;
    const bool seen = parse_parameter(text, parts, &partsTooLong);
    if (!seen && !parts.empty())
        abort();
    for (const STRUCT_PARAM_ITEM& p : parts) {
        if (strnlen(p.szItemName, sizeof p.szItemName) >= sizeof p.szItemName)
            abort();
    }

    CONFIG_ITEM_VECTOR guids;
    bool guidsTooLong = false;
    const bool any = get_uuid_from_parameter(text, guids, &guidsTooLong);
    if (any != !guids.empty())
        abort();
    for (const STRUCT_CONFIG_ITEM& g : guids) {
        if (strnlen(g.szItemName, sizeof g.szItemName) >= sizeof g.szItemName)
            abort();
        if (strnlen(g.szItemValue, sizeof g.szItemValue) != 32)
            abort();
        if (find_uuid_item(guids, g.szItemName) < 0)
            abort();
    }
    for (const STRUCT_PARAM_ITEM& p : parts)
        (void)find_uuid_item(guids, p.szItemName);

    // A list the GPT check accepts lies in the usable sectors, partitions
    // non-empty and pairwise disjoint.
    const std::vector<STRUCT_PARTITION_EXTENT> extents = gpt_extents(parts);
    if (check_gpt_extents(extents).empty() && extents.size() <= 256) {
        for (size_t i = 0; i < extents.size(); ++i) {
            const STRUCT_PARTITION_EXTENT& a = extents[i];
            if (a.first < GPT_FIRST_USABLE_SECTOR || a.last < a.first || a.last > GPT_LAST_USABLE_SECTOR)
                abort();
            for (size_t j = i + 1; j < extents.size(); ++j)
                if (a.first <= extents[j].last && extents[j].first <= a.last)
                    abort();
        }
    }

    // The whole input as one list entry and as one GUID line.
    std::string name, guid;
    uint32_t offset = 0, len = 0;
    (void)ParsePartitionInfo(text, name, offset, len);
    if (ParseUuidInfo(text, name, guid) && guid.size() != 32)
        abort();
    return 0;
}
