// Trust images ("BL3X"): the header names the digest form and the signature
// kind, and the signature sits behind the component table the digest covers.
// Every copy of the block, each trust step, carries the same signature and
// must equal the first.
#include "signing/sign_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/formats/boot_images.h"
#include "common/say.h"
#include "signing/primitives.h"
#include "signing/sign_common.h"
#include "signing/sign_crypto.h"
#include "signing/sign_image_core.h"

using namespace boot_image;

namespace {

TRUST_HEADER trust_header(const std::vector<uint8_t>& img, size_t off)
{
    TRUST_HEADER h{};
    read_record(img.data(), img.size(), off, &h);
    return h;
}

// Puts the signature into every trust-step repetition that starts with the
// magic after the first, at the offset its own header names; a copy the
// file cuts short gets none.
void copy_trust_sig(std::vector<uint8_t>& img, const std::vector<uint8_t>& sig)
{
    boot_walk_copies(img.size(), TRUST_STEP, TRUST_HEADER_SIZE, TRUST_MAGIC_TEXT, image_reader(img),
                     [&](const STRUCT_BOOT_COPY& c) {
                         if (c.offset == 0)
                             return true;
                         const size_t at = c.offset + TRUST_WORD_SIZE * trust_header(img, c.offset).usSignOffset;
                         if (!in_bounds(img.size(), at, sig.size()))
                             return false;
                         std::memcpy(img.data() + at, sig.data(), sig.size());
                         return true;
                     },
                     [](ENUM_BOOT_COPY_PROBLEM, const STRUCT_BOOT_COPY&) { return true; });
}

// Reads and checks the trust header; fills the digest of the signed data and
// the signature offset. Codes -7, -16, -17, -18, -20, -21.
int trust_digest(const std::vector<uint8_t>& img, uint8_t* digest, size_t& sig_off, uint32_t& kind)
{
    int code = 0;
    STRUCT_TRUST_LAYOUT l;
    trust_read_layout(img.data(), img.size(), img.size(), l, [&code](ENUM_TRUST_PROBLEM what, const STRUCT_TRUST_LAYOUT& t) {
        switch (what) {
        case TRUST_HEADER_CUT:
            say("failed to read trust header,err=%d\n", EIO);
            code = -7;
            break;
        case TRUST_KIND_UNKNOWN:
            say("rsa=%u did not support\n", t.kind);
            code = -16;
            break;
        case TRUST_FORM_UNKNOWN:
            say("sha=%u did not support\n", t.form);
            code = -17;
            break;
        case TRUST_SIGN_OFFSET:
            say("failed to check sign offset,component=%u,hash_size=%zu,sign_off=%zu\n", t.components,
                static_cast<size_t>(t.signed_bytes), static_cast<size_t>(t.signature_offset));
            code = -18;
            break;
        case TRUST_SIGNATURE_CUT:
            say("failed to read trust data,err=%d\n", EIO);
            code = -20;
            break;
        }
        return true;
    });
    if (code != 0)
        return code;
    kind = l.kind;
    sig_off = static_cast<size_t>(l.signature_offset);
    if (!sha256_form(digest, img.data(), static_cast<size_t>(l.signed_bytes), l.form == TRUST_DIGEST_SHA256)) {
        say("failed to do sha on data\n");
        return -21;
    }
    return 0;
}

// The checks of vi over an image in memory: 0, or the code vi returns.
// report: print the lines of vi (the verify command); otherwise only the
// lines saying what failed.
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
            say("verifying %s failed\n", name.c_str());
        return -13;
    }
    ret = check_copies(img, TRUST_STEP, TRUST_MAGIC_TEXT, name);
    if (ret == 0 && report)
        header_only(name);
    return check_result(ret, name, report);
}

}  // namespace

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
    copy_trust_sig(out, sig);
    ret = self_check(check_trust(out, name, false), name);
    if (ret == 0)
        img.swap(out);
    return ret;
}

int verify_trust_image(const std::vector<uint8_t>& img, const std::string& name)
{
    return check_trust(img, name, true);
}
