// IDBlocks, DDR test configs and boot-image headers as the verify commands
// read them, in memory; boot images are also signed (in place, in memory)
// and verified again. Byte 0 picks the settings, byte 1 the reader (and,
// for DDR configs, whether the trailing CRC-32 is made valid so the input
// gets past it); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "fuzz/vellum_fuzz_env.h"
#include "signing/sign_ddr.h"
#include "signing/sign_idb.h"
#include "signing/sign_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 21))
        return 0;
    vfuzz::write_reader_settings(data[0] & 0x1F);
    std::vector<uint8_t> file(data + 2, data + size);
    switch (data[1] % 6) {
    case 0: {
        STRUCT_OLD_IDB parts;
        (void)split_old_idb(file, parts);
        (void)verify_idb_data(file, "idb");
        break;
    }
    case 1:
        if (file.size() >= 4)
            put_le32(file.data() + file.size() - 4, crc32(file.data(), uint32_t(file.size() - 4)));
        [[fallthrough]];
    case 2: {
        size_t hdr = 0, off = 0, len = 0;
        (void)locate_ddr_item(file, hdr, off, len);
        (void)verify_ddr_data(file, "ddr");
        break;
    }
    case 3:
        (void)verify_uboot_image(file, "uboot");
        if (sign_uboot_image(file, "uboot", data[1] & 0x40) == 0 && verify_uboot_image(file, "uboot") != 0)
            __builtin_trap();
        break;
    case 4:
        (void)verify_trust_image(file, "trust");
        if (sign_trust_image(file, "trust") == 0 && verify_trust_image(file, "trust") != 0)
            __builtin_trap();
        break;
    case 5:
        (void)verify_boot_android_image(file, "boot");
        if (sign_boot_android_image(file, "boot") == 0 && verify_boot_android_image(file, "boot") != 0)
            __builtin_trap();
        break;
    }
    return 0;
}
