#pragma once
// Functions the signing commands share beyond the handlers of handlers.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vellum/handlers.h"

class CZTBoot;

// Reads a loader container and checks it with ObjectInit.
//  0 ok; -2 cannot open ("failed to open loader,err="); -4 cannot read
//  ("failed to read loader,err="); -5 ObjectInit failed ("failed to init
//  ztboot object,err=").
int read_loader(const std::string& path, std::unique_ptr<CZTBoot>& boot);

// Boot images. Each handler gets the whole image in memory and changes it in
// place; sign_image writes the result back. Codes as sign_image/verify_image.
int sign_uboot_image(std::vector<uint8_t>& image, const std::string& name, bool toc);
int sign_trust_image(std::vector<uint8_t>& image, const std::string& name);
int sign_boot_android_image(std::vector<uint8_t>& image, const std::string& name);
int verify_uboot_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_trust_image(const std::vector<uint8_t>& image, const std::string& name);
int verify_boot_android_image(const std::vector<uint8_t>& image, const std::string& name);

// Secure certificate of the key pubkey, signed with key (empty: the
// configured private key).
bool create_cert_nidb(const std::string& key, const std::string& pubkey, uint8_t* cert, bool sign);

// Update images.
//  sign_firmware_hash: 0; -1 sign_state unreadable; -2 cannot open; -3/-5
//  no sign data directory; -4 exchange file cannot be created; -6/-7/-8
//  inject file missing, unreadable, wrong size; -9 signing failed; -10 the
//  image already carries a signature; -11 the injected signature does not
//  match the digest field (the current digest is extracted again); -12 the
//  image cannot be written.
int sign_firmware_hash(const std::string& path);
//  verify_firmware_hash: 0; -2 cannot open or read; -3 signature does not check.
int verify_firmware_hash(const std::string& path, uint32_t sig_len);

// End of the firmware package inside an update image header (102 bytes):
// firmware offset + size, with the "HI" high part.
uint64_t update_image_content_end(const uint8_t* header);
