// The signature block and the steps every boot-image signer and check takes.
#include "signing/sign_image_core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/progress.h"
#include "common/say.h"
#include "signing/primitives.h"
#include "signing/settings.h"
#include "signing/sign_crypto.h"

namespace boot_image {

namespace {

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

// A signature block that is there but cannot be checked fails the image;
// these codes are not -3, which means "not a kind that is signed" and lets
// sf and vf skip the image.
constexpr int SIG_LENGTH_INVALID = -9;
constexpr int SIG_FORM_UNKNOWN = -10;

}  // namespace

bool starts_with(const std::vector<uint8_t>& img, size_t off, const char* magic)
{
    size_t n = std::strlen(magic);
    return in_bounds(img.size(), off, n) && std::memcmp(img.data() + off, magic, n) == 0;
}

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
        say("signing %s failed\n", name.c_str());
        return sign_code;
    }
    return 0;
}

void announce(ENUM_SIGN_MODE mode, const std::string& inject_label)
{
    if (mode == SIGN_MODE_INJECT)
        say("inject signed %s...\n", inject_label.c_str());
    else
        say("writing signed data...\n");
}

bool put_sig_block(std::vector<uint8_t>& img, size_t off, const std::vector<uint8_t>& sig,
                   const std::vector<uint8_t>* sig2, bool pss)
{
    size_t l = sig.size();
    size_t total = sizeof(BOOT_SIGN_BLOCK) + l + (sig2 ? sig2->size() : 0) + BOOT_PSS_MARK_SIZE;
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

int read_sig_block(const std::vector<uint8_t>& img, bool second, std::vector<uint8_t>& sig1,
                   std::vector<uint8_t>& sig2, bool& pss)
{
    BOOT_SIGN_BLOCK head{};
    if (!read_record(img.data(), img.size(), SIGN_BLOCK_AT, &head) || head.uiTag != BOOT_SIGN_MAGIC) {
        say("the image is not signed\n");
        return -2;
    }
    uint32_t l = head.uiLength;
    if (l != BOOT_SIGNATURE_SIZE) {
        say("size of signature is not valid\n");
        return SIG_LENGTH_INVALID;
    }
    size_t at = SIGN_BLOCK_AT + sizeof head;
    if (!in_bounds(img.size(), at, l)) {
        say("failed to read signature,err=%d\n", EIO);
        return -4;
    }
    sig1.assign(img.begin() + at, img.begin() + at + l);
    memory_reverse(sig1.data(), l);
    at += l;
    if (second) {
        if (!in_bounds(img.size(), at, l)) {
            say("failed to read ext signature,err=%d\n", EIO);
            return -6;
        }
        sig2.assign(img.begin() + at, img.begin() + at + l);
        memory_reverse(sig2.data(), l);
        at += l;
    }
    // An image may end right after its signatures (an old signer wrote no
    // marker there); such an image holds raw RSA signatures.
    const uint32_t mark = in_bounds(img.size(), at, BOOT_PSS_MARK_SIZE) ? get_le32(img.data() + at) : 0;
    if (mark != BOOT_PSS_MARK && mark != 0) {
        say("the signature form 0x%08x of the image is neither \"PSS \" nor raw rsa\n", mark);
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

int self_check(int check, const std::string& name)
{
    if (check == 0)
        return 0;
    say("signing %s failed,the signed image does not verify with the public key\n", name.c_str());
    return -15;
}

BootReadFn image_reader(const std::vector<uint8_t>& img)
{
    return [&img](uint64_t off, void* buf, size_t n) {
        if (!in_bounds(img.size(), off, n))
            return false;
        std::memcpy(buf, img.data() + off, n);
        return true;
    };
}

int check_copies(const std::vector<uint8_t>& img, size_t step, const char* magic, const std::string& name)
{
    int ret = 0;
    // A copy the file cuts short compares the part it holds.
    boot_walk_copies(img.size(), step, 0, magic, image_reader(img), [&](const STRUCT_BOOT_COPY& c) {
        if (c.offset == 0 || std::memcmp(img.data() + c.offset, img.data(), c.bytes) == 0)
            return true;
        say("the copy of %s at 0x%zx differs from the first\n", name.c_str(), static_cast<size_t>(c.offset));
        ret = CONTENT_CHANGED;
        return false;
    }, [](ENUM_BOOT_COPY_PROBLEM, const STRUCT_BOOT_COPY&) { return false; });
    return ret;
}

// Informative, so on standard error: the lines on standard output stay
// those of a check whose verdict covers everything.
void header_only(const std::string& name)
{
    if (CProgressLine* progress = CProgressLine::active())
        progress->clear();
    std::fflush(stdout);
    say_err("only the header signature of %s was checked: its format holds no digest of the content\n",
                 name.c_str());
}

int check_result(int ret, const std::string& name, bool report)
{
    if (!report)
        return ret;
    if (ret == 0)
        say("verifying %s ok\n", name.c_str());
    else if (ret == CONTENT_CHANGED)
        say("verifying %s failed\n", name.c_str());
    return ret;
}

}  // namespace boot_image
