// Loader signing and verifying.
//
// The loader container as the loader commands read it, and verifying: the
// signers of the two formats (sign_loader_old.cpp, sign_loader_new.cpp) and
// the check of which format the selected chip takes are built on it.
//
// The input file is only ever replaced whole (temporary file and rename), so
// a failed or interrupted run leaves it as it was.
//
// Verifying checks the signature of both stage headers and then what they
// cover: the data and code digests of the old headers against the entries,
// the item digests of the new heads against the entries behind them (-16
// when content changed after signing). A signing run (local or inject) puts
// its result through the same checks before it replaces the input and
// refuses it with -30.
#include "signing/sign_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/operations.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/sign_loader_core.h"
#include "signing/sign_nidb.h"
#include "signing/sign_packers.h"
#include "signing/sign_rsak.h"
#include "signing/strutil.h"

int loader_from_bytes(const uint8_t* data, size_t len, std::unique_ptr<CZTBoot>& boot)
{
    if (len > UINT32_MAX) {
        say("failed to read loader,err=%d\n", EFBIG);
        return -4;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
    if (len)
        std::memcpy(buf.get(), data, len);
    boot = std::make_unique<CZTBoot>(std::move(buf), static_cast<uint32_t>(len));
    int ret = boot->ObjectInit();
    if (ret != 0) {
        say("failed to init ztboot object,err=%d\n", ret);
        return -5;
    }
    return 0;
}

int read_loader(const std::string& path, std::unique_ptr<CZTBoot>& boot, bool for_write)
{
    if (!can_open(path, for_write)) {
        say("failed to open loader,err=%d\n", errno);
        return -2;
    }
    std::vector<uint8_t> data;
    if (!read_input_file(path, data, for_write)) {
        say("failed to read loader,err=%d\n", errno);
        return -4;
    }
    return loader_from_bytes(data.data(), data.size(), boot);
}

namespace loader_core {

// Reads a file that starts with a secure header; false after printing
// "failed to open <file>,err=" (EINVAL when it is too short).
bool read_header_file(const std::string& file, std::vector<uint8_t>& hdr)
{
    bool readable = read_whole_file(file, hdr);
    if (!readable || hdr.size() < SECURE_HEADER_SIZE) {
        say("failed to open %s,err=%d\n", file.c_str(), readable ? EINVAL : errno);
        return false;
    }
    return true;
}

bool ranges_overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len)
{
    return a_len && b_len && a < b + b_len && b < a + a_len;
}

}  // namespace loader_core

using namespace loader_core;

