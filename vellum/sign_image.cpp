// Boot image signing: U-Boot, trust (TOC and "BL3X" forms) and Android boot
// images.
//
// The signature block, the U-Boot/TOC and trust headers and the Android
// header fields used here are declared in common/formats/boot_images.h.
//
// What the signature binds: the Android header's id (header versions 0-2)
// is SHA-1 over the kernel, ramdisk and second stage, then the recovery dtbo
// (version 1 and 2) and the dtb (version 2), each followed by its size as 32
// bits, the parts following the header page by page. The copies of U-Boot,
// TOC and trust blocks must equal the first. U-Boot, TOC and trust headers
// hold no digest of their content that could be checked.
//
// The image is read whole, changed in memory and written back through a
// temporary file, so an interrupted run leaves the old or the new image.
// Every signer checks its result by the rules of vi before it is written.
#include "vellum/sign_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/formats/boot_images.h"
#include "common/progress.h"
#include "common/os/linux/platform.h"
#include "vellum/ossl_ptr.h"
#include "vellum/settings.h"
#include "vellum/sign_common.h"
#include "vellum/strutil.h"
#include "vellum/primitives.h"
#include "vellum/sign_crypto.h"
#include "vellum/handlers.h"

namespace {

constexpr size_t SIGN_BLOCK_AT = BOOT_SIGN_BLOCK_OFFSET;
constexpr size_t ANDROID_HDR = ANDROID_SIGNER_HEADER_MIN;
constexpr size_t ANDROID_DIGEST1 = offsetof(ANDROID_BOOT_HEADER, id);
constexpr size_t ANDROID_DIGEST2 =
    ANDROID_SIGNER_EXTRA_OFFSET + offsetof(ANDROID_SIGNER_EXTRA, secondDigest);

// What the image holds of an Android header (versions 0-2); the fields past
// its end read as zero.
ANDROID_BOOT_HEADER android_header(const std::vector<uint8_t>& img)
{
    ANDROID_BOOT_HEADER h{};
    std::memcpy(&h, img.data(), std::min(img.size(), sizeof h));
    return h;
}

size_t android_digest_len(const std::vector<uint8_t>& img)
{
    return android_header(img).uiHeaderVersion == ANDROID_SHA256_MARK ? 32 : 20;
}

// The forms of an Android header that have a rule here: versions 0-2,
// whose image id binds the content, and the 0x100 form, whose 32-byte digest
// is signed as it stands. The version word is not signed, so any other value
// is refused (by si and vi alike): it would decide which check runs.
constexpr uint32_t ANDROID_LAST_ID_VERSION = 2;
constexpr int ANDROID_FORM_UNKNOWN = -22;

int android_form_check(const std::vector<uint8_t>& img, const std::string& name)
{
    const uint32_t version = android_header(img).uiHeaderVersion;
    if (version <= ANDROID_LAST_ID_VERSION || version == ANDROID_SHA256_MARK)
        return 0;
    std::printf("the header version 0x%x of %s is not supported: only versions 0 to 2 and the 0x100 "
                "digest form are signed and checked\n",
                version, name.c_str());
    return ANDROID_FORM_UNKNOWN;
}

bool android_second_digest(const std::vector<uint8_t>& img)
{
    ANDROID_SIGNER_EXTRA extra{};
    read_record(img.data(), img.size(), ANDROID_SIGNER_EXTRA_OFFSET, &extra);
    return extra.uiSecondDigestMark == ANDROID_SHA256_MARK;
}

UBOOT_HEADER uboot_header(const std::vector<uint8_t>& img)
{
    UBOOT_HEADER h{};
    read_record(img.data(), img.size(), 0, &h);
    return h;
}

TRUST_HEADER trust_header(const std::vector<uint8_t>& img, size_t off)
{
    TRUST_HEADER h{};
    read_record(img.data(), img.size(), off, &h);
    return h;
}

// A U-Boot or TOC header's digest is SHA-1 or SHA-256. Any other length
// would let a signature be checked against a value of the image's choosing.
bool uboot_digest_len_ok(uint32_t len, const std::string& name)
{
    if (len == 20 || len == 32)
        return true;
    std::printf("the digest length %u of %s is not 20 or 32\n", len, name.c_str());
    return false;
}

bool starts_with(const std::vector<uint8_t>& img, size_t off, const char* magic)
{
    size_t n = std::strlen(magic);
    return in_bounds(img.size(), off, n) && std::memcmp(img.data() + off, magic, n) == 0;
}

// The magic a U-Boot ("LOADER") or TOC ("TOS") block starts with.
const char* image_magic(const std::vector<uint8_t>& img)
{
    return starts_with(img, 0, "LOADER") ? "LOADER" : "TOS";
}

// Mode and exchange directory of the image signers: -4 state unreadable,
// -5 no directory (both without a message of their own).
int image_mode(ENUM_SIGN_MODE& mode, std::string& dir)
{
    std::string state;
    if (!get_sign_state(state))
        return -4;
    mode = sign_mode_of(state);
    if (mode != SIGN_MODE_LOCAL && !get_sign_data_dir(dir))
        return -5;
    return 0;
}

// Signs a digest for a boot image: RSA-PSS or the raw RSA operation, 256
// bytes, returned least significant byte first.
bool sign_image_digest(const uint8_t* digest, size_t len, bool pss, std::vector<uint8_t>& sig)
{
    bool ok = pss ? sign_pss(digest, len, sig, BOOT_SIGNATURE_SIZE) : sign_raw_rsa(digest, len, sig);
    if (!ok || sig.empty() || sig.size() > BOOT_SIGNATURE_SIZE)
        return false;
    memory_reverse(sig.data(), sig.size());
    return true;
}

// One signature of an image in the current mode: extract writes the digest
// to the exchange file and sets extracted (there is nothing to store, sig
// stays empty); inject reads the signature (-10 missing, -11 unreadable, -12
// wrong size); otherwise the digest is signed (sign_code on failure).
int image_sig(ENUM_SIGN_MODE mode, const std::string& dir, const std::string& file,
              const uint8_t* digest, size_t len, bool pss, const std::string& name,
              int create_code, int sign_code, std::vector<uint8_t>& sig, bool& extracted)
{
    extracted = false;
    switch (mode) {
    case SIGN_MODE_EXTRACT:
        if (!extract_exchange_file(dir, file, digest, len))
            return create_code;
        extracted = true;
        return 0;
    case SIGN_MODE_INJECT:
        return inject_code(read_inject_file(dir, file, {BOOT_SIGNATURE_SIZE}, true, sig), -10);
    case SIGN_MODE_LOCAL:
        break;
    }
    if (!sign_image_digest(digest, len, pss, sig)) {
        std::printf("signing %s failed\n", name.c_str());
        return sign_code;
    }
    return 0;
}

// The line that comes once the signatures are at hand.
void announce(ENUM_SIGN_MODE mode, const std::string& inject_label)
{
    if (mode == SIGN_MODE_INJECT)
        std::printf("inject signed %s...\n", inject_label.c_str());
    else
        std::printf("writing signed data...\n");
}

// Writes "SIGN", L, the signatures and the marker of the image at off.
bool put_sig_block(std::vector<uint8_t>& img, size_t off, const std::vector<uint8_t>& sig,
                   const std::vector<uint8_t>* sig2, bool pss)
{
    size_t l = sig.size();
    size_t total = sizeof(BOOT_SIGN_BLOCK) + l + (sig2 ? sig2->size() : 0) + 4;
    if (!in_bounds(img.size(), off + SIGN_BLOCK_AT, total))
        return false;
    BOOT_SIGN_BLOCK head{BOOT_SIGN_MAGIC, static_cast<uint32_t>(l)};
    write_record(img.data(), img.size(), off + SIGN_BLOCK_AT, head);
    uint8_t* p = img.data() + off + SIGN_BLOCK_AT + sizeof head;
    std::memcpy(p, sig.data(), l);
    p += l;
    if (sig2) {
        std::memcpy(p, sig2->data(), sig2->size());
        p += sig2->size();
    }
    put_le32(p, pss ? BOOT_PSS_MARK : 0);
    return true;
}

// Puts the block into every 512 KiB repetition that starts with the magic.
bool copy_uboot_sig(std::vector<uint8_t>& img, const std::vector<uint8_t>& sig, bool pss, bool toc)
{
    for (size_t off = UBOOT_STEP; off < img.size(); off += UBOOT_STEP) {
        if (!in_bounds(img.size(), off, UBOOT_HEADER_SIZE))
            return false;
        if (starts_with(img, off, toc ? "TOS" : "LOADER") && !put_sig_block(img, off, sig, nullptr, pss))
            return false;
    }
    return true;
}

bool copy_trust_sig(std::vector<uint8_t>& img, const std::vector<uint8_t>& sig)
{
    for (size_t off = TRUST_STEP; off < img.size(); off += TRUST_STEP) {
        if (!in_bounds(img.size(), off, TRUST_HEADER_SIZE))
            return false;
        if (!starts_with(img, off, "BL3X"))
            continue;
        size_t at = off + 4 * static_cast<size_t>(trust_header(img, off).usSignOffset);
        if (!in_bounds(img.size(), at, sig.size()))
            return false;
        std::memcpy(img.data() + at, sig.data(), sig.size());
    }
    return true;
}

// Reads and checks the trust header; fills the digest of the signed data and
// the signature offset. Codes -7, -16, -17, -18, -20, -21.
int trust_digest(const std::vector<uint8_t>& img, uint8_t* digest, size_t& sig_off, uint32_t& kind)
{
    if (img.size() < TRUST_HEADER_SIZE) {
        std::printf("failed to read trust header,err=%d\n", EIO);
        return -7;
    }
    const TRUST_HEADER h = trust_header(img, 0);
    kind = h.usAlgo >> 4;
    uint32_t form = h.usAlgo & 0xF;
    uint32_t n = h.usComponents;
    sig_off = 4 * static_cast<size_t>(h.usSignOffset);
    if (kind != TRUST_SIGN_RAW && kind != TRUST_SIGN_PSS) {
        std::printf("rsa=%u did not support\n", kind);
        return -16;
    }
    if (form != TRUST_DIGEST_SHA256BIG && form != TRUST_DIGEST_SHA256) {
        std::printf("sha=%u did not support\n", form);
        return -17;
    }
    size_t hash_size = TRUST_HEADER_SIZE + TRUST_COMPONENT_SIZE * static_cast<size_t>(n);
    if (sig_off != hash_size) {
        std::printf("failed to check sign offset,component=%u,hash_size=%zu,sign_off=%zu\n", n,
                    hash_size, sig_off);
        return -18;
    }
    if (!in_bounds(img.size(), 0, hash_size + BOOT_SIGNATURE_SIZE)) {
        std::printf("failed to read trust data,err=%d\n", EIO);
        return -20;
    }
    if (!sha256_form(digest, img.data(), hash_size, form == TRUST_DIGEST_SHA256)) {
        std::printf("failed to do sha on data\n");
        return -21;
    }
    return 0;
}

// The checks of vi over an image in memory: 0, or the code vi returns.
// report: print the lines of vi (the verify command); otherwise only the
// lines saying what failed.
int check_uboot(const std::vector<uint8_t>& img, const std::string& name, bool report);
int check_trust(const std::vector<uint8_t>& img, const std::string& name, bool report);
int check_android(const std::vector<uint8_t>& img, const std::string& name, bool report);

// A signer's check of its own result: -15 when vi would refuse it.
int self_check(int check, const std::string& name)
{
    if (check == 0)
        return 0;
    std::printf("signing %s failed,the signed image does not verify with the public key\n", name.c_str());
    return -15;
}

// The signature block of an Android header lies in the extra command
// line field. It may only take bytes that hold nothing: the command line
// must end before 1024, and the block's place must be zero or hold a block
// of this layout from an earlier run. -19 otherwise.
int android_block_room(const std::vector<uint8_t>& img, bool second, const std::string& name)
{
    const size_t end = SIGN_BLOCK_AT + sizeof(BOOT_SIGN_BLOCK) + BOOT_SIGNATURE_SIZE * (second ? 2 : 1) + 4;
    if (!in_bounds(img.size(), 0, end))
        return 0;  // refused as too short by the caller
    if (img[SIGN_BLOCK_AT - 1] != 0) {
        std::printf("the command line of %s reaches offset 1024, where the signature goes\n", name.c_str());
        return -19;
    }
    BOOT_SIGN_BLOCK head{};
    read_record(img.data(), img.size(), SIGN_BLOCK_AT, &head);
    const uint32_t mark = get_le32(img.data() + end - 4);
    bool zero = std::all_of(img.data() + SIGN_BLOCK_AT, img.data() + end, [](uint8_t b) { return b == 0; });
    bool earlier = head.uiTag == BOOT_SIGN_MAGIC && head.uiLength == BOOT_SIGNATURE_SIZE &&
                   (mark == BOOT_PSS_MARK || mark == 0);
    if (!zero && !earlier) {
        std::printf("%s holds data at offset 1024 that is not a signature block\n", name.c_str());
        return -19;
    }
    return 0;
}

}  // namespace

