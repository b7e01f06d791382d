#pragma once
// Loader containers as the loader commands read them: the container checked
// with ObjectInit, the work folder, the unpacked stage headers and the
// new-format heads. The operations sign_loader, sign_new_loader and
// verify_loader are in operations.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// ("loader"), made empty. 0; -1 when there is none.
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
// unpacking (stage headers taken from the entries); no "verifying ... ok"
// line. 0; -4/-5 codes of loader_from_bytes; -6 "loader is not signed";
// then the codes of verify_loader's checks (-8 to -17).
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