namespace {

std::string entry_name(const CZTBoot& boot, ENUM_ZTBOOTENTRY kind, uint8_t index)
{
    uint32_t size = 0, offset = 0, delay = 0;
    char name[ZTBOOT_NAME_UNITS] = {};
    if (!boot.GetEntryProperty(kind, index, size, offset, delay, name))
        return "";
    return std::string(name);
}

// Entry data unscrambled by the container's flags, the way ldrjoin unpacks
// it: loader entries in 512-byte blocks unless the RC4-disable flag is set,
// 471/472 entries with one call unless the boot RC4 flag is set.
bool plain_entry(const CZTBoot& boot, ENUM_ZTBOOTENTRY kind, uint8_t index,
                 std::vector<uint8_t>& out)
{
    uint32_t size = 0, offset = 0, delay = 0;
    if (!boot.GetEntryProperty(kind, index, size, offset, delay, nullptr) ||
        !in_bounds(boot.GetBufferLength(), offset, size))
        return false;
    out.assign(boot.GetBuffer() + offset, boot.GetBuffer() + offset + size);
    if (kind == BOOT_ENTRY_LOADER) {
        if (!boot.GetRc4DisableFlag())
            rc4_blocks(out.data(), out.size(), RC4_TAIL::KEEP_PLAIN);
    } else if (!boot.GetBootRc4Off() && size) {
        rc4(out.data(), size);
    }
    return true;
}

bool named_entry(const CZTBoot& boot, ENUM_ZTBOOTENTRY kind, const std::string& name,
                 std::vector<uint8_t>& out)
{
    int32_t idx = boot.GetIndexByName(kind, name.c_str());
    return idx >= 0 && plain_entry(boot, kind, static_cast<uint8_t>(idx), out);
}

ENUM_ZTBOOTENTRY table_of_header(const std::string& entry)
{
    return entry == "UsbDataVRL" || entry == "UsbHead" ? BOOT_ENTRY_471 : BOOT_ENTRY_LOADER;
}

void print_changed(const std::string& what, const char* label)
{
    say("the content of %s does not match its digest in %s\n", what.c_str(), label);
}

// Old format: the data and code digests of both stage headers against the
// entries they were made of (the USB data and boot entries; FlashData behind
// its header and FlashBoot).
bool old_items_match(const CZTBoot& boot, const std::vector<uint8_t>& usb_hdr,
                     const std::vector<uint8_t>& flash_hdr)
{
    std::string usb_data, usb_boot;
    if (find_old_entries(boot, usb_data, usb_boot) != 0)
        return false;
    std::vector<uint8_t> data, code, flash_data, flash_boot;
    const bool has_code = !usb_boot.empty();
    if (!named_entry(boot, BOOT_ENTRY_471, usb_data, data) ||
        (has_code && !plain_entry(boot, BOOT_ENTRY_472, 0, code)) ||
        !named_entry(boot, BOOT_ENTRY_LOADER, "FlashData", flash_data) ||
        flash_data.size() < SECURE_HEADER_SIZE ||
        !named_entry(boot, BOOT_ENTRY_LOADER, "FlashBoot", flash_boot)) {
        say("failed to read the entries of loader\n");
        return false;
    }
    ENUM_SECURE_ITEM bad = secure_hdr_item_mismatch(usb_hdr.data(), data.data(), data.size(),
                                                    has_code ? code.data() : nullptr, code.size());
    if (bad != SECURE_ITEMS_MATCH) {
        print_changed(bad == SECURE_ITEM_DATA ? usb_data : has_code ? usb_boot : "the 472 entry",
                      "UsbDataVRL");
        return false;
    }
    bad = secure_hdr_item_mismatch(flash_hdr.data(), flash_data.data() + SECURE_HEADER_SIZE,
                                   flash_data.size() - SECURE_HEADER_SIZE, flash_boot.data(),
                                   flash_boot.size());
    if (bad != SECURE_ITEMS_MATCH) {
        print_changed(bad == SECURE_ITEM_DATA ? "FlashData" : "FlashBoot", "FlashData");
        return false;
    }
    return true;
}

// One entry of a new-format stage: its place in the stage as the boot ROM
// reads it.
struct STRUCT_STAGE_SPAN {
    std::string name;
    uint8_t index;
    uint64_t off, len;
};

// The stage of a head as ingot lays out the new-format IDBlock: the head
// entry at offset 0 (its exact length), then every other entry of its table
// in table order, each taking its length rounded up to 2048 bytes. false
// when the head is missing or an entry lies outside the container.
bool stage_spans(const CZTBoot& boot, const char* head, std::vector<STRUCT_STAGE_SPAN>& spans)
{
    spans.clear();
    const ENUM_ZTBOOTENTRY kind = table_of_header(head);
    const uint8_t count =
        kind == BOOT_ENTRY_471 ? boot.GetEntry471Count() : boot.GetEntryLoaderCount();
    const int32_t head_idx = boot.GetIndexByName(kind, head);
    if (head_idx < 0)
        return false;
    auto size_of = [&](uint8_t i, uint32_t& size) {
        uint32_t offset = 0, delay = 0;
        return boot.GetEntryProperty(kind, i, size, offset, delay, nullptr) &&
               in_bounds(boot.GetBufferLength(), offset, size);
    };
    uint32_t size = 0;
    if (!size_of(static_cast<uint8_t>(head_idx), size))
        return false;
    spans.push_back({head, static_cast<uint8_t>(head_idx), 0, size});
    uint64_t at = size;
    for (uint8_t i = 0; i < count; ++i) {
        if (i == head_idx)
            continue;
        if (!size_of(i, size))
            return false;
        spans.push_back({entry_name(boot, kind, i), i, at, size});
        at += (uint64_t{size} + 2047) / 2048 * 2048;
    }
    return true;
}

// New format: the item digests of a head against its stage.
bool head_items_match(const CZTBoot& boot, const char* head, const char* label,
                      const std::vector<uint8_t>& hdr, bool report_unbound)
{
    if (nidb_item_count(hdr.data()) == 0) {
        if (report_unbound) {
            std::fflush(stdout);
            say_err("%s holds no item digests: only its signature was checked\n", label);
        }
        return true;
    }
    const ENUM_ZTBOOTENTRY kind = table_of_header(head);
    std::vector<STRUCT_STAGE_SPAN> spans;
    std::vector<uint8_t> image, part;
    bool read = stage_spans(boot, head, spans);
    for (size_t i = 0; read && i < spans.size(); ++i) {
        read = plain_entry(boot, kind, spans[i].index, part);
        image.resize(spans[i].off, 0);
        image.insert(image.end(), part.begin(), part.end());
        if (i > 0)
            image.resize(spans[i].off + (part.size() + 2047) / 2048 * 2048, 0);
    }
    if (!read) {
        say("failed to read the entries of loader\n");
        return false;
    }
    uint64_t off = 0, len = 0;
    int bad = nidb_item_mismatch(hdr.data(), image.data(), image.size(), off, len);
    if (bad == -1)
        return true;
    if (bad == -2) {
        say("the item table of %s is invalid\n", label);
        return false;
    }
    if (!nidb_item_in_image(off, len, image.size())) {
        say("item %d of %s lies outside the loader entries\n", bad, label);
        return false;
    }
    std::string names;
    for (const STRUCT_STAGE_SPAN& sp : spans)
        if (ranges_overlap(off, len, sp.off, sp.len))
            names += (names.empty() ? "" : ", ") + sp.name;
    print_changed(names.empty() ? "item " + std::to_string(bad) : names, label);
    return false;
}

}  // namespace