int sign_uboot_image(std::vector<uint8_t>& img, const std::string& name, bool toc)
{
    ENUM_SIGN_MODE mode;
    std::string dir;
    int ret = image_mode(mode, dir);
    if (ret != 0)
        return ret;
    if (img.size() < UBOOT_HEADER_SIZE) {
        std::printf("failed to read uboot header,err=%d\n", EIO);
        return -7;
    }
    const UBOOT_HEADER h = uboot_header(img);
    uint32_t dlen = h.uiDigestLength;
    if (!uboot_digest_len_ok(dlen, name)) {
        std::printf("signing %s failed\n", name.c_str());
        return -13;
    }
    std::vector<uint8_t> digest(h.digest, h.digest + dlen);
    std::string file = exchange_name(name, 1);
    bool pss = current_chip_in("hard_sign_pss");
    std::vector<uint8_t> sig;
    bool extracted = false;
    ret = image_sig(mode, dir, file, digest.data(), digest.size(), pss, name, -8, -13, sig,
                    extracted);
    if (ret != 0 || extracted)
        return ret;
    announce(mode, file);
    std::vector<uint8_t> out = img;
    put_sig_block(out, 0, sig, nullptr, pss);
    // A file that ends inside a repetition keeps the blocks written so far.
    (void)copy_uboot_sig(out, sig, pss, toc);
    ret = self_check(check_uboot(out, name, false), name);
    if (ret == 0)
        img.swap(out);
    return ret;
}

