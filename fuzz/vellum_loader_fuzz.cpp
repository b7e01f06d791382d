// Loader containers as the loader commands read them: the container check,
// the old-format entry names, the new-format heads (located, unscrambled by
// the container's flags, scrambled again) and the secure-header checks over
// what they hold. Byte 0 picks the settings (bit 7: make the container's
// trailing CRC-32 valid so the input gets past it), the rest is the container.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "fuzz/vellum_fuzz_env.h"
#include "signing/sign_loader.h"
#include "signing/sign_nidb.h"
#include "signing/sign_rsak.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    vfuzz::write_reader_settings(data[0] & 0x1F);
    std::vector<uint8_t> ldr(data + 1, data + size);
    if ((data[0] & 0x80) && ldr.size() >= 4)
        put_le32(ldr.data() + ldr.size() - 4, crc32(ldr.data(), uint32_t(ldr.size() - 4)));
    std::unique_ptr<CZTBoot> boot;
    if (loader_from_bytes(ldr.data(), ldr.size(), boot) != 0)
        return 0;
    std::string usb_data, usb_boot;
    (void)find_old_entries(*boot, usb_data, usb_boot);
    for (ENUM_ZTBOOTENTRY kind : {BOOT_ENTRY_471, BOOT_ENTRY_LOADER}) {
        for (const char* name : {"UsbDataVRL", "FlashData"}) {
            int32_t idx = boot->GetIndexByName(kind, name);
            uint32_t esize = 0, off = 0, delay = 0;
            if (idx < 0 || !boot->GetEntryProperty(kind, uint8_t(idx), esize, off, delay, nullptr))
                continue;
            std::vector<uint8_t> entry(esize);
            if (boot->GetEntryData(kind, uint8_t(idx), entry.data()) && entry.size() >= SECURE_HEADER_SIZE)
                (void)verify_secure_hdr(entry.data());
        }
    }
    STRUCT_NEW_HEADS heads;
    if (open_new_heads(*boot, heads) != 0)
        return 0;
    (void)verify_nidb(heads.buf.data() + heads.usb_off);
    (void)verify_nidb(heads.buf.data() + heads.flash_off);
    // Fill and sign both heads as sign_new_loader does, then check them: the
    // second one filled must not have spoilt the first.
    uint8_t* usb = heads.buf.data() + heads.usb_off;
    uint8_t* flash = heads.buf.data() + heads.flash_off;
    bool usb_ok = create_loader_nidb(usb, std::min<size_t>(heads.usb_size, 2 * SECURE_HEADER_SIZE), true);
    bool flash_ok =
        create_loader_nidb(flash, std::min<size_t>(heads.flash_size, 2 * SECURE_HEADER_SIZE), true);
    if ((usb_ok && !verify_nidb(usb)) || (flash_ok && !verify_nidb(flash)))
        __builtin_trap();  // the filled head must verify
    close_new_heads(*boot, heads);
    std::unique_ptr<CZTBoot> again;
    if (loader_from_bytes(heads.buf.data(), heads.buf.size(), again) != 0)
        __builtin_trap();  // the rewritten container must pass its own check
    return 0;
}
