#pragma once
// Partition images that carry a boot signature: U-Boot (and the trust TOC
// form), trust "BL3X" and Android boot images.
//
// Signature block, at 1024 of U-Boot, TOC and Android images:
//   1024 4 "SIGN"     1028 4 length L of one signature (256)
//   1032 L signature, LSB first   [1032+L L second Android signature]
//   then 4 bytes "PSS " (RSA-PSS) or anything else (raw RSA).
//
// U-Boot / TOC header block (2048 bytes, repeated every 512 KiB): "LOADER"
// (U-Boot) or "TOS" (TOC) at 0, digest length at 28, digest at 32.
//
// Trust "BL3X": 8 form/kind (bits 0-3 digest form 2 sha256big / 3 SHA-256,
// bits 4-7 signature kind 2 raw RSA / 3 RSA-PSS), 12 signature offset in
// 32-bit words, 14 component count, component table from 800 (48 bytes
// each); the digest covers 0 .. 800 + 48 * count and the 256-byte signature
// (LSB first) lies at 4 * (signature offset), which must equal that end.
// The header repeats every 1 MiB.
//
// Android boot image header versions 0-2 (page-aligned sections: kernel,
// ramdisk, second stage, then for version 1-2 the recovery DTBO and for
// version 2 the DTB); versions 3-4 have 4096-byte pages and a smaller header.
// The signer keeps its digest in the id field: 32 bytes when the version
// word holds ANDROID_SHA256_MARK, else 20, and a second 32-byte digest in
// the extra command line (ANDROID_SIGNER_EXTRA) when its mark is set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

constexpr uint32_t BOOT_SIGN_BLOCK_OFFSET = 1024;
constexpr uint32_t BOOT_SIGN_MAGIC = 0x4E474953;   // "SIGN"
constexpr uint32_t BOOT_PSS_MARK = 0x20535350;     // "PSS "
constexpr uint32_t BOOT_SIGNATURE_SIZE = 256;
constexpr uint32_t UBOOT_HEADER_SIZE = 2048;
constexpr uint32_t UBOOT_STEP = 0x80000;
constexpr uint32_t TRUST_STEP = 0x100000;
constexpr uint32_t TRUST_HEADER_SIZE = 800;
constexpr uint32_t TRUST_COMPONENT_SIZE = 48;
constexpr uint32_t TRUST_MAGIC = 0x58334C42;       // "BL3X"
// The magics the other kinds start with, as text (stored without the NUL).
inline constexpr char ANDROID_MAGIC[] = "ANDROID!";
inline constexpr char UBOOT_MAGIC[] = "LOADER";
inline constexpr char TOC_MAGIC[] = "TOS";
inline constexpr char TRUST_MAGIC_TEXT[] = "BL3X";
// The first bytes that tell the kinds apart: as many as the longest magic.
constexpr size_t BOOT_IMAGE_KIND_BYTES = sizeof ANDROID_MAGIC - 1;

// The kinds of boot image the signer handles, told apart by their magic.
enum ENUM_IMAGE_KIND { IMAGE_ANDROID, IMAGE_UBOOT, IMAGE_TOC, IMAGE_TRUST, IMAGE_UNKNOWN };

// The kind of an image from its first n bytes (shorter than a magic: not
// of that kind). vellum's signer and fwinfo's detector both ask this.
inline ENUM_IMAGE_KIND boot_image_kind(const uint8_t* head, size_t n)
{
    auto starts = [head, n](const char* magic) {
        const size_t len = std::strlen(magic);
        return n >= len && std::memcmp(head, magic, len) == 0;
    };
    if (starts(ANDROID_MAGIC))
        return IMAGE_ANDROID;
    if (starts(UBOOT_MAGIC))
        return IMAGE_UBOOT;
    if (starts(TOC_MAGIC))
        return IMAGE_TOC;
    if (starts(TRUST_MAGIC_TEXT))
        return IMAGE_TRUST;
    return IMAGE_UNKNOWN;
}
// The "PSS " mark after the signatures of a signature block.
constexpr size_t BOOT_PSS_MARK_SIZE = sizeof BOOT_PSS_MARK;
// The trust header's signature offset counts 32-bit words; the signature
// there is one RSA-2048 value.
constexpr size_t TRUST_WORD_SIZE = 4;
constexpr size_t TRUST_SIGNATURE_SIZE = 256;
constexpr uint32_t TRUST_SIGN_RAW = 2;
constexpr uint32_t TRUST_SIGN_PSS = 3;
constexpr uint32_t TRUST_DIGEST_SHA256BIG = 2;
constexpr uint32_t TRUST_DIGEST_SHA256 = 3;
// The signer marks a 32-byte id (and a present second digest) with this
// value in the word it reads.
constexpr uint32_t ANDROID_SHA256_MARK = 0x100;
// The part of an Android header the signer needs before it reads the id,
// the second digest and the signature block's place.
constexpr size_t ANDROID_SIGNER_HEADER_MIN = 688;

