#pragma once
// The secure headers the boot ROM checks, and the secure certificate.
//
// Old secure header "RSAK" (2048 bytes), in front of old-format loader
// stages, at the start of a signed old IDBlock's data part and behind a
// signed DDR test config. Numbers of the key are stored least significant
// byte first except e. The header digest covers bytes 0..871 (0xDA words);
// the signature of that digest follows it.
//
// New-format header "ZTSS" (signed) / "ZTNS" (as the firmware build leaves
// it), 2048 bytes, plus an optional 2048-byte certificate area when item 0
// starts at sector 8. The digest covers bytes 0..1535 (0x180 words); the
// signature area at 1536 holds RSA (256 or 512 bytes, least significant byte
// first), or EC / SM2 r||s (64 bytes).
//
// Flag word of the new header: bits 0-3 digest kind, bits 4-7 key kind,
// bits 8-31 the sign_flag setting.
#include <cstddef>
#include <cstdint>

constexpr uint32_t SECURE_HEADER_SIZE = 2048;
constexpr uint32_t RSAK_MAGIC = 0x4B415352;  // "RSAK"
constexpr uint32_t ZTSS_MAGIC = 0x5353545A;  // "ZTSS"
constexpr uint32_t ZTNS_MAGIC = 0x534E545A;  // "ZTNS"
constexpr uint32_t ZTPK_MAGIC = 0x4B50545A;  // "ZTPK", the secure certificate
constexpr uint32_t RSAK_HASHED_WORDS = 0xDA;
constexpr uint32_t NIDB_HASHED_WORDS = 0x180;

// RSAK algorithm word: bits 0-3.
constexpr uint32_t RSAK_DIGEST_SHA256BIG = 2;
constexpr uint32_t RSAK_DIGEST_SHA256 = 3;
// bits 4-7.
constexpr uint32_t RSAK_SIGN_RAW = 2;
constexpr uint32_t RSAK_SIGN_PSS = 3;

// New header flag word: bits 0-3 and bits 4-7.
constexpr uint32_t NIDB_DIGEST_SHA256 = 1;
constexpr uint32_t NIDB_DIGEST_SM3 = 3;
constexpr uint32_t NIDB_KEY_RSA2048 = 1;
constexpr uint32_t NIDB_KEY_RSA4096 = 2;
constexpr uint32_t NIDB_KEY_SM2 = 3;
constexpr uint32_t NIDB_KEY_EC = 4;
// Certificate kind word: key kind << 4 | digest kind.
constexpr uint32_t CERT_KIND_RSA2048 = 0x11;
constexpr uint32_t CERT_KIND_RSA4096 = 0x21;
constexpr uint32_t CERT_KIND_SM2 = 0x33;
constexpr uint32_t CERT_KIND_EC = 0x41;
// The item table of a new header: up to seven records from 120 to 511.
constexpr size_t NIDB_MAX_ITEMS = 7;

#pragma pack(push, 1)
struct RSAK_ITEM {
    uint8_t digest[32];
    uint32_t uiEnd;  // 0xFFFFFFFF
};

struct RSAK_HEADER {
    uint32_t uiTag;            // "RSAK"
    uint32_t uiZero;
    uint32_t uiAlgo;           // digest form | signature kind << 4 | sign_flag << 8
    uint32_t uiHashedWords;    // 0xDA
    uint32_t uiSoftVersion;
    uint32_t uiItemCrc;        // zero, or the DDR boot test item's CRC-32
    uint8_t nonce[8];
    uint8_t n[256];            // modulus, LSB first
    uint8_t e[256];            // exponent, big-endian
    uint8_t factor[256];       // c (raw RSA) or np (RSA-PSS), LSB first
    RSAK_ITEM dataItem;        // at 800
    RSAK_ITEM codeItem;        // at 836
    uint8_t signature[256];    // at 872: the signature of bytes 0..871, LSB first
    uint8_t reserved[920];
};

// A record of the item table. Offset and size count 512-byte sectors from the
// start of the header; the digest covers the item zero-padded to a multiple
// of 2048 bytes (SM3 for headers of digest kind 3, SHA-256 otherwise).
struct NIDB_ITEM {
    uint16_t usOffset;         // sectors
    uint16_t usSize;           // sectors
    uint32_t uiAddress;        // 0xFFFFFFFF for the DDR item
    uint8_t reserved[16];
    uint8_t digest[32];        // SHA-256 of the item, zero-padded to 2048-byte pieces
};

