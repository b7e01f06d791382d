#pragma once
// Boot images (U-Boot, trust TOC and "BL3X", Android) in memory. The
// handlers sign_image and verify_image are in handlers.h.
#include <cstdint>
#include <string>
#include <vector>

// Each handler gets the whole image in memory and changes it in
// place; sign_image writes the result back. Codes as sign_image/verify_image.
int sign_uboot_image(std::vector<uint8_t>& image, const std::string& name, bool toc);
int sign_trust_image(std::vector<uint8_t>& image, const std::string& name);
int sign_boot_android_image(std::vector<uint8_t>& image, const std::string& name);
int verify_uboot_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_trust_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_boot_android_image(const std::vector<uint8_t>& image, const std::string& name);
