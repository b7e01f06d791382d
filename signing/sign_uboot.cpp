// U-Boot and TOC images: the header's digest is signed as it stands (the
// header holds no digest of the content that could be checked), and every
// copy of the block, each 512 KiB, carries the same signature and must equal
// the first.
#include "signing/sign_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/formats/boot_images.h"
#include "common/say.h"
#include "signing/sign_common.h"
#include "signing/sign_image_core.h"

using namespace boot_image;

namespace {

UBOOT_HEADER uboot_header(const std::vector<uint8_t>& img)
{
    UBOOT_HEADER h{};
    read_record(img.data(), img.size(), 0, &h);
    return h;
}

// A U-Boot or TOC header's digest is SHA-1 or SHA-256. Any other length
// would let a signature be checked against a value of the image's choosing.
bool uboot_digest_len_ok(uint32_t len, const std::string& name)
{
    if (len == 20 || len == 32)
        return true;
    say("the digest length %u of %s is not 20 or 32\n", len, name.c_str());
    return false;
}

// The magic a U-Boot ("LOADER") or TOC ("TOS") block starts with.
const char* image_magic(const std::vector<uint8_t>& img)
{
    return starts_with(img, 0, UBOOT_MAGIC) ? UBOOT_MAGIC : TOC_MAGIC;
}

// Puts the block into every 512 KiB repetition that starts with the magic
// after the first; a copy the file cuts short gets none.
void copy_uboot_sig(std::vector<uint8_t>& img, const std::vector<uint8_t>& sig, bool pss, bool toc)
{
    boot_walk_copies(img.size(), UBOOT_STEP, UBOOT_HEADER_SIZE, toc ? TOC_MAGIC : UBOOT_MAGIC, image_reader(img),
                     [&](const STRUCT_BOOT_COPY& c) {
                         return c.offset == 0 || put_sig_block(img, c.offset, sig, nullptr, pss);
                     },
                     [](ENUM_BOOT_COPY_PROBLEM, const STRUCT_BOOT_COPY&) { return true; });
}

// The checks of vi over an image in memory: 0, or the code vi returns.
// report: print the lines of vi (the verify command); otherwise only the
// lines saying what failed.
int check_uboot(const std::vector<uint8_t>& img, const std::string& name, bool report)
{
    if (img.size() < UBOOT_HEADER_SIZE) {
        say("failed to read uboot header,err=%d\n", EIO);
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
            say("verifying %s failed\n", name.c_str());
        return -5;
    }
    ret = check_copies(img, UBOOT_STEP, image_magic(img), name);
    if (ret == 0 && report)
        header_only(name);
    return check_result(ret, name, report);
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
        say("failed to read uboot header,err=%d\n", EIO);
        return -7;
    }
    const UBOOT_HEADER h = uboot_header(img);
    uint32_t dlen = h.uiDigestLength;
    if (!uboot_digest_len_ok(dlen, name)) {
        say("signing %s failed\n", name.c_str());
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
    copy_uboot_sig(out, sig, pss, toc);
    ret = self_check(check_uboot(out, name, false), name);
    if (ret == 0)
        img.swap(out);
    return ret;
}

int verify_uboot_image(const std::vector<uint8_t>& img, const std::string& name)
{
    return check_uboot(img, name, true);
}
