// Android boot images. What the signature binds: the header's id (header
// versions 0-2) is SHA-1 over the kernel, ramdisk and second stage, then the
// recovery dtbo (version 1 and 2) and the dtb (version 2), each followed by
// its size as 32 bits, the parts following the header page by page. The 0x100
// form's 32-byte digest is signed as it stands; a second digest may follow
// with a signature of its own.
#include "signing/sign_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/formats/boot_images.h"
#include "common/say.h"
#include "signing/ossl_ptr.h"
#include "signing/sign_common.h"
#include "signing/sign_image_core.h"

using namespace boot_image;

namespace {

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
    say("the header version 0x%x of %s is not supported: only versions 0 to 2 and the 0x100 "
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

// The signature block of an Android header lies in the extra command
// line field. It may only take bytes that hold nothing: the command line
// must end before 1024, and the block's place must be zero or hold a block
// of this layout from an earlier run. -19 otherwise.
int android_block_room(const std::vector<uint8_t>& img, bool second, const std::string& name)
{
    const size_t end =
        SIGN_BLOCK_AT + sizeof(BOOT_SIGN_BLOCK) + BOOT_SIGNATURE_SIZE * (second ? 2 : 1) + BOOT_PSS_MARK_SIZE;
    if (!in_bounds(img.size(), 0, end))
        return 0;  // refused as too short by the caller
    if (img[SIGN_BLOCK_AT - 1] != 0) {
        say("the command line of %s reaches offset 1024, where the signature goes\n", name.c_str());
        return -19;
    }
    BOOT_SIGN_BLOCK head{};
    read_record(img.data(), img.size(), SIGN_BLOCK_AT, &head);
    const uint32_t mark = get_le32(img.data() + end - BOOT_PSS_MARK_SIZE);
    bool zero = std::all_of(img.data() + SIGN_BLOCK_AT, img.data() + end, [](uint8_t b) { return b == 0; });
    bool earlier = head.uiTag == BOOT_SIGN_MAGIC && head.uiLength == BOOT_SIGNATURE_SIZE &&
                   (mark == BOOT_PSS_MARK || mark == 0);
    if (!zero && !earlier) {
        say("%s holds data at offset 1024 that is not a signature block\n", name.c_str());
        return -19;
    }
    return 0;
}

// Android header versions 0-2: the image id over the sections the shared
// walk finds (kernel, ramdisk, second stage, recovery dtbo, dtb), each
// followed by its size. The first problem ends the check.
class CAndroidIdWalker : public CAndroidWalker {
public:
    CAndroidIdWalker(const std::vector<uint8_t>& img, const std::string& name, EVP_MD_CTX* ctx)
        : m_img(img), m_name(name), m_ctx(ctx) {}

    bool problem(ENUM_ANDROID_PROBLEM what, const STRUCT_ANDROID_LAYOUT&, const STRUCT_ANDROID_STEP* step) override
    {
        switch (what) {
        case ANDROID_PAGE_ZERO:
            say("the page size of %s is 0, so its parts cannot be found\n", m_name.c_str());
            break;
        case ANDROID_HEADER_CUT:
            say("the header of %s is cut short\n", m_name.c_str());
            break;
        case ANDROID_SECTION_OUTSIDE:
            say("the %s of %s lies outside the image\n", part_name(step->kind), m_name.c_str());
            break;
        }
        return true;
    }

    bool section(const STRUCT_ANDROID_LAYOUT& layout, const STRUCT_ANDROID_STEP& s) override
    {
        uint8_t le[4];
        put_le32(le, s.size);
        if (EVP_DigestUpdate(m_ctx, m_img.data() + s.offset, s.size) != 1 || EVP_DigestUpdate(m_ctx, le, 4) != 1) {
            m_failed = true;
            return false;
        }
        m_names += std::string(s.index ? (s.index + 1 == layout.count ? " or " : ", ") : "") + part_name(s.kind);
        return true;
    }

    bool failed() const { return m_failed; }
    const std::string& names() const { return m_names; }

private:
    static const char* part_name(ENUM_ANDROID_SECTION kind)
    {
        switch (kind) {
        case ANDROID_KERNEL: return "kernel";
        case ANDROID_RAMDISK: return "ramdisk";
        case ANDROID_SECOND: return "second stage";
        case ANDROID_RECOVERY_DTBO: return "recovery dtbo";
        case ANDROID_DTB: return "dtb";
        case ANDROID_BOOT_SIGNATURE: break;
        }
        return "boot signature";
    }

    const std::vector<uint8_t>& m_img;
    const std::string& m_name;
    EVP_MD_CTX* m_ctx;
    std::string m_names;
    bool m_failed = false;
};

int check_android_id(const std::vector<uint8_t>& img, const std::string& name)
{
    const STRUCT_ANDROID_LAYOUT layout = android_layout(img.data(), img.size(), img.size());
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        return CONTENT_CHANGED;
    CAndroidIdWalker walker(img, name, ctx.get());
    if (!android_walk_sections(layout, img.size(), walker) || walker.failed())
        return CONTENT_CHANGED;
    uint8_t id[EVP_MAX_MD_SIZE];
    unsigned int id_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), id, &id_len) != 1 || id_len != 20)
        return CONTENT_CHANGED;
    if (std::memcmp(id, layout.header.id, 20) != 0) {
        say("the %s of %s changed: the content does not match the signed image id\n",
                    walker.names().c_str(), name.c_str());
        return CONTENT_CHANGED;
    }
    return 0;
}

// The checks of vi over an image in memory: 0, or the code vi returns.
// report: print the lines of vi (the verify command); otherwise only the
// lines saying what failed.
int check_android(const std::vector<uint8_t>& img, const std::string& name, bool report)
{
    if (img.size() < ANDROID_HDR) {
        say("failed to read boot header,err=%d\n", EIO);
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
            say("verifying %s failed\n", name.c_str());
        return -5;
    }
    if (second && !check_image_sig(sig2, img.data() + ANDROID_DIGEST2, 32, pss)) {
        if (report)
            say("verifying %s failed\n", name.c_str());
        return -7;
    }
    if (android_header(img).uiHeaderVersion <= ANDROID_LAST_ID_VERSION)
        ret = check_android_id(img, name);
    else if (report)
        header_only(name);  // the 0x100 form
    return check_result(ret, name, report);
}

}  // namespace


int sign_boot_android_image(std::vector<uint8_t>& img, const std::string& name)
{
    ENUM_SIGN_MODE mode;
    std::string dir;
    int ret = image_mode(mode, dir);
    if (ret != 0)
        return ret;
    if (img.size() < ANDROID_HDR) {
        say("failed to read boot header,err=%d\n", EIO);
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
        say("failed to read boot header,err=%d\n", EIO);
        return -7;
    }
    ret = self_check(check_android(out, name, false), name);
    if (ret == 0)
        img.swap(out);
    return ret;
}

int verify_boot_android_image(const std::vector<uint8_t>& img, const std::string& name)
{
    return check_android(img, name, true);
}