#pragma pack(push, 1)
struct BOOT_SIGN_BLOCK {
    uint32_t uiTag;       // "SIGN"
    uint32_t uiLength;    // 256
};

struct UBOOT_HEADER {
    char szMagic[8];      // "LOADER" or "TOS..."
    uint8_t reserved[20];
    uint32_t uiDigestLength;
    uint8_t digest[256];
};

struct TRUST_HEADER {
    uint32_t uiTag;       // "BL3X"
    uint32_t uiVersion;
    uint16_t usAlgo;      // digest form | signature kind << 4
    uint16_t usReserved;
    uint16_t usSignOffset;   // 32-bit words
    uint16_t usComponents;
};

// Component records belong to the trust image's build and are signed as
// they are; they are not interpreted here.
struct TRUST_COMPONENT {
    uint8_t raw[TRUST_COMPONENT_SIZE];
};

struct ANDROID_BOOT_HEADER {   // versions 0-2
    char szMagic[8];           // "ANDROID!"
    uint32_t uiKernelSize;
    uint32_t uiKernelAddr;
    uint32_t uiRamdiskSize;
    uint32_t uiRamdiskAddr;
    uint32_t uiSecondSize;
    uint32_t uiSecondAddr;
    uint32_t uiTagsAddr;
    uint32_t uiPageSize;
    uint32_t uiHeaderVersion;
    uint32_t uiOsVersion;
    char szName[16];
    char szCmdline[512];
    uint8_t id[32];            // at 576
    char szExtraCmdline[1024];
    uint32_t uiRecoveryDtboSize;   // version 1-2
    uint64_t ullRecoveryDtboOffset;
    uint32_t uiHeaderSize;
    uint32_t uiDtbSize;            // version 2
    uint64_t ullDtbAddr;
};

// The signer's second digest lies inside the extra command line of a
// version 0-2 header, at ANDROID_SIGNER_EXTRA_OFFSET.
struct ANDROID_SIGNER_EXTRA {
    uint8_t reserved[12];
    uint32_t uiSecondDigestMark;  // ANDROID_SHA256_MARK when there is one
    uint8_t secondDigest[32];
};

struct ANDROID_BOOT_HEADER_V3 {  // versions 3-4
    char szMagic[8];
    uint32_t uiKernelSize;
    uint32_t uiRamdiskSize;
    uint32_t uiOsVersion;
    uint32_t uiHeaderSize;
    uint32_t reserved[4];
    uint32_t uiHeaderVersion;
    char szCmdline[1536];
    uint32_t uiSignatureSize;    // version 4
};
#pragma pack(pop)