int sign_trust_image(std::vector<uint8_t>& img, const std::string& name)
{
    ENUM_SIGN_MODE mode;
    std::string dir;
    int ret = image_mode(mode, dir);
    if (ret != 0)
        return ret;
    uint8_t digest[32];
    size_t sig_off = 0;
    uint32_t kind = 0;
    ret = trust_digest(img, digest, sig_off, kind);
    if (ret != 0)
        return ret;
    std::string file = exchange_name(name, 1);
    std::vector<uint8_t> sig;
    bool extracted = false;
    ret = image_sig(mode, dir, file, digest, 32, kind == TRUST_SIGN_PSS, name, -8, -13, sig,
                    extracted);
    if (ret != 0 || extracted)
        return ret;
    announce(mode, file);
    std::vector<uint8_t> out = img;
    std::memcpy(out.data() + sig_off, sig.data(), sig.size());
    (void)copy_trust_sig(out, sig);
    ret = self_check(check_trust(out, name, false), name);
    if (ret == 0)
        img.swap(out);
    return ret;
}

int sign_boot_android_image(std::vector<uint8_t>& img, const std::string& name)
{
    ENUM_SIGN_MODE mode;
    std::string dir;
    int ret = image_mode(mode, dir);
    if (ret != 0)
        return ret;
    if (img.size() < ANDROID_HDR) {
        std::printf("failed to read boot header,err=%d\n", EIO);
        return -7;
    }
    ret = android_form_check(img, name);
    if (ret != 0)
        return ret;
    size_t mlen = android_digest_len(img);
    bool second = android_second_digest(img);
    ret = android_block_room(img, second, name);
    if (ret != 0)
        return ret;
    const uint8_t* d1 = img.data() + ANDROID_DIGEST1;
    const uint8_t* d2 = img.data() + ANDROID_DIGEST2;
    std::string file1 = exchange_name(name, 1);
    std::string file2 = exchange_name(name, 2);
    bool pss = current_chip_in("hard_sign_pss");
    std::vector<uint8_t> sig1, sig2;
    bool extracted = false;
    ret = image_sig(mode, dir, file1, d1, mlen, pss, name, -8, -13, sig1, extracted);
    if (ret != 0)
        return ret;
    if (second) {
        ret = image_sig(mode, dir, file2, d2, 32, pss, name, -9, -14, sig2, extracted);
        if (ret != 0)
            return ret;
    }
    if (extracted)
        return 0;
    announce(mode, name);
    std::vector<uint8_t> out = img;
    if (!put_sig_block(out, 0, sig1, second ? &sig2 : nullptr, pss)) {
        std::printf("failed to read boot header,err=%d\n", EIO);
        return -7;
    }
    ret = self_check(check_android(out, name, false), name);
    if (ret == 0)
        img.swap(out);
    return ret;
}

