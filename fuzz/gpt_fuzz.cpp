// GPT creation from parameter text: the partition list and GUID lines as the
// GPT writer parses them, then the 34 sectors of MBR, header and entries for
// a disk size taken from the input, also as a device of known size with its
// backup table. A list the GPT check accepts must give a table with every
// entry in the usable sectors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/param.h"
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
    std::vector<STRUCT_PART_ITEM> deviceParts = parts;  // the writers rename the list
    std::string fault;
    const int checked = CStorage::check_gpt_list(parts, fault);
    if ((checked == 0) != fault.empty())
        abort();
    std::vector<uint8_t> gpt(34 * 512, 0);
    const int built = CStorage::create_gpt_buffer(gpt.data(), parts, uuids, disk);
    // A list the check accepts fits the table; on the disk size the writer
    // uses, its entries lie in the usable sectors.
    if (checked == 0 && built != 0)
        abort();
    if (checked == 0 && disk == GPT_DISK_SECTORS) {
        for (size_t i = 0; i < parts.size(); ++i) {
            const uint64_t first = get_le64(&gpt[1024 + 128 * i + 32]);
            const uint64_t last = get_le64(&gpt[1024 + 128 * i + 40]);
            if (first < GPT_FIRST_USABLE_SECTOR || last < first || last > GPT_LAST_USABLE_SECTOR)
                abort();
        }
    }
    // The same list for a device of that size, with its backup table: a
    // list the check accepts lies in the device's usable sectors.
    if (disk >= gpt::kMinDeviceSectors) {
        const int deviceChecked = gpt::check_list(deviceParts, fault, disk);
        if (gpt::create_device_buffer(gpt.data(), deviceParts, uuids, disk) != 0 && deviceChecked == 0)
            abort();
        std::vector<uint8_t> backup(gpt::kBackupSectors * 512);
        gpt::create_backup(gpt.data(), backup.data(), disk);
        for (size_t i = 0; deviceChecked == 0 && i < deviceParts.size(); ++i) {
            const uint64_t first = get_le64(&gpt[1024 + 128 * i + 32]);
            const uint64_t last = get_le64(&gpt[1024 + 128 * i + 40]);
            if (first < GPT_FIRST_USABLE_SECTOR || last < first || last > uint64_t{disk} - 34)
                abort();
        }
    }
    return 0;
}
