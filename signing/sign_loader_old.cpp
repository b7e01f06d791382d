// Old-format loader signing (sign_loader): the container is taken apart with
// ldrjoin; an "RSAK" header for the USB stage travels as the new 471 entry
// "UsbDataVRL", the flash stage header is put in front of "FlashData", and
// ldrjoin packs the container again. The input is only ever replaced whole.
#include "signing/operations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/sign_common.h"
#include "signing/sign_loader.h"
#include "signing/sign_loader_core.h"
#include "signing/sign_packers.h"
#include "signing/sign_rsak.h"
#include "signing/strutil.h"

using namespace loader_core;

namespace {

std::string version_text(uint32_t version)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%d", static_cast<int>((version >> 8) & 0xFF),
                  static_cast<int>(version & 0xFF));
    return buf;
}

bool read_part(const std::string& path, std::vector<uint8_t>& data)
{
    if (!exist_file(path) || !read_whole_file(path, data)) {
        say("%s is not existed\n", path.c_str());
        return false;
    }
    return true;
}

bool write_part(const std::string& path, const std::vector<uint8_t>& data)
{
    if (!write_new_file(path, data.data(), data.size())) {
        say("failed to create %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    return true;
}

// Puts an injected signature into the signature field of an old header
// file. Codes in a row from code_missing (inject_code); an unusable header
// file gives code_missing - 1.
int inject_old_header(const std::string& dir, const char* name, const std::string& header_file,
                      int code_missing)
{
    const int code_open = code_missing - 1;
    std::vector<uint8_t> sig;
    int ret = inject_code(read_inject_file(dir, name, {sizeof(RSAK_HEADER::signature)}, true, sig), code_missing);
    if (ret != 0)
        return ret;
    say("inject signed %s...\n", name);
    std::vector<uint8_t> hdr;
    if (!read_header_file(header_file, hdr))
        return code_open;
    if (get_le32(hdr.data()) != RSAK_MAGIC) {
        say("failed to open %s,err=%d\n", header_file.c_str(), EINVAL);
        return code_open;
    }
    std::memcpy(hdr.data() + RSAK_SIGNED_BYTES, sig.data(), sizeof(RSAK_HEADER::signature));
    if (!write_new_file(header_file, hdr.data(), hdr.size())) {
        say("failed to open %s,err=%d\n", header_file.c_str(), errno);
        return code_open;
    }
    return 0;
}

// The parts of an old-format loader as ldrjoin unpacks them into the work
// directory, and the file the USB stage header goes to ("UsbDataVRL").
struct STRUCT_OLD_PARTS {
    std::string usb_data_file, usb_boot_file, flash_data_file, flash_boot_file, usb_head_file;
    std::vector<uint8_t> usb_data, usb_code, flash_data, flash_boot;
};

// Unpacks the loader into work and reads its parts (no USB boot part when
// usb_boot_name is empty): -7 unpacking failed; -8, -9, -10, -11 the USB
// data, USB boot, flash data or flash boot part is unreadable.
int unpack_old_parts(const std::string& path, const std::string& work,
                     const std::string& usb_data_name, const std::string& usb_boot_name,
                     STRUCT_OLD_PARTS& p)
{
    if (!unpack_loader(path, work)) {
        say("failed to unpack loader\n");
        return -7;
    }
    p.usb_data_file = work + "/" + usb_data_name + ".bin";
    p.usb_boot_file = usb_boot_name.empty() ? "" : work + "/" + usb_boot_name + ".bin";
    p.flash_data_file = work + "/FlashData.bin";
    p.flash_boot_file = work + "/FlashBoot.bin";
    p.usb_head_file = work + "/UsbDataVRL.bin";
    if (!read_part(p.usb_data_file, p.usb_data))
        return -8;
    if (!p.usb_boot_file.empty() && !read_part(p.usb_boot_file, p.usb_code))
        return -9;
    if (!read_part(p.flash_data_file, p.flash_data))
        return -10;
    if (!read_part(p.flash_boot_file, p.flash_boot))
        return -11;
    return 0;
}

// One stage header of an old-format loader: what it covers and where
// ldrjoin takes it from (the USB one alone as the "UsbDataVRL" entry, the
// flash one in front of the flash data item), with its failure codes.
struct STRUCT_OLD_STAGE {
    const char* what;
    const char* exchange;
    const std::string& file;
    const uint8_t* data;
    uint32_t data_len;
    const uint8_t* code;
    uint32_t code_len;
    bool item_behind;
    int extract_create, extract_write, local_fail;
};

// Extract and local modes: builds each stage header; extract writes its
// digest to the exchange file, a local run signs it. Then the header goes
// to the stage's file. Codes: the stage's extract_create / extract_write, or
// local_fail.
int build_stages(ENUM_SIGN_MODE mode, const std::string& dir,
                 const std::initializer_list<STRUCT_OLD_STAGE>& stages)
{
    const bool sign = mode == SIGN_MODE_LOCAL;
    for (const STRUCT_OLD_STAGE& st : stages) {
        if (sign)
            say("signing %s entry...\n", st.what);
        else
            say("extract data into %s...\n", st.exchange);
        std::vector<uint8_t> hdr(SECURE_HEADER_SIZE);
        if (!create_loader_secure_hdr(hdr.data(), st.data, st.data_len, st.code, st.code_len,
                                      sign)) {
            say("failed to create %s secure header\n", st.what);
            return sign ? st.local_fail : st.extract_create;
        }
        const int write_fail = sign ? st.local_fail : st.extract_write;
        if (!sign && !write_exchange_file(dir, st.exchange, hdr.data() + RSAK_SIGNED_BYTES, 32))
            return write_fail;
        if (st.item_behind)
            hdr.insert(hdr.end(), st.data, st.data + st.data_len);
        if (!write_part(st.file, hdr))
            return write_fail;
    }
    return 0;
}

// Inject mode: the signatures go into the headers an extract run left in the
// container. -16 the container is not marked signed; inject_old_header's
// codes from -18 (USB) and -22 (flash).
int inject_stages(const CZTBoot& boot, const std::string& dir, const STRUCT_OLD_PARTS& p)
{
    if (!boot.GetSignFlag()) {
        say("failed to inject,no sign data \n");
        return -16;
    }
    int ret = inject_old_header(dir, USB_HEAD_FILE, p.usb_head_file, -18);
    if (ret != 0)
        return ret;
    return inject_old_header(dir, FLASH_HEAD_FILE, p.flash_data_file, -22);
}

}  // namespace

int sign_loader(const std::string& path)
{
    std::string dir, work;
    if (loader_work_dir(dir, work) != 0)
        return -1;
    std::unique_ptr<CZTBoot> boot;
    int ret = read_loader(path, boot, true);
    if (ret != 0)
        return ret;

    std::string usb_data_name, usb_boot_name;
    ret = find_old_entries(*boot, usb_data_name, usb_boot_name);
    if (ret != 0)
        return ret;
    std::string version = version_text(boot->GetVersion());
    std::string tag = chip_tag_of(boot->GetSupportDevice());
    STRUCT_ZTBOOT_HEAD head{};
    read_record(boot->GetBuffer(), boot->GetBufferLength(), 0, &head);
    keep_release_time(head.stReleaseTime);

    STRUCT_OLD_PARTS p;
    ret = unpack_old_parts(path, work, usb_data_name, usb_boot_name, p);
    if (ret != 0)
        return ret;
    ENUM_SIGN_MODE mode;
    if (!read_sign_mode(mode))
        return -12;
    std::string base = base_name(path);

    // The flash data item: a signed loader already has its header in front.
    // Only an "RSAK" header is stripped, so data of a container marked signed
    // some other way is never cut.
    size_t skip = boot->GetSignFlag() && p.flash_data.size() >= SECURE_HEADER_SIZE &&
                          get_le32(p.flash_data.data()) == RSAK_MAGIC
                      ? SECURE_HEADER_SIZE
                      : 0;
    const uint8_t* fd_item = p.flash_data.data() + skip;
    uint32_t fd_len = static_cast<uint32_t>(p.flash_data.size() - skip);
    const uint8_t* code = p.usb_boot_file.empty() ? nullptr : p.usb_code.data();

    switch (mode) {
    case SIGN_MODE_INJECT:
        ret = inject_stages(*boot, dir, p);
        break;
    case SIGN_MODE_EXTRACT:
    case SIGN_MODE_LOCAL:
        ret = build_stages(
            mode, dir,
            {{"usb", USB_HEAD_FILE, p.usb_head_file, p.usb_data.data(),
              static_cast<uint32_t>(p.usb_data.size()), code,
              static_cast<uint32_t>(p.usb_code.size()), false, -26, -14, -28},
             {"flash", FLASH_HEAD_FILE, p.flash_data_file, fd_item, fd_len, p.flash_boot.data(),
              static_cast<uint32_t>(p.flash_boot.size()), true, -27, -15, -29}});
        break;
    }
    if (ret != 0)
        return ret;

    // Pack into the work directory, then replace the input whole.
    std::string packed_dir = work + "/packed";
    std::string packed = packed_dir + "/loader.bin";
    std::vector<uint8_t> out;
    if (create_dir(packed_dir) != 0 ||
        !pack_loader(packed, p.usb_head_file, p.usb_data_file, p.usb_boot_file, p.flash_data_file,
                     p.flash_boot_file, version, tag, boot->GetRc4DisableFlag()) ||
        !read_whole_file(packed, out)) {
        say("failed to pack loader\n");
        return -25;
    }
    if (mode != SIGN_MODE_EXTRACT && !signed_loader_verifies(out, false))
        return -30;
    if (!replace_file(path, out)) {
        say("failed to write loader,err=%d\n", errno);
        return -25;
    }
    say("signing %s ok\n", base.c_str());
    return 0;
}