namespace loader_core {

// New format: every byte the container carries in an entry lies inside what
// a head signs. The boot ROM loads two stages, the 471 table behind
// "UsbHead" (USB download) and the loader table behind "FlashHead" (flash
// boot); their entries must lie inside the head itself or its items. No head
// covers the 472 table, so a new-format container has no 472 entry. One line
// names the first entry that is not covered.
bool entries_covered(const CZTBoot& boot, const uint8_t* usb_hdr, const uint8_t* flash_hdr)
{
    if (boot.GetEntry472Count() > 0) {
        say("the entry %s of the 472 table lies outside every signed item: no head covers "
                    "that table\n",
                    entry_name(boot, BOOT_ENTRY_472, 0).c_str());
        return false;
    }
    const struct {
        const char* head;
        const char* label;
        const char* table;
        const uint8_t* hdr;
    } stages[] = {{"UsbHead", "usbhead", "471", usb_hdr}, {"FlashHead", "flashhead", "loader", flash_hdr}};
    for (const auto& st : stages) {
        std::vector<STRUCT_STAGE_SPAN> spans;
        if (!stage_spans(boot, st.head, spans)) {
            say("failed to read the entries of loader\n");
            return false;
        }
        for (const STRUCT_STAGE_SPAN& sp : spans)
            if (sp.len > 0 && !nidb_covers(st.hdr, sp.off, sp.len)) {
                say("the entry %s of the %s table lies outside every signed item of %s\n",
                            sp.name.c_str(), st.table, st.label);
                return false;
            }
    }
    return true;
}

}  // namespace loader_core