namespace {

// A signature block that is there but cannot be checked fails the image;
// these codes are not -3, which means "not a kind that is signed" and lets
// sf and vf skip the image.
constexpr int SIG_LENGTH_INVALID = -9;
constexpr int SIG_FORM_UNKNOWN = -10;

// Reads the signature block of a U-Boot, TOC or Android image: -2 not signed,
// -9 length not 256, -4 short (signature unreadable), -6 second signature
// short, -10 the marker behind the signatures is neither "PSS " nor zero.
int read_sig_block(const std::vector<uint8_t>& img, bool second, std::vector<uint8_t>& sig1,
                   std::vector<uint8_t>& sig2, bool& pss)
{
    BOOT_SIGN_BLOCK head{};
    if (!read_record(img.data(), img.size(), SIGN_BLOCK_AT, &head) || head.uiTag != BOOT_SIGN_MAGIC) {
        std::printf("the image is not signed\n");
        return -2;
    }
    uint32_t l = head.uiLength;
    if (l != BOOT_SIGNATURE_SIZE) {
        std::printf("size of signature is not valid\n");
        return SIG_LENGTH_INVALID;
    }
    size_t at = SIGN_BLOCK_AT + sizeof head;
    if (!in_bounds(img.size(), at, l)) {
        std::printf("failed to read signature,err=%d\n", EIO);
        return -4;
    }
    sig1.assign(img.begin() + at, img.begin() + at + l);
    memory_reverse(sig1.data(), l);
    at += l;
    if (second) {
        if (!in_bounds(img.size(), at, l)) {
            std::printf("failed to read ext signature,err=%d\n", EIO);
            return -6;
        }
        sig2.assign(img.begin() + at, img.begin() + at + l);
        memory_reverse(sig2.data(), l);
        at += l;
    }
    // An image may end right after its signatures (an old signer wrote no
    // marker there); such an image holds raw RSA signatures.
    const uint32_t mark = in_bounds(img.size(), at, 4) ? get_le32(img.data() + at) : 0;
    if (mark != BOOT_PSS_MARK && mark != 0) {
        std::printf("the signature form 0x%08x of the image is neither \"PSS \" nor raw rsa\n", mark);
        return SIG_FORM_UNKNOWN;
    }
    pss = mark == BOOT_PSS_MARK;
    return 0;
}

bool check_image_sig(const std::vector<uint8_t>& sig, const uint8_t* digest, size_t len, bool pss)
{
    return pss ? verify_pss(sig.data(), sig.size(), digest, len)
               : verify_raw_rsa(sig.data(), sig.size(), digest, len);
}

// Code -8: the content does not match what the signed header binds.
constexpr int CONTENT_CHANGED = -8;

// Every repetition (every step bytes, starting with magic) must equal the
// first block over its length; a file that ends inside one compares the
// part it holds.
int check_copies(const std::vector<uint8_t>& img, size_t step, const char* magic, const std::string& name)
{
    for (size_t off = step; off < img.size(); off += step) {
        if (!starts_with(img, off, magic))
            continue;
        size_t len = std::min(step, img.size() - off);
        if (std::memcmp(img.data() + off, img.data(), len) != 0) {
            std::printf("the copy of %s at 0x%zx differs from the first\n", name.c_str(), off);
            return CONTENT_CHANGED;
        }
    }
    return 0;
}

// Informative, so on standard error: the lines on standard output stay
// those of a check whose verdict covers everything.
void header_only(const std::string& name)
{
    if (CProgressLine* progress = CProgressLine::active())
        progress->clear();
    std::fflush(stdout);
    std::fprintf(stderr, "only the header signature of %s was checked: its format holds no digest of the content\n",
                 name.c_str());
}

// The line and code that end a check.
int check_result(int ret, const std::string& name, bool report)
{
    if (!report)
        return ret;
    if (ret == 0)
        std::printf("verifying %s ok\n", name.c_str());
    else if (ret == CONTENT_CHANGED)
        std::printf("verifying %s failed\n", name.c_str());
    return ret;
}

// Android header versions 0-2: the parts from the second page on, each
// starting on a page boundary: kernel, ramdisk, second stage, recovery dtbo
// (version 1 and 2), dtb (version 2).
int check_android_id(const std::vector<uint8_t>& img, const std::string& name)
{
    struct Part {
        const char* what;
        uint32_t ANDROID_BOOT_HEADER::*size;
    };
    static const Part parts[] = {{"kernel", &ANDROID_BOOT_HEADER::uiKernelSize},
                                 {"ramdisk", &ANDROID_BOOT_HEADER::uiRamdiskSize},
                                 {"second stage", &ANDROID_BOOT_HEADER::uiSecondSize},
                                 {"recovery dtbo", &ANDROID_BOOT_HEADER::uiRecoveryDtboSize},
                                 {"dtb", &ANDROID_BOOT_HEADER::uiDtbSize}};
    const ANDROID_BOOT_HEADER h = android_header(img);
    const uint32_t version = h.uiHeaderVersion;
    const size_t count = 3 + version;
    const uint64_t page = h.uiPageSize;
    if (page == 0) {
        std::printf("the page size of %s is 0, so its parts cannot be found\n", name.c_str());
        return CONTENT_CHANGED;
    }
    const size_t header_len = version == 2   ? sizeof(ANDROID_BOOT_HEADER)
                              : version == 1 ? offsetof(ANDROID_BOOT_HEADER, uiDtbSize)
                                             : ANDROID_HDR;
    if (!in_bounds(img.size(), 0, header_len)) {
        std::printf("the header of %s is cut short\n", name.c_str());
        return CONTENT_CHANGED;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        return CONTENT_CHANGED;
    uint64_t off = page;
    std::string names;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t size = h.*parts[i].size;
        if (!in_bounds(img.size(), off, size)) {
            std::printf("the %s of %s lies outside the image\n", parts[i].what, name.c_str());
            return CONTENT_CHANGED;
        }
        uint8_t le[4];
        put_le32(le, size);
        if (EVP_DigestUpdate(ctx.get(), img.data() + off, size) != 1 ||
            EVP_DigestUpdate(ctx.get(), le, 4) != 1)
            return CONTENT_CHANGED;
        off += (size + page - 1) / page * page;
        names += std::string(i ? (i + 1 == count ? " or " : ", ") : "") + parts[i].what;
    }
    uint8_t id[EVP_MAX_MD_SIZE];
    unsigned int id_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), id, &id_len) != 1 || id_len != 20)
        return CONTENT_CHANGED;
    if (std::memcmp(id, h.id, 20) != 0) {
        std::printf("the %s of %s changed: the content does not match the signed image id\n",
                    names.c_str(), name.c_str());
        return CONTENT_CHANGED;
    }
    return 0;
}

}  // namespace

