// IDBlocks as vellum reads them: the old form (sector 0 tag, plain or
// scrambled, with or without an "RSAK" header) and the new-format header
// "ZTSS". Byte 0 picks the settings (vellum_fuzz_env.h); byte 1 bit 0
// scrambles the first four sectors the way the loader stores them, bit 1
// signs in the new form. The rest is the IDBlock file, signed in place and
// verified before and after.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/crc.h"
#include "fuzz/vellum_fuzz_env.h"
#include "signing/operations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!vfuzz::signing_input(data, size))
        return 0;
    std::vector<uint8_t> idb(data + 2, data + size);
    if (data[1] & 1)
        for (size_t off = 0; off < 4 * 512 && off + 512 <= idb.size(); off += 512)
            rc4(idb.data() + off, 512);
    const std::string path = vfuzz::put_input("fuzz_idb.img", idb);
    (void)verify_idb(path);
    if (data[1] & 2)
        (void)sign_new_idb(path);
    else
        (void)sign_idb(path);
    (void)verify_idb(path);
    return 0;
}