namespace {

// Reads the stage header of an entry ("UsbDataVRL", "FlashData", "UsbHead"
// or "FlashHead"), at least one secure header long.
using HeaderSource = std::function<bool(const char* entry, std::vector<uint8_t>& hdr)>;

// Stage headers taken from the container in memory.
HeaderSource memory_headers(const CZTBoot& boot)
{
    return [&boot](const char* entry, std::vector<uint8_t>& hdr) {
        if (!named_entry(boot, table_of_header(entry), entry, hdr) || hdr.size() < SECURE_HEADER_SIZE) {
            say("no %s entry in the signed loader\n", entry);
            return false;
        }
        return true;
    };
}

// The checks of verify_loader: the signature of both stage headers with the
// configured public key, then their item digests against the entries.
// report_unbound prints the line for a head without item digests. Codes as
// verify_loader.
int check_loader(const CZTBoot& boot, bool new_format, const HeaderSource& header,
                 bool report_unbound)
{
    struct CHECK {
        const char* entry;
        const char* label;
        int code_open;
        int code_bad;
    };
    const CHECK old_checks[] = {{"UsbDataVRL", "UsbDataVRL", -12, -13},
                                {"FlashData", "FlashData", -14, -15}};
    const CHECK new_checks[] = {{"UsbHead", "usbhead", -8, -9},
                                {"FlashHead", "flashhead", -10, -11}};
    std::vector<uint8_t> hdrs[2];
    for (int i = 0; i < 2; ++i) {
        const CHECK& c = (new_format ? new_checks : old_checks)[i];
        if (!header(c.entry, hdrs[i]))
            return c.code_open;
        bool ok = new_format ? verify_nidb(hdrs[i].data()) : verify_secure_hdr(hdrs[i].data());
        if (!ok) {
            say("failed to check signature on %s\n", c.label);
            return c.code_bad;
        }
    }
    if (!new_format)
        return old_items_match(boot, hdrs[0], hdrs[1]) ? 0 : -16;
    if (!entries_covered(boot, hdrs[0].data(), hdrs[1].data()))
        return -17;
    for (int i = 0; i < 2; ++i)
        if (!head_items_match(boot, new_checks[i].entry, new_checks[i].label, hdrs[i],
                              report_unbound))
            return -16;
    return 0;
}

}  // namespace

namespace loader_core {

// A signing run checks its result as verify_loader would before it replaces
// the input.
bool signed_loader_verifies(const std::vector<uint8_t>& bytes, bool new_format)
{
    std::unique_ptr<CZTBoot> boot;
    if (loader_from_bytes(bytes.data(), bytes.size(), boot) != 0 ||
        check_loader(*boot, new_format, memory_headers(*boot), false) != 0) {
        say("the signed loader does not verify with the public key, "
                    "the loader is left unchanged\n");
        return false;
    }
    return true;
}

}  // namespace loader_core

int loader_work_dir(std::string& dir, std::string& work)
{
    return prepare_work_dir("loader", dir, work) ? 0 : -1;
}

int find_old_entries(const CZTBoot& boot, std::string& usb_data, std::string& usb_boot)
{
    usb_data.clear();
    usb_boot.clear();
    for (uint8_t i = 0; i < boot.GetEntry471Count(); ++i) {
        std::string name = entry_name(boot, BOOT_ENTRY_471, i);
        if (name != "UsbDataVRL") {
            usb_data = name;
            break;
        }
    }
    bool has_boot = boot.GetEntry472Count() > 0;
    if (has_boot)
        usb_boot = entry_name(boot, BOOT_ENTRY_472, 0);
    if (usb_data.empty() || !is_safe_name(usb_data) || (has_boot && !is_safe_name(usb_boot))) {
        say("failed to get 471 entry\n");
        return -6;
    }
    return 0;
}

