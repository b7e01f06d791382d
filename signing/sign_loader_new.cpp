// New-format loader signing (sign_new_loader): the "UsbHead" (471) and
// "FlashHead" (loader table) entries already hold new-format headers; they
// are filled and signed inside the container buffer, which then replaces the
// input whole.
//
// Scrambling of the new-format headers follows the container's flags, the way
// ldrjoin stores entries: "FlashHead" is unscrambled in 512-byte blocks only
// when the RC4-disable flag is clear (with the flag set it is stored plain),
// "UsbHead" with one call over the whole entry unless the boot RC4 flag is set.
#include "signing/operations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/sign_common.h"
#include "signing/sign_loader.h"
#include "signing/sign_loader_core.h"
#include "signing/primitives.h"
#include "signing/sign_nidb.h"
#include "signing/strutil.h"

using namespace loader_core;

namespace {

bool entry_range(const CZTBoot& boot, ENUM_ZTBOOTENTRY kind, const char* name, uint32_t& offset,
                 uint32_t& size)
{
    int32_t idx = boot.GetIndexByName(kind, name);
    if (idx < 0)
        return false;
    uint32_t delay = 0;
    if (!boot.GetEntryProperty(kind, static_cast<uint8_t>(idx), size, offset, delay, nullptr))
        return false;
    return in_bounds(boot.GetBufferLength(), offset, size);
}

// Puts an injected signature into the signature field of a new-format
// header. Codes as inject_code.
int inject_nidb(const std::string& dir, const char* name, uint8_t* header, int code_missing)
{
    std::vector<uint8_t> sig;
    const auto sizes = {RSA2048_SIGNATURE_SIZE, RSA4096_SIGNATURE_SIZE, EC_SIGNATURE_SIZE};
    int ret = inject_code(read_inject_file(dir, name, sizes, true, sig), code_missing);
    if (ret != 0)
        return ret;
    say("inject signed %s...\n", name);
    std::memset(header + NIDB_SIGNED_BYTES, 0, sizeof(NIDB_HEADER::signature));
    std::memcpy(header + NIDB_SIGNED_BYTES, sig.data(), sig.size());
    return 0;
}

// True when [off, off + len) touches what the container keeps besides entry
// data: the header fields (STRUCT_ZTBOOT_HEAD), the records of the three
// tables and the trailing CRC-32. A head there would be rewritten by the
// signing itself (tag, sign flag, checksum), so the signed container would
// no longer read back.
bool overlaps_container(const uint8_t* b, uint32_t size, uint64_t off, uint64_t len)
{
    STRUCT_ZTBOOT_HEAD head{};
    if (size < sizeof head + CRC32_TRAILER_SIZE || !read_record(b, size, 0, &head) ||
        ranges_overlap(off, len, 0, sizeof head) ||
        ranges_overlap(off, len, size - CRC32_TRAILER_SIZE, CRC32_TRAILER_SIZE))
        return true;
    for (const ZTBootTable& t : ztboot_tables(head)) {
        uint64_t records = uint64_t{t.ucCount} * t.ucRecordSize;
        if (ranges_overlap(off, len, t.uiOffset, records))
            return true;
    }
    return false;
}

void scramble_heads(const CZTBoot& boot, STRUCT_NEW_HEADS& h)
{
    if (!boot.GetRc4DisableFlag())
        rc4_blocks(h.buf.data() + h.flash_off, h.flash_size, RC4_TAIL::KEEP_PLAIN);
    if (!boot.GetBootRc4Off())
        rc4(h.buf.data() + h.usb_off, h.usb_size);
}

// The three modes over the two heads of a new-format loader, each head with
// the room its header may take. Extract: -26/-27 the USB/flash header
// cannot be made, -9/-10 its exchange file cannot be written.
int extract_new_heads(const std::string& dir, uint8_t* usb, size_t usb_room, uint8_t* flash,
                      size_t flash_room)
{
    if (!create_loader_nidb(usb, usb_room, false)) {
        say("failed to create usb secure header\n");
        return -26;
    }
    if (!extract_exchange_file(dir, USB_HEAD_FILE, usb + NIDB_SIGNED_BYTES, 32))
        return -9;
    if (!create_loader_nidb(flash, flash_room, false)) {
        say("failed to create flash secure header\n");
        return -27;
    }
    if (!extract_exchange_file(dir, FLASH_HEAD_FILE, flash + NIDB_SIGNED_BYTES, 32))
        return -10;
    return 0;
}

// Inject: -11 the container is not marked signed; inject_nidb's codes from
// -13 (USB) and -16 (flash).
int inject_new_heads(const CZTBoot& boot, const std::string& dir, uint8_t* usb, uint8_t* flash)
{
    if (!boot.GetSignFlag()) {
        say("failed to inject,no sign data \n");
        return -11;
    }
    int ret = inject_nidb(dir, USB_HEAD_FILE, usb, -13);
    if (ret == 0)
        ret = inject_nidb(dir, FLASH_HEAD_FILE, flash, -16);
    return ret;
}

// Local: -28/-29 the USB/flash header cannot be signed.
int sign_new_heads(uint8_t* usb, size_t usb_room, uint8_t* flash, size_t flash_room)
{
    say("signing usbhead...\n");
    if (!create_loader_nidb(usb, usb_room, true)) {
        say("failed to create usb secure header\n");
        return -28;
    }
    say("signing flashhead...\n");
    if (!create_loader_nidb(flash, flash_room, true)) {
        say("failed to create flash secure header\n");
        return -29;
    }
    return 0;
}

}  // namespace

