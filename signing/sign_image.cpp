// Boot image signing: U-Boot, trust (TOC and "BL3X" forms) and Android boot
// images, told apart by their first bytes. Each kind has its own file
// (sign_uboot.cpp, sign_trust.cpp, sign_android.cpp) over the signature block
// and steps of sign_image_core.cpp; the header records are in
// common/formats/boot_images.h.
//
// The image is read whole, changed in memory and written back through a
// temporary file, so an interrupted run leaves the old or the new image.
// Every signer checks its result by the rules of vi before it is written.
#include "signing/sign_image.h"
#include "common/say.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/formats/boot_images.h"
#include "signing/operations.h"
#include "signing/ossl_ptr.h"
#include "signing/sign_common.h"
#include "signing/strutil.h"

namespace {

// The kind of an image from its first BOOT_IMAGE_KIND_BYTES bytes.
ENUM_IMAGE_KIND image_kind(const uint8_t* head) { return boot_image_kind(head, BOOT_IMAGE_KIND_BYTES); }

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

// Opens the image and reads its first BOOT_IMAGE_KIND_BYTES bytes: -1
// cannot open, -2 cannot read them.
int load_image_head(const std::string& path, uint8_t* head)
{
    FilePtr f(std::fopen(path.c_str(), "r+b"));
    if (!f) {
        say("failed to open%s ,err=%d\n", path.c_str(), errno);
        return -1;
    }
    size_t got = std::fread(head, 1, BOOT_IMAGE_KIND_BYTES, f.get());
    int e = std::ferror(f.get()) ? errno : EIO;
    f.reset();
    if (got != BOOT_IMAGE_KIND_BYTES) {
        say("failed to read%s ,err=%d\n", path.c_str(), e);
        return -2;
    }
    return 0;
}

// Reads the image whole when its first bytes name a kind the signers
// handle; an unknown kind is announced and gives -3 without reading on.
int load_image(const std::string& path, std::vector<uint8_t>& img)
{
    uint8_t head[BOOT_IMAGE_KIND_BYTES];
    int ret = load_image_head(path, head);
    if (ret != 0)
        return ret;
    if (image_kind(head) == IMAGE_UNKNOWN) {
        say("%s\n", kind_text(IMAGE_UNKNOWN));
        return -3;
    }
    if (!read_input_file(path, img, false) || img.size() < BOOT_IMAGE_KIND_BYTES) {
        say("failed to read%s ,err=%d\n", path.c_str(), errno);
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
    say("%s\n", kind_text(image_kind(head)));
}

namespace {

// The first step of signing or verifying an image held in memory: an image
// too short for its magic is a read failure (-2); otherwise its kind is
// printed and kind and name are set (0).
int open_image_data(const std::vector<uint8_t>& img, const std::string& path, ENUM_IMAGE_KIND& kind,
                    std::string& name)
{
    if (img.size() < BOOT_IMAGE_KIND_BYTES) {
        say("failed to read%s ,err=%d\n", path.c_str(), EIO);
        return -2;
    }
    kind = image_kind(img.data());
    say("%s\n", kind_text(kind));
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
        say("failed to open%s ,err=%d\n", path.c_str(), errno);
        return -1;
    }
    say("signing %s ok\n", base_name(path).c_str());
    return 0;
}

int verify_image(const std::string& path)
{
    std::vector<uint8_t> img;
    int ret = load_image(path, img);
    return ret != 0 ? ret : verify_image_data(img, path);
}
