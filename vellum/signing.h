#pragma once
// Functions the signing commands share beyond the handlers of handlers.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/idblock.h"
#include "vellum/handlers.h"

class CZTBoot;

// Reads a loader container and checks it with ObjectInit; for_write also
// needs the file to be writable.
//  0 ok; -2 cannot open ("failed to open loader,err="); -4 cannot read
//  ("failed to read loader,err="); -5 ObjectInit failed ("failed to init
//  ztboot object,err=").
int read_loader(const std::string& path, std::unique_ptr<CZTBoot>& boot, bool for_write = false);
// The same over bytes in memory (copied): -4 too long, -5 ObjectInit failed.
int loader_from_bytes(const uint8_t* data, size_t len, std::unique_ptr<CZTBoot>& boot);

// The sign data directory and the loader commands' work directory in it
// ("loader"), made empty. -1 when there is none.
int loader_work_dir(std::string& dir, std::string& work);

// A signed loader unpacked into the work directory, for reading the stage
// headers; new_format is set when it has a "UsbHead" entry.
//  0; -1 no work directory; read_loader's codes; -6 "loader is not signed";
//  -7 "failed to unpack loader". The container read is handed to loader
//  when it is given.
int unpack_signed_loader(const std::string& path, std::string& work, bool& new_format,
                         std::unique_ptr<CZTBoot>* loader = nullptr);
// Reads the file work/<entry>.bin of an unpacked loader, at least one secure
// header long; false after printing "failed to open <file>,err=".
bool read_stage_header(const std::string& work, const char* entry, std::vector<uint8_t>& hdr);

// The checks of verify_loader over a container in memory, without the
// unpacking (stage headers taken from the entries); codes as verify_loader,
// no "verifying ... ok" line.
int verify_loader_data(const std::vector<uint8_t>& bytes);

// Old format: names of the USB data entry (first 471 entry not named
// "UsbDataVRL") and of the USB boot entry (472 entry 0, empty when there is
// none). -6 "failed to get 471 entry" when there is no usable USB data entry.
int find_old_entries(const CZTBoot& boot, std::string& usb_data, std::string& usb_boot);

// New format: a copy of the container with its "UsbHead" and "FlashHead"
// entries (each at least 2048 bytes, inside the container) unscrambled.
struct STRUCT_NEW_HEADS {
    std::vector<uint8_t> buf;
    uint32_t usb_off = 0, usb_size = 0, flash_off = 0, flash_size = 0;
};
//  0; -6 "no found FlashHead entry in loader"; -7 "no found UsbHead entry in loader".
int open_new_heads(const CZTBoot& boot, STRUCT_NEW_HEADS& heads);
// Scrambles the heads again, sets the sign flag and the container checksum.
void close_new_heads(const CZTBoot& boot, STRUCT_NEW_HEADS& heads);

// Boot images. Each handler gets the whole image in memory and changes it in
// place; sign_image writes the result back. Codes as sign_image/verify_image.
int sign_uboot_image(std::vector<uint8_t>& image, const std::string& name, bool toc);
int sign_trust_image(std::vector<uint8_t>& image, const std::string& name);
int sign_boot_android_image(std::vector<uint8_t>& image, const std::string& name);
int verify_uboot_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_trust_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_boot_android_image(const std::vector<uint8_t>& image, const std::string& name);

// Old IDBlock taken apart: sector 0 in plain form, the data and code parts
// unscrambled. -4 "invalid idblock tag"; -5 "failed to check idblock size".
struct STRUCT_OLD_IDB {
    ZT28_IDB_SEC0 sec0 = {};
    bool scrambled_sec0 = false;
    bool scrambled_parts = false;
    bool signed_before = false;  // the data part starts with an "RSAK" header
    uint32_t data_sec = 0, code_total = 0;
    std::vector<uint8_t> data, code;
};
int split_old_idb(const std::vector<uint8_t>& idb, STRUCT_OLD_IDB& parts);
// verify_idb over bytes in memory; codes as verify_idb.
int verify_idb_data(const std::vector<uint8_t>& idb, const std::string& name);

// DDR test config in memory: the header offset (length - 2052) and the boot
// test item, both checked against the file. -3 when they lie outside.
int locate_ddr_item(const std::vector<uint8_t>& file, size_t& hdr_off, size_t& item_off,
                    size_t& item_size);
// verify_ddr over bytes in memory; path only names the file in messages.
int verify_ddr_data(const std::vector<uint8_t>& file, const std::string& path);

// Secure certificate of the key pubkey, signed with key (empty: the
// configured private key).
bool create_cert_nidb(const std::string& key, const std::string& pubkey, uint8_t* cert, bool sign);

// Update images.
//  sign_firmware_hash: 0; -1 sign_state unreadable; -2 cannot open; -3/-5
//  no sign data directory; -4 exchange file cannot be created; -6/-7/-8
//  inject file missing, unreadable, wrong size; -9 signing failed, or the
//  signature made does not verify with the public key; -10 the
//  image already carries a signature; -11 the injected signature does not
//  match the digest field (the current digest is extracted again); -12 the
//  image cannot be written.
int sign_firmware_hash(const std::string& path);
//  verify_firmware_hash: 0; -2 cannot open or read; -3 signature does not check
//  (or is not exactly the length the configured key makes).
int verify_firmware_hash(const std::string& path, uint32_t sig_len);

// End of the firmware package inside an update image header (102 bytes):
// firmware offset + size, with the "HI" high part.
uint64_t update_image_content_end(const uint8_t* header);
