// DDR test configs as vellum signs and verifies them, with the old "RSAK" or
// the new-format trailer header. Byte 0 picks the settings
// (vellum_fuzz_env.h); byte 1 bit 0 makes the trailing CRC-32 valid so the
// input gets past it. The rest is the file, signed in place and verified
// before and after.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "fuzz/vellum_fuzz_env.h"
#include "signing/operations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!vfuzz::signing_input(data, size))
        return 0;
    std::vector<uint8_t> cfg(data + 2, data + size);
    if ((data[1] & 1) && cfg.size() >= 4)
        put_le32(cfg.data() + cfg.size() - 4, crc32(cfg.data(), uint32_t(cfg.size() - 4)));
    const std::string path = vfuzz::put_input("fuzz_ddr.bin", cfg);
    (void)verify_ddr(path);
    (void)sign_ddr(path);
    (void)verify_ddr(path);
    return 0;
}