namespace {

int check_uboot(const std::vector<uint8_t>& img, const std::string& name, bool report)
{
    if (img.size() < UBOOT_HEADER_SIZE) {
        std::printf("failed to read uboot header,err=%d\n", EIO);
        return -1;
    }
    const UBOOT_HEADER h = uboot_header(img);
    uint32_t dlen = h.uiDigestLength;
    std::vector<uint8_t> sig, unused;
    bool pss = false;
    int ret = read_sig_block(img, false, sig, unused, pss);
    if (ret != 0)
        return ret;
    if (!uboot_digest_len_ok(dlen, name) || !check_image_sig(sig, h.digest, dlen, pss)) {
        if (report)
            std::printf("verifying %s failed\n", name.c_str());
        return -5;
    }
    ret = check_copies(img, UBOOT_STEP, image_magic(img), name);
    if (ret == 0 && report)
        header_only(name);
    return check_result(ret, name, report);
}

int check_android(const std::vector<uint8_t>& img, const std::string& name, bool report)
{
    if (img.size() < ANDROID_HDR) {
        std::printf("failed to read boot header,err=%d\n", EIO);
        return -1;
    }
    int ret = android_form_check(img, name);
    if (ret != 0)
        return ret;
    size_t mlen = android_digest_len(img);
    bool second = android_second_digest(img);
    std::vector<uint8_t> sig1, sig2;
    bool pss = false;
    ret = read_sig_block(img, second, sig1, sig2, pss);
    if (ret != 0)
        return ret;
    if (!check_image_sig(sig1, img.data() + ANDROID_DIGEST1, mlen, pss)) {
        if (report)
            std::printf("verifying %s failed\n", name.c_str());
        return -5;
    }
    if (second && !check_image_sig(sig2, img.data() + ANDROID_DIGEST2, 32, pss)) {
        if (report)
            std::printf("verifying %s failed\n", name.c_str());
        return -7;
    }
    if (android_header(img).uiHeaderVersion <= ANDROID_LAST_ID_VERSION)
        ret = check_android_id(img, name);
    else if (report)
        header_only(name);  // the 0x100 form
    return check_result(ret, name, report);
}

int check_trust(const std::vector<uint8_t>& img, const std::string& name, bool report)
{
    uint8_t digest[32];
    size_t sig_off = 0;
    uint32_t kind = 0;
    int ret = trust_digest(img, digest, sig_off, kind);
    if (ret != 0)
        return ret;
    std::vector<uint8_t> sig(img.begin() + sig_off, img.begin() + sig_off + BOOT_SIGNATURE_SIZE);
    memory_reverse(sig.data(), sig.size());
    bool ok = kind == TRUST_SIGN_RAW ? verify_raw_rsa(sig.data(), sig.size(), digest, 32)
                                     : verify_pss(sig.data(), sig.size(), digest, 32);
    if (!ok) {
        if (report)
            std::printf("verifying %s failed\n", name.c_str());
        return -13;
    }
    ret = check_copies(img, TRUST_STEP, "BL3X", name);
    if (ret == 0 && report)
        header_only(name);
    return check_result(ret, name, report);
}

}  // namespace

