// Loader container reader over arbitrary bytes. Each input is tried as given
// and again with its trailing checksum made valid, so the fuzzer gets past the
// CRC and into the header, tables and entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/crc.h"

namespace {

void exercise(const uint8_t* data, size_t size)
{
    auto buf = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size)
        std::memcpy(buf.get(), data, size);
    CZTBoot boot(std::move(buf), uint32_t(size));
    if (boot.ObjectInit() != 0)
        return;

    (void)bool(boot.BootRc4Off);
    (void)bool(boot.SignFlag);
    (void)uint32_t(boot.Version);
    (void)STRUCT_RELEASE_TIME(boot.ReleaseTime);
    (void)boot.CrcCheck();

    const ENUM_ZTBOOTENTRY kinds[] = {BOOT_ENTRY_471, BOOT_ENTRY_472, BOOT_ENTRY_LOADER, ENUM_ZTBOOTENTRY(3)};
    const uint8_t counts[] = {boot.Entry471Count, boot.Entry472Count, boot.EntryLoaderCount, 0};
    std::vector<uint8_t> out;
    for (int k = 0; k < 4; ++k) {
        for (unsigned i = 0; i <= counts[k]; ++i) {
            uint32_t entrySize = 0, offset = 0, delay = 0;
            char name[20];
            const bool have = boot.GetEntryProperty(kinds[k], uint8_t(i), entrySize, offset, delay, name);
            if (have != (i < counts[k]))
                __builtin_trap();
            if (!have)
                continue;
            // An accepted container never points past its own bytes.
            if (!in_bounds(size - 4, offset, entrySize))
                __builtin_trap();
            out.assign(entrySize, 0);
            if (!boot.GetEntryData(kinds[k], uint8_t(i), out.data()))
                __builtin_trap();
            // A name shorter than the 19 handed out is found again by lookup.
            if (std::strlen(name) < 19 && boot.GetIndexByName(kinds[k], name) < 0)
                __builtin_trap();
        }
        (void)boot.GetIndexByName(kinds[k], "FlashHead");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    exercise(data, size);
    if (size >= 4) {
        std::vector<uint8_t> sealed(data, data + size);
        put_le32(sealed.data() + size - 4, crc32(sealed.data(), uint32_t(size - 4)));
        exercise(sealed.data(), size);
    }
    return 0;
}