struct NIDB_HEADER {
    uint32_t uiTag;            // "ZTSS" or "ZTNS"
    uint32_t uiReserved;
    uint16_t usHashedWords;    // 0x180
    uint16_t usItemCount;
    uint32_t uiFlag;           // digest kind | key kind << 4 | sign_flag << 8
    uint32_t uiItemCrc;        // CRC-32 of a DDR boot test item
    uint32_t uiSoftVersion;
    uint8_t nonce[8];
    uint8_t reserved[88];
    NIDB_ITEM items[NIDB_MAX_ITEMS];  // at 120, usItemCount of them used
    uint8_t key[512];          // at 512: n LSB first, or EC x || y
    uint8_t e[16];             // at 1024, big-endian
    uint8_t np[32];            // at 1040
    uint8_t reserved3[464];
    uint8_t signature[512];    // at 1536
};

// The secure certificate (2048 bytes), copied into the certificate area of a
// new-format header: a certified public key and its signature.
struct NIDB_CERT {
    uint32_t uiTag;            // "ZTPK"
    uint32_t uiReserved;
    uint32_t uiHashedWords;    // 0x180
    uint32_t uiKind;           // CERT_KIND_*
    uint8_t reserved[48];
    uint8_t key[512];          // at 64, as the header's key area
    uint8_t e[16];             // at 576
    uint8_t np[32];            // at 592
    uint8_t reserved2[912];
    uint8_t signature[512];    // at 1536
};
#pragma pack(pop)

// Bytes covered by the header digest; the signature field follows them.
constexpr size_t RSAK_SIGNED_BYTES = offsetof(RSAK_HEADER, signature);
constexpr size_t NIDB_SIGNED_BYTES = offsetof(NIDB_HEADER, signature);
// The key areas, as one span: n, e and the factor of the old header; the
// key, e and np of the new one.
constexpr size_t RSAK_KEY_AREA_OFFSET = offsetof(RSAK_HEADER, n);
constexpr size_t RSAK_KEY_AREA_SIZE = offsetof(RSAK_HEADER, dataItem) - RSAK_KEY_AREA_OFFSET;
constexpr size_t NIDB_KEY_AREA_OFFSET = offsetof(NIDB_HEADER, key);
constexpr size_t NIDB_KEY_AREA_SIZE = offsetof(NIDB_HEADER, reserved3) - NIDB_KEY_AREA_OFFSET;
static_assert(RSAK_KEY_AREA_SIZE == 768 && NIDB_KEY_AREA_SIZE == 560);
static_assert(RSAK_SIGNED_BYTES == 4 * RSAK_HASHED_WORDS);
static_assert(NIDB_SIGNED_BYTES == 4 * NIDB_HASHED_WORDS);
static_assert(offsetof(NIDB_CERT, signature) == NIDB_SIGNED_BYTES);

static_assert(sizeof(RSAK_ITEM) == 36, "packed");
static_assert(sizeof(RSAK_HEADER) == SECURE_HEADER_SIZE, "packed");
static_assert(offsetof(RSAK_HEADER, uiAlgo) == 8);
static_assert(offsetof(RSAK_HEADER, uiItemCrc) == 20);
static_assert(offsetof(RSAK_HEADER, nonce) == 24);
static_assert(offsetof(RSAK_HEADER, n) == 32);
static_assert(offsetof(RSAK_HEADER, e) == 288);
static_assert(offsetof(RSAK_HEADER, factor) == 544);
static_assert(offsetof(RSAK_HEADER, dataItem) == 800);
static_assert(offsetof(RSAK_HEADER, codeItem) == 836);
static_assert(offsetof(RSAK_HEADER, signature) == 872);
static_assert(sizeof(NIDB_ITEM) == 56, "packed");
static_assert(sizeof(NIDB_HEADER) == SECURE_HEADER_SIZE, "packed");
static_assert(offsetof(NIDB_HEADER, usItemCount) == 10);
static_assert(offsetof(NIDB_HEADER, uiFlag) == 12);
static_assert(offsetof(NIDB_HEADER, uiItemCrc) == 16);
static_assert(offsetof(NIDB_HEADER, uiSoftVersion) == 20);
static_assert(offsetof(NIDB_HEADER, nonce) == 24);
static_assert(offsetof(NIDB_HEADER, items) == 120);
static_assert(offsetof(NIDB_HEADER, items) + offsetof(NIDB_ITEM, digest) == 144);
static_assert(offsetof(NIDB_HEADER, items) + sizeof(NIDB_ITEM) == 176);
static_assert(offsetof(NIDB_HEADER, key) == 512);
static_assert(offsetof(NIDB_HEADER, e) == 1024);
static_assert(offsetof(NIDB_HEADER, np) == 1040);
static_assert(offsetof(NIDB_HEADER, signature) == 1536);
static_assert(sizeof(NIDB_CERT) == SECURE_HEADER_SIZE, "packed");
static_assert(offsetof(NIDB_CERT, uiKind) == 12);
static_assert(offsetof(NIDB_CERT, key) == 64);
static_assert(offsetof(NIDB_CERT, e) == 576);
static_assert(offsetof(NIDB_CERT, np) == 592);
static_assert(offsetof(NIDB_CERT, signature) == 1536);