int verify_uboot_image(const std::vector<uint8_t>& img, const std::string& name)
{
    return check_uboot(img, name, true);
}

int verify_boot_android_image(const std::vector<uint8_t>& img, const std::string& name)
{
    return check_android(img, name, true);
}

int verify_trust_image(const std::vector<uint8_t>& img, const std::string& name)
{
    return check_trust(img, name, true);
}

namespace {

enum ENUM_IMAGE_KIND { IMAGE_ANDROID, IMAGE_UBOOT, IMAGE_TOC, IMAGE_TRUST, IMAGE_UNKNOWN };

ENUM_IMAGE_KIND image_kind(const uint8_t* head)
{
    if (std::memcmp(head, "ANDROID!", 8) == 0)
        return IMAGE_ANDROID;
    if (std::memcmp(head, "LOADER", 6) == 0)
        return IMAGE_UBOOT;
    if (std::memcmp(head, "TOS", 3) == 0)
        return IMAGE_TOC;
    if (std::memcmp(head, "BL3X", 4) == 0)
        return IMAGE_TRUST;
    return IMAGE_UNKNOWN;
}

const char* kind_text(ENUM_IMAGE_KIND kind)
{
    switch (kind) {
    case IMAGE_ANDROID: return "Boot Android image";
    case IMAGE_UBOOT: return "uBoot image";
    case IMAGE_TOC: return "Trust Toc image";
    case IMAGE_TRUST: return "Trust image";
    case IMAGE_UNKNOWN: break;
    }
    return "the image did not support to sign";
}

// Opens the image and reads its first 8 bytes: -1 cannot open, -2 cannot
// read them.
int load_image_head(const std::string& path, uint8_t* head)
{
    FilePtr f(std::fopen(path.c_str(), "r+b"));
    if (!f) {
        std::printf("failed to open%s ,err=%d\n", path.c_str(), errno);
        return -1;
    }
    size_t got = std::fread(head, 1, 8, f.get());
    int e = std::ferror(f.get()) ? errno : EIO;
    f.reset();
    if (got != 8) {
        std::printf("failed to read%s ,err=%d\n", path.c_str(), e);
        return -2;
    }
    return 0;
}

// Reads the image whole when its first bytes name a kind the signers
// handle; an unknown kind is announced and gives -3 without reading on.
int load_image(const std::string& path, std::vector<uint8_t>& img)
{
    uint8_t head[8];
    int ret = load_image_head(path, head);
    if (ret != 0)
        return ret;
    if (image_kind(head) == IMAGE_UNKNOWN) {
        std::printf("%s\n", kind_text(IMAGE_UNKNOWN));
        return -3;
    }
    if (!read_input_file(path, img, false) || img.size() < 8) {
        std::printf("failed to read%s ,err=%d\n", path.c_str(), errno);
        return -2;
    }
    return 0;
}

}  // namespace