static_assert(sizeof(BOOT_SIGN_BLOCK) == 8, "packed");
static_assert(offsetof(UBOOT_HEADER, uiDigestLength) == 28);
static_assert(offsetof(UBOOT_HEADER, digest) == 32);
static_assert(sizeof(TRUST_HEADER) == 16, "packed");
static_assert(offsetof(TRUST_HEADER, usAlgo) == 8);
static_assert(offsetof(TRUST_HEADER, usSignOffset) == 12);
static_assert(offsetof(TRUST_HEADER, usComponents) == 14);
static_assert(sizeof(TRUST_COMPONENT) == TRUST_COMPONENT_SIZE, "packed");
static_assert(offsetof(ANDROID_BOOT_HEADER, uiPageSize) == 36);
static_assert(offsetof(ANDROID_BOOT_HEADER, uiHeaderVersion) == 40);
static_assert(offsetof(ANDROID_BOOT_HEADER, szName) == 48);
static_assert(offsetof(ANDROID_BOOT_HEADER, id) == 576);
static_assert(offsetof(ANDROID_BOOT_HEADER, uiRecoveryDtboSize) == 1632);
static_assert(offsetof(ANDROID_BOOT_HEADER, uiHeaderSize) == 1644);
static_assert(sizeof(ANDROID_BOOT_HEADER) == 1660, "packed");
constexpr size_t ANDROID_SIGNER_EXTRA_OFFSET = offsetof(ANDROID_BOOT_HEADER, szExtraCmdline);
static_assert(ANDROID_SIGNER_EXTRA_OFFSET + offsetof(ANDROID_SIGNER_EXTRA, uiSecondDigestMark) == 620);
static_assert(ANDROID_SIGNER_EXTRA_OFFSET + offsetof(ANDROID_SIGNER_EXTRA, secondDigest) == 624);
static_assert(ANDROID_SIGNER_EXTRA_OFFSET + sizeof(ANDROID_SIGNER_EXTRA) <= ANDROID_SIGNER_HEADER_MIN);
static_assert(offsetof(ANDROID_BOOT_HEADER, uiDtbSize) == 1648);
static_assert(offsetof(ANDROID_BOOT_HEADER_V3, uiHeaderVersion) == 40);
static_assert(sizeof(ANDROID_BOOT_HEADER_V3) == 1584, "packed");

// ---- the Android section walk --------------------------------------------------
//
// One walk of an Android header's sections for every reader (vellum's image
// id, fwinfo's listing). The sections follow the header page by page, each
// on a page boundary: kernel, ramdisk, second stage, then the recovery DTBO
// (version 1 and 2) and the DTB (version 2). Versions 3 and 4 have 4096-byte
// pages and kernel, ramdisk and (version 4) the boot signature. Any other
// version word, the signer's 0x100 form among them, has the three sections
// of version 0.
//
// Checks, in this order: the page size is not 0 (ends the walk); the file
// holds the header its version has; every section, empty ones too, starts
// and ends inside the file. Each failed check goes to problem(); a strict
// reader answers true and the walk stops, a listing answers false and the
// walk goes on. Every section that passed goes to section().

enum ENUM_ANDROID_PROBLEM {
    ANDROID_PAGE_ZERO,        // ends: the page size is 0
    ANDROID_HEADER_CUT,       // the file ends inside the header of its version
    ANDROID_SECTION_OUTSIDE,  // a section does not lie inside the file
};

enum ENUM_ANDROID_SECTION {
    ANDROID_KERNEL,
    ANDROID_RAMDISK,
    ANDROID_SECOND,
    ANDROID_RECOVERY_DTBO,
    ANDROID_DTB,
    ANDROID_BOOT_SIGNATURE,
};

// The header as the walk reads it (fields past the end of the file read as
// zero).
struct STRUCT_ANDROID_LAYOUT {
    ANDROID_BOOT_HEADER header{};      // versions 0-2 (and the other words)
    ANDROID_BOOT_HEADER_V3 header3{};  // versions 3-4
    uint32_t version = 0;              // the version word as stored
    uint64_t page = 0;                 // bytes
    uint64_t header_bytes = 0;         // the header its version has
    uint32_t count = 0;                // sections of its version
};

// A section as the walk sees it.
struct STRUCT_ANDROID_STEP {
    uint32_t index = 0;                // 0 .. count - 1
    ENUM_ANDROID_SECTION kind = ANDROID_KERNEL;
    uint64_t offset = 0;               // bytes from the start of the image
    uint32_t size = 0;                 // bytes
};

class CAndroidWalker {
public:
    virtual ~CAndroidWalker() = default;
    // A failed check (step: the section it is about, or null); true stops the walk.
    virtual bool problem(ENUM_ANDROID_PROBLEM what, const STRUCT_ANDROID_LAYOUT& layout,
                         const STRUCT_ANDROID_STEP* step) = 0;
    // A section inside the file; false stops the walk.
    virtual bool section(const STRUCT_ANDROID_LAYOUT&, const STRUCT_ANDROID_STEP&) { return true; }
};

