// The whole programmer-image run of ingot over arbitrary input: update image
// header, loader, package item table, IDBlock placement, parameter, GPT,
// raw and sparse partitions, for each flash layout. Byte 0 picks the layout
// and input format, byte 1 the page and block sizes; the rest is the input
// file. For update images the embedded loader's CRC is made valid so inputs
// get past it. Output goes to a folder of the target's own, capped at 8 MiB
// per file (a longer write fails like a full disk).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "ingot/FlashStorage.h"
#include "ingot/Storage.h"

namespace {

std::string g_dir;

bool write_bytes(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/ingot_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_dir = tmpl;
    create_dir(g_dir + "/out");
    std::atexit([] { remove_dir(g_dir, true); });
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {8u << 20, 8u << 20};
    setrlimit(RLIMIT_FSIZE, &lim);
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (4u << 20))
        return 0;
    // libFuzzer treats SIGXFSZ as a failure of its own; here it only means
    // the output reached the cap, which the writers must report.
    signal(SIGXFSZ, SIG_IGN);
    static const ENUM_FLASH_TYPE types[] = {FLASH_EMMC, FLASH_SPINOR, FLASH_SPINAND, FLASH_SLC};
    static const INPUT_FILE_FORMAT formats[] = {INPUT_UPDATE, INPUT_UPDATE, INPUT_IMAGE, INPUT_PARAMETER};
    const ENUM_FLASH_TYPE type = types[data[0] & 3];
    const INPUT_FILE_FORMAT format = formats[(data[0] >> 2) & 3];
    const bool twoK = data[0] & 0x10;
    const bool pageList = data[0] & 0x20;
    const uint32_t pageKiB = 1u << (data[1] & 3);          // 1..8 KiB
    const uint32_t blockKiB = pageKiB << (2 + ((data[1] >> 2) & 3));
    const uint32_t oob = (data[1] & 0x10) ? 128 : 64;

    std::vector<uint8_t> input(data + 2, data + size);
    if (format == INPUT_UPDATE && input.size() >= 102 && get_le32(input.data()) == 0x5746545A) {
        uint64_t off = get_le32(&input[25]), len = get_le32(&input[29]);
        if (len >= 4 && in_bounds(input.size(), off, len))
            put_le32(&input[off + len - 4], crc32(&input[off], uint32_t(len - 4)));
    }
    const std::string in = g_dir + (format == INPUT_PARAMETER ? "/parameter.txt" : "/input.img");
    if (!write_bytes(in, input.data(), input.size()))
        __builtin_trap();
    remove_dir(g_dir + "/out", false);
    std::unique_ptr<CStorage> storage =
        make_storage(type, format, blockKiB, pageKiB, oob, in, g_dir + "/out", twoK, pageList);
    if (storage && storage->storage_init())
        (void)storage->create_image();
    return 0;
}