bool image_is_signable(const uint8_t* head)
{
    return image_kind(head) != IMAGE_UNKNOWN;
}

void announce_image_kind(const uint8_t* head)
{
    std::printf("%s\n", kind_text(image_kind(head)));
}

namespace {

// The first step of signing or verifying an image held in memory: an image
// too short for its magic is a read failure (-2); otherwise its kind is
// printed and kind and name are set (0).
int open_image_data(const std::vector<uint8_t>& img, const std::string& path, ENUM_IMAGE_KIND& kind,
                    std::string& name)
{
    if (img.size() < 8) {
        std::printf("failed to read%s ,err=%d\n", path.c_str(), EIO);
        return -2;
    }
    kind = image_kind(img.data());
    std::printf("%s\n", kind_text(kind));
    name = base_name(path);
    return 0;
}

}  // namespace

int sign_image_data(std::vector<uint8_t>& img, const std::string& path)
{
    ENUM_IMAGE_KIND kind;
    std::string name;
    if (int ret = open_image_data(img, path, kind, name))
        return ret;
    switch (kind) {
    case IMAGE_ANDROID: return sign_boot_android_image(img, name);
    case IMAGE_UBOOT: return sign_uboot_image(img, name, false);
    case IMAGE_TOC: return sign_uboot_image(img, name, true);
    case IMAGE_TRUST: return sign_trust_image(img, name);
    case IMAGE_UNKNOWN: break;
    }
    return -3;
}

int verify_image_data(const std::vector<uint8_t>& img, const std::string& path)
{
    ENUM_IMAGE_KIND kind;
    std::string name;
    if (int ret = open_image_data(img, path, kind, name))
        return ret;
    switch (kind) {
    case IMAGE_ANDROID: return verify_boot_android_image(img, name);
    case IMAGE_UBOOT:
    case IMAGE_TOC: return verify_uboot_image(img, name);
    case IMAGE_TRUST: return verify_trust_image(img, name);
    case IMAGE_UNKNOWN: break;
    }
    return -3;
}

int sign_image(const std::string& path)
{
    std::vector<uint8_t> img;
    int ret = load_image(path, img);
    if (ret != 0)
        return ret;
    std::vector<uint8_t> before = img;
    ret = sign_image_data(img, path);
    if (ret != 0)
        return ret;
    if (img != before && !replace_file(path, img)) {
        std::printf("failed to open%s ,err=%d\n", path.c_str(), errno);
        return -1;
    }
    std::printf("signing %s ok\n", base_name(path).c_str());
    return 0;
}

int verify_image(const std::string& path)
{
    std::vector<uint8_t> img;
    int ret = load_image(path, img);
    return ret != 0 ? ret : verify_image_data(img, path);
}