// Reads the header from the first headBytes bytes of an image of fileBytes
// (headBytes: as many as the file has, up to the larger header).
STRUCT_ANDROID_LAYOUT android_layout(const uint8_t* head, size_t headBytes, uint64_t fileBytes);
// Section index (0 .. count - 1) of a layout: its kind, its size in bytes
// (0 past the count).
ENUM_ANDROID_SECTION android_section_kind(const STRUCT_ANDROID_LAYOUT& layout, uint32_t index);
uint32_t android_section_size(const STRUCT_ANDROID_LAYOUT& layout, uint32_t index);
// Walks the sections of an image of fileBytes. True when every section was
// walked.
bool android_walk_sections(const STRUCT_ANDROID_LAYOUT& layout, uint64_t fileBytes, CAndroidWalker& walker);

// ---- the trust header ----------------------------------------------------------
//
// One reading of a "BL3X" header for every reader (vellum's signer and
// verifier, fwinfo's listing): the digest form, the signature kind, the
// component table and the signed range. Checks, in this order: the file
// holds the 800-byte header (ends the reading); the signature kind is raw RSA
// or RSA-PSS; the digest form is sha256big or SHA-256; the signature offset
// is the end of the component table; the file holds the signature there.
// Each failed check goes to problem(); a strict reader answers true and the
// reading stops, a listing answers false and it goes on.

enum ENUM_TRUST_PROBLEM {
    TRUST_HEADER_CUT,     // ends: the file ends inside the 800-byte header
    TRUST_KIND_UNKNOWN,   // the signature kind is neither 2 (raw RSA) nor 3 (RSA-PSS)
    TRUST_FORM_UNKNOWN,   // the digest form is neither 2 (sha256big) nor 3 (SHA-256)
    TRUST_SIGN_OFFSET,    // the signature offset is not the end of the component table
    TRUST_SIGNATURE_CUT,  // the file ends before the end of the signature behind the table
};

struct STRUCT_TRUST_LAYOUT {
    TRUST_HEADER header{};
    uint32_t form = 0;               // digest form, bits 0-3 of usAlgo
    uint32_t kind = 0;               // signature kind, bits 4-7
    uint32_t components = 0;
    uint64_t signed_bytes = 0;       // header and component table: what the digest covers
    uint64_t signature_offset = 0;   // bytes, from the header's 32-bit words
};

using TrustProblemFn = std::function<bool(ENUM_TRUST_PROBLEM, const STRUCT_TRUST_LAYOUT&)>;

// Reads the header of a trust image of fileBytes from its first headBytes
// bytes. True when every check passed or problem() let each pass.
bool trust_read_layout(const uint8_t* head, size_t headBytes, uint64_t fileBytes, STRUCT_TRUST_LAYOUT& layout,
                       const TrustProblemFn& problem);

// ---- the copies of a U-Boot, TOC or trust block -------------------------------
//
// One walk of the repetitions for every reader (the signers that write the
// signature into each, the check that each equals the first, fwinfo's
// listing). A copy is each multiple of the step (UBOOT_STEP, TRUST_STEP),
// from 0 on, where the file holds the magic; it runs to the next step or the
// end of the file. Other steps are passed over. A copy whose header block
// the file cuts short goes to problem() first: true stops the walk, false
// hands it on with the bytes it has.

enum ENUM_BOOT_COPY_PROBLEM {
    BOOT_COPY_HEADER_CUT,   // the file ends inside the header block of a copy
};

struct STRUCT_BOOT_COPY {
    uint32_t index = 0;     // among the copies, 0 for the block at 0
    uint64_t offset = 0;    // bytes
    uint64_t bytes = 0;     // to the next step or the end of the file
};

using BootReadFn = std::function<bool(uint64_t off, void* buf, size_t n)>;
using BootCopyFn = std::function<bool(const STRUCT_BOOT_COPY&)>;   // false stops the walk
using BootCopyProblemFn = std::function<bool(ENUM_BOOT_COPY_PROBLEM, const STRUCT_BOOT_COPY&)>;

// Walks the copies of a file of fileBytes whose header blocks are
// headerBytes long. True when the walk reached the end of the file.
bool boot_walk_copies(uint64_t fileBytes, uint64_t step, uint64_t headerBytes, const char* magic,
                      const BootReadFn& read, const BootCopyFn& copy, const BootCopyProblemFn& problem);