int sign_loader_for_chip(const std::string& path)
{
    std::string chip;
    get_ini_key_val("select_chip", chip);
    const bool chip_new = !chip.empty() && is_chip_in_set("new_idb", chip);
    // A loader that cannot be read is left to the signer, which reports it in
    // its own order.
    std::vector<uint8_t> bytes;
    if (read_whole_file(path, bytes) && bytes.size() <= UINT32_MAX) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        CZTBoot boot(std::move(copy), static_cast<uint32_t>(bytes.size()));
        const bool readable = boot.ObjectInit() == 0;
        const bool loader_new = readable && (boot.GetIndexByName(BOOT_ENTRY_471, "UsbHead") >= 0 ||
                                             boot.GetIndexByName(BOOT_ENTRY_LOADER, "FlashHead") >= 0);
        if (readable && loader_new != chip_new) {
            const std::string setting = get_setting_path();
            if (!loader_new)
                say("the loader has no UsbHead or FlashHead entry (old format), but the selected chip %s "
                            "is in new_idb: run vellum cc --chip=NAME with the chip it is made for, or take %s "
                            "out of new_idb in %s\n",
                            chip.c_str(), chip.c_str(), setting.c_str());
            else if (chip.empty())
                say("the loader has UsbHead/FlashHead entries (new format), but no chip is selected, "
                            "which means the old format: run vellum cc --chip=NAME with its chip, listed in "
                            "support_chip and new_idb of %s\n",
                            setting.c_str());
            else
                say("the loader has UsbHead/FlashHead entries (new format), but the selected chip %s is "
                            "not in new_idb: run vellum cc --chip=NAME with the chip it is made for, or add %s "
                            "to new_idb in %s\n",
                            chip.c_str(), chip.c_str(), setting.c_str());
            return -32;
        }
    }
    return chip_new ? sign_new_loader(path) : sign_loader(path);
}

int unpack_signed_loader(const std::string& path, std::string& work, bool& new_format,
                         std::unique_ptr<CZTBoot>* loader)
{
    std::string dir;
    if (loader_work_dir(dir, work) != 0)
        return -1;
    std::unique_ptr<CZTBoot> boot;
    int ret = read_loader(path, boot);
    if (ret != 0)
        return ret;
    if (!boot->GetSignFlag()) {
        say("loader is not signed\n");
        return -6;
    }
    new_format = boot->GetIndexByName(BOOT_ENTRY_471, "UsbHead") >= 0;
    if (!unpack_loader(path, work)) {
        say("failed to unpack loader\n");
        return -7;
    }
    if (loader)
        *loader = std::move(boot);
    return 0;
}

bool read_stage_header(const std::string& work, const char* entry, std::vector<uint8_t>& hdr)
{
    return read_header_file(work + "/" + entry + ".bin", hdr);
}

int verify_loader_data(const std::vector<uint8_t>& bytes)
{
    std::unique_ptr<CZTBoot> boot;
    int ret = loader_from_bytes(bytes.data(), bytes.size(), boot);
    if (ret != 0)
        return ret;
    if (!boot->GetSignFlag()) {
        say("loader is not signed\n");
        return -6;
    }
    bool new_format = boot->GetIndexByName(BOOT_ENTRY_471, "UsbHead") >= 0;
    return check_loader(*boot, new_format, memory_headers(*boot), true);
}

int verify_loader(const std::string& path)
{
    std::string work;
    bool new_format = false;
    std::unique_ptr<CZTBoot> boot;
    int ret = unpack_signed_loader(path, work, new_format, &boot);
    if (ret != 0)
        return ret;
    auto unpacked = [&work](const char* entry, std::vector<uint8_t>& hdr) {
        return read_stage_header(work, entry, hdr);
    };
    ret = check_loader(*boot, new_format, unpacked, true);
    if (ret != 0)
        return ret;
    say("verifying %s ok\n", base_name(path).c_str());
    return 0;
}
