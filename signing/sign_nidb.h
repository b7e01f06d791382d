#pragma once
// The new-format secure header "ZTSS"/"ZTNS" (layout in
// common/formats/secure_header.h): filling and signing a header the firmware
// build made, the one-item header of a DDR test config, and checking a signed
// header and its items.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/formats/idblock.h"
#include "common/formats/secure_header.h"

struct STRUCT_PUBLIC_KEY;
// The RSA key area of a certificate (as of a new-format header): n least
// significant byte first (up to n_room bytes), e big-endian, np.
void put_rsa_key_area(NIDB_CERT& cert, const STRUCT_PUBLIC_KEY& key, size_t n_room);

// Signs the SHA-256 digest in field with RSA-PSS (key as sign_pss) and
// stores the signature there, least significant byte first; capacity is the
// room for it. false after printing "failed to sign hash of " + what.
bool put_pss_signature(uint8_t* field, size_t capacity, const std::string& key, const char* what);

// Fills the key, flags and signature of a new-format header in place.
// size is the room behind header: 2048, or 4096 when a certificate is
// configured.
bool create_loader_nidb(uint8_t* header, size_t size, bool sign);

// Builds a one-item RSA-2048 new-format header for a DDR boot test item.
bool create_ddr_nidb(uint8_t* header, const uint8_t* item, uint32_t item_len, bool sign);

// Checks a signed new-format header (2048 bytes) with the configured key.
// The key must be of the kind the flag word names (RSA of the named size,
// an SM2 key for kind 3, an EC key of another curve for kind 4); a
// mismatch prints a line of its own.
bool verify_nidb(const uint8_t* header);

// The first item whose bytes in image (the header at offset 0) lie outside it
// or no longer match the digest: its index, with its byte range in off/len.
// -1 when every item matches, -2 when the count is above NIDB_MAX_ITEMS.
// The zero padding of the item's last 2048-byte piece need not be stored:
// bytes past the end of image read as zero (nidb_item_in_image).
int nidb_item_mismatch(const uint8_t* header, const uint8_t* image, size_t image_len,
                       uint64_t& off, uint64_t& len);
// The item count of a new-format header.
size_t nidb_item_count(const uint8_t* header);
// Whether bytes [off, off + len) of the stage a header starts (the header at
// offset 0) lie inside what it signs: the header itself (2048 bytes, 4096
// with the certificate area that item 0 at sector 8 leaves room for) and the
// union of its items. false for an item count above NIDB_MAX_ITEMS.
bool nidb_covers(const uint8_t* header, uint64_t off, uint64_t len);
