#pragma once
// Boot images (U-Boot, trust TOC and "BL3X", Android) in memory. The
// operations sign_image and verify_image are in operations.h.
#include <cstdint>
#include <string>
#include <vector>

// Each handler gets the whole image in memory and changes it in
// place; sign_image writes the result back. The signers return sign_image's
// codes from -4 on, the checks the codes of verify_image's kind checks (both
// listed in operations.h).
int sign_uboot_image(std::vector<uint8_t>& image, const std::string& name, bool toc);
int sign_trust_image(std::vector<uint8_t>& image, const std::string& name);
int sign_boot_android_image(std::vector<uint8_t>& image, const std::string& name);
int verify_uboot_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_trust_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_boot_android_image(const std::vector<uint8_t>& image, const std::string& name);

// sign_image and verify_image over an image already in memory (path names
// it in messages): the kind line, -2 for fewer than 8 bytes, -3 for a kind
// they do not handle, the handler's codes. image_is_signable tells from the
// first 8 bytes (BOOT_IMAGE_KIND_BYTES) whether the image is of a handled kind; announce_image_kind
// prints the kind line.
bool image_is_signable(const uint8_t* head);
void announce_image_kind(const uint8_t* head);
int sign_image_data(std::vector<uint8_t>& image, const std::string& path);
int verify_image_data(const std::vector<uint8_t>& image, const std::string& path);
