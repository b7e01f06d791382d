// GPT creation from parameter text: the partition list and GUID lines as the
// GPT writer parses them, then the 34 sectors of MBR, header and entries for
// a disk size taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ingot/Storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (256u << 10))
        return 0;
    uint32_t disk;
    std::memcpy(&disk, data, 4);
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

    (void)CStorage::get_gpt_flag(text.c_str());
    std::vector<STRUCT_PART_ITEM> parts;
    std::vector<STRUCT_UUID_ITEM> uuids;
    if (!CStorage::parse_parameter(text.c_str(), parts))
        return 0;
    (void)CStorage::get_uuid_from_parameter(text.c_str(), uuids);
    for (const auto& p : parts)
        (void)CStorage::find_uuid_item(uuids, p.name);
    std::vector<uint8_t> gpt(34 * 512, 0);
    (void)CStorage::create_gpt_buffer(gpt.data(), parts, uuids, disk);
    return 0;
}
