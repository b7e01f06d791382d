#pragma once
// The secure headers that the boot ROM checks.
//
// Old secure header "RSAK" (2048 bytes, little-endian), used in front of
// old-format loader stages, in old IDBlocks and behind DDR test configs:
//     0  4  "RSAK"                     4   4  zero
//     8  4  algorithm word: bits 0-3 digest form (2 sha256big, 3 SHA-256),
//           bits 4-7 signature kind (2 raw RSA + c, 3 RSA-PSS + np),
//           bits 8-31 sign_flag
//    12  4  0xDA (words covered by the header digest: bytes 0-871)
//    16  4  sign_soft_version          20  4  zero, or the DDR item CRC-32
//    24  8  nonce                      32 256 modulus n, LSB first
//   288 256 exponent e, big-endian    544 256 factor c or np, LSB first
//   800 32  data item digest          832  4  0xFFFFFFFF
//   836 32  code item digest          868  4  0xFFFFFFFF
//   872 256 header digest, then the signature, LSB first
//
// New-format header "ZTSS"/"ZTNS" (2048 bytes, plus an optional 2048-byte
// certificate area), used by chips of the new_idb set:
//     0  4  tag                         8  2  0x180 (digest covers 0-1535)
//    10  2  item count                 12  4  flag word: bits 0-3 digest kind
//           (1 SHA-256, 3 SM3), bits 4-7 key kind (1 RSA-2048, 2 RSA-4096,
//           3 SM2, 4 EC), bits 8-31 sign_flag
//    16  4  item CRC-32 (DDR)          20  4  sign_soft_version
//    24  8  nonce                     120  2  item 0 offset, sectors
//   122  2  item 0 size, sectors      124  4  0xFFFFFFFF (DDR)
//   144 32  item 0 SHA-256            512 512 key: n LSB first, or EC x||y
//  1024 16  e, big-endian            1040 32  np
//  1536 512 header digest, then the signature
//  2048 2048 certificate (when item 0 starts at sector 8)
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SECURE_HDR_SIZE = 2048;
constexpr size_t RSAK_SIGN_OFFSET = 872;
constexpr size_t NIDB_SIGN_OFFSET = 1536;
constexpr uint32_t RSAK_TAG = 0x4B415352;  // "RSAK"
constexpr uint32_t ZTSS_TAG = 0x5353545A;  // "ZTSS"
constexpr uint32_t ZTNS_TAG = 0x534E545A;  // "ZTNS"

// Builds an old secure header over a data item and an optional code item
// (code may be null). Without sign the field at 872 holds the value the
// offline signer signs: the reversed digest for raw RSA, the digest for PSS.
bool create_loader_secure_hdr(uint8_t* header, const uint8_t* data, uint32_t data_len,
                              const uint8_t* code, uint32_t code_len, bool sign);

// The DDR variant: item CRC-32 at 20, the digest of the item padded to a
// multiple of 2048 bytes at 800 and again at 836, no code item.
bool create_ddr_secure_hdr(uint8_t* header, const uint8_t* item, uint32_t item_len, bool sign);

// Checks the signature of an old secure header with the configured public
// key. Prints nothing of its own beyond the primitives' lines.
bool verify_secure_hdr(const uint8_t* header);

// Which item of an old secure header no longer matches its digest (in the
// form the algorithm word names): SECURE_ITEMS_MATCH, or the data item
// (digest at 800), or the code item (digest at 836; all zero when code is
// null). Prints nothing.
enum ENUM_SECURE_ITEM { SECURE_ITEMS_MATCH, SECURE_ITEM_DATA, SECURE_ITEM_CODE };
ENUM_SECURE_ITEM secure_hdr_item_mismatch(const uint8_t* header, const uint8_t* data,
                                          size_t data_len, const uint8_t* code, size_t code_len);

struct STRUCT_PUBLIC_KEY;
// The RSA key area of new-format headers (at 512) and certificates (at 64):
// n least significant byte first (up to n_room bytes), e big-endian at 512
// (up to 16 bytes), np at 528 (up to 32 bytes).
void put_rsa_key_area(uint8_t* area, const STRUCT_PUBLIC_KEY& key, size_t n_room);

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

// Item table of a new-format header: the count at 10 (at most
// NIDB_MAX_ITEMS), records of NIDB_ITEM_SIZE bytes from 120, each with its
// offset and size in 512-byte sectors (counted from the start of the
// header) and the digest at record offset 24 of the item's bytes, zero-padded
// to a multiple of 2048 bytes: SM3 for headers of digest kind 3, SHA-256
// otherwise.
constexpr size_t NIDB_MAX_ITEMS = 7;
constexpr size_t NIDB_ITEM_SIZE = 56;
// The first item whose bytes in image (the header at offset 0) lie outside it
// or no longer match the digest: its index, with its byte range in off/len.
// -1 when every item matches, -2 when the count is above NIDB_MAX_ITEMS.
// The zero padding of the item's last 2048-byte piece need not be stored:
// bytes past the end of image read as zero (nidb_item_in_image).
int nidb_item_mismatch(const uint8_t* header, const uint8_t* image, size_t image_len,
                       uint64_t& off, uint64_t& len);
inline bool nidb_item_in_image(uint64_t off, uint64_t len, uint64_t image_len)
{
    return off <= image_len && (off + len <= image_len || off + len - image_len < 2048);
}
inline size_t nidb_item_count(const uint8_t* header)
{
    return static_cast<size_t>(header[10]) | static_cast<size_t>(header[11]) << 8;
}

// SHA-256 in the standard form (std_form) or the sha256big form; an empty
// input gives the digest of the empty message.
bool sha256_form(uint8_t* digest, const uint8_t* data, size_t len, bool std_form);
// sha256_form of data zero-padded to a multiple of 2048 bytes (a DDR boot
// test item as its headers hold its digest).
bool sha256_padded(uint8_t* digest, const uint8_t* data, size_t len, bool std_form);