int open_new_heads(const CZTBoot& boot, STRUCT_NEW_HEADS& h)
{
    if (!entry_range(boot, BOOT_ENTRY_LOADER, "FlashHead", h.flash_off, h.flash_size) ||
        h.flash_size < SECURE_HEADER_SIZE) {
        say("no found FlashHead entry in loader\n");
        return -6;
    }
    if (!entry_range(boot, BOOT_ENTRY_471, "UsbHead", h.usb_off, h.usb_size) ||
        h.usb_size < SECURE_HEADER_SIZE) {
        say("no found UsbHead entry in loader\n");
        return -7;
    }
    const uint8_t* b = boot.GetBuffer();
    if (overlaps_container(b, boot.GetBufferLength(), h.flash_off, h.flash_size)) {
        say("FlashHead entry overlaps the container header or its entry tables\n");
        return -6;
    }
    if (overlaps_container(b, boot.GetBufferLength(), h.usb_off, h.usb_size) ||
        ranges_overlap(h.usb_off, h.usb_size, h.flash_off, h.flash_size)) {
        say("UsbHead entry overlaps the container header, its entry tables or FlashHead\n");
        return -7;
    }
    h.buf.assign(b, b + boot.GetBufferLength());
    scramble_heads(boot, h);
    return 0;
}

void close_new_heads(const CZTBoot& boot, STRUCT_NEW_HEADS& h)
{
    scramble_heads(boot, h);
    size_t len = h.buf.size();
    STRUCT_ZTBOOT_HEAD head{};
    read_record(h.buf.data(), len, 0, &head);
    head.ucSignFlag = ZTBOOT_SIGN_FLAG;
    write_record(h.buf.data(), len, 0, head);
    put_crc32_trailer(h.buf.data(), static_cast<uint32_t>(len));
}

int sign_new_loader(const std::string& path)
{
    std::string dir, work;
    if (loader_work_dir(dir, work) != 0)
        return -1;
    std::unique_ptr<CZTBoot> boot;
    int ret = read_loader(path, boot, true);
    if (ret != 0)
        return ret;

    STRUCT_NEW_HEADS heads;
    ret = open_new_heads(*boot, heads);
    if (ret != 0)
        return ret;
    uint8_t* usb = heads.buf.data() + heads.usb_off;
    uint8_t* flash = heads.buf.data() + heads.flash_off;
    size_t usb_room = std::min<size_t>(heads.usb_size, 2 * SECURE_HEADER_SIZE);
    size_t flash_room = std::min<size_t>(heads.flash_size, 2 * SECURE_HEADER_SIZE);
    // The item tables come from the firmware build: a container with an
    // entry they leave out would verify only as far as its signatures go.
    if (!entries_covered(*boot, usb, flash)) {
        say("the loader is not signed: its heads do not cover every entry\n");
        return -31;
    }

    ENUM_SIGN_MODE mode;
    if (!read_sign_mode(mode))
        return -8;
    std::string base = base_name(path);

    // dir is the exchange directory loader_work_dir found.
    switch (mode) {
    case SIGN_MODE_EXTRACT: ret = extract_new_heads(dir, usb, usb_room, flash, flash_room); break;
    case SIGN_MODE_INJECT: ret = inject_new_heads(*boot, dir, usb, flash); break;
    case SIGN_MODE_LOCAL: ret = sign_new_heads(usb, usb_room, flash, flash_room); break;
    }
    if (ret != 0)
        return ret;

    close_new_heads(*boot, heads);
    if (mode != SIGN_MODE_EXTRACT && !signed_loader_verifies(heads.buf, true))
        return -30;
    if (!replace_file(path, heads.buf)) {
        say("failed to write loader,err=%d\n", errno);
        return -4;
    }
    say("signing %s ok\n", base.c_str());
    return 0;
}
