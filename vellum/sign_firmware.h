#pragma once
// Update images: the digest step of signing and verifying. The handlers
// sign_firmware and verify_firmware are in handlers.h.
#include <cstdint>
#include <string>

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
