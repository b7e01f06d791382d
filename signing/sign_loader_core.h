#pragma once
// What the two loader signers share with the loader checks
// (sign_loader.cpp): the names of the exchange files of the two stage
// headers, reading a header file, and the check a signing run puts its
// result through. The old-format signer is in sign_loader_old.cpp, the
// new-format one in sign_loader_new.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CZTBoot;

namespace loader_core {

inline constexpr char USB_HEAD_FILE[] = "si_usb_head.bin";
inline constexpr char FLASH_HEAD_FILE[] = "si_flash_head.bin";

// Reads a file that starts with a secure header; false after printing
// "failed to open <file>,err=" (EINVAL when it is too short).
bool read_header_file(const std::string& file, std::vector<uint8_t>& hdr);

bool ranges_overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len);

// New format: every byte the container carries in an entry lies inside what
// a head signs; one line names the first entry that is not covered.
bool entries_covered(const CZTBoot& boot, const uint8_t* usb_hdr, const uint8_t* flash_hdr);

// A signing run checks its result as verify_loader would before it replaces
// the input; false after printing why the loader is left unchanged.
bool signed_loader_verifies(const std::vector<uint8_t>& bytes, bool new_format);

}  // namespace loader_core
