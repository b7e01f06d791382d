#pragma once
// What the boot-image signers (sign_uboot.cpp, sign_trust.cpp,
// sign_android.cpp) share: the mode of a run, one signature in that mode, the
// "SIGN" block of U-Boot, TOC and Android images, and the steps that end a
// check. The records are in common/formats/boot_images.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/formats/boot_images.h"
#include "signing/sign_common.h"

namespace boot_image {

constexpr size_t SIGN_BLOCK_AT = BOOT_SIGN_BLOCK_OFFSET;

// Code -8 of a check: the content does not match what the signed header binds.
constexpr int CONTENT_CHANGED = -8;

// Whether the image holds magic at off.
bool starts_with(const std::vector<uint8_t>& img, size_t off, const char* magic);

// Mode and exchange directory of the image signers: -4 state unreadable,
// -5 no directory (both without a message of their own).
int image_mode(ENUM_SIGN_MODE& mode, std::string& dir);

// One signature of an image in the current mode: extract writes the digest
// to the exchange file and sets extracted (there is nothing to store, sig
// stays empty); inject reads the signature (-10 missing, -11 unreadable, -12
// wrong size); otherwise the digest is signed (sign_code on failure).
int image_sig(ENUM_SIGN_MODE mode, const std::string& dir, const std::string& file,
              const uint8_t* digest, size_t len, bool pss, const std::string& name,
              int create_code, int sign_code, std::vector<uint8_t>& sig, bool& extracted);

// The line that comes once the signatures are at hand.
void announce(ENUM_SIGN_MODE mode, const std::string& inject_label);

// Writes "SIGN", L, the signatures and the marker of the image at off.
bool put_sig_block(std::vector<uint8_t>& img, size_t off, const std::vector<uint8_t>& sig,
                   const std::vector<uint8_t>* sig2, bool pss);

// Reads the signature block of a U-Boot, TOC or Android image: -2 not signed,
// -9 length not 256, -4 short (signature unreadable), -6 second signature
// short, -10 the marker behind the signatures is neither "PSS " nor zero.
int read_sig_block(const std::vector<uint8_t>& img, bool second, std::vector<uint8_t>& sig1,
                   std::vector<uint8_t>& sig2, bool& pss);

// Whether sig (least significant byte first undone) signs digest.
bool check_image_sig(const std::vector<uint8_t>& sig, const uint8_t* digest, size_t len, bool pss);

// A signer's check of its own result: -15 when vi would refuse it.
int self_check(int check, const std::string& name);

// Reads n bytes at off of an image in memory, for the shared walks.
BootReadFn image_reader(const std::vector<uint8_t>& img);

// Every repetition (every step bytes, starting with magic) must equal the
// first block over its length; a file that ends inside one compares the
// part it holds. CONTENT_CHANGED otherwise.
int check_copies(const std::vector<uint8_t>& img, size_t step, const char* magic, const std::string& name);

// The line on standard error saying only the header signature was checked.
void header_only(const std::string& name);

// The line and code that end a check; report: print the lines of vi.
int check_result(int ret, const std::string& name, bool report);

}  // namespace boot_image
