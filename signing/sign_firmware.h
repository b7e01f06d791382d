#pragma once
// Update images: the digest step of signing and verifying. The operations
// sign_firmware and verify_firmware are in operations.h.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/formats/ZTFirmware.h"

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

// The rule verify_firmware_hash applies to the signature of the digest field,
// with the form given instead of taken from the settings: raw RSA unless pss;
// with pss a 64-byte signature is SM2 (sm2) or EC, any other RSA-PSS. The
// signature must be exactly as long as the configured public key makes it
// (quiet: without the line that says so).
bool verify_update_signature(const uint8_t* digest, const uint8_t* sig, size_t len, bool pss, bool sm2,
                             bool quiet = false);

namespace packers {
class CSource;
}
// verify_firmware's checks of an update image's parts (the loader, every
// signable image of the package's Image folder, the package's list), with
// this tool set's packers over image in memory or a file; shown names the
// image in messages, work the folder the parts are named after. The digest
// and the whole-image signature are not checked here. 0, or verify_firmware's
// codes -7, -10, -11, -12.
int verify_firmware_parts(const packers::CSource& image, const std::string& shown, const std::string& work);

// End of the firmware package an update image header describes: firmware
// offset + size, with the "HI" high part.
uint64_t update_image_content_end(const STRUCT_ZTFW_HEAD& head);
