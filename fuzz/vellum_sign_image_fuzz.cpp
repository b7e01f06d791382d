// Boot images as vellum signs and verifies them: U-Boot, TOC, trust and
// Android headers. Byte 0 picks the settings (vellum_fuzz_env.h), byte 1 the
// image kind; the rest is the image. Each image is signed (locally or as an
// offline extract run) and both the input and the result are verified: a
// refused image is unchanged, a changed one verifies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/vellum_fuzz_env.h"
#include "signing/sign_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!vfuzz::signing_input(data, size))
        return 0;
    const std::vector<uint8_t> image(data + 2, data + size);
    std::vector<uint8_t> work = image;
    const std::string name = "fuzz";
    int r = 0;
    switch (data[1] & 3) {
    case 0: r = sign_uboot_image(work, name, false); break;
    case 1: r = sign_uboot_image(work, name, true); break;
    case 2: r = sign_trust_image(work, name); break;
    default: r = sign_boot_android_image(work, name); break;
    }
    int verified[2] = {};
    const std::vector<uint8_t>* images[2] = {&image, &work};
    for (int i = 0; i < 2; ++i) {
        switch (data[1] & 3) {
        case 0:
        case 1: verified[i] = verify_uboot_image(*images[i], name); break;
        case 2: verified[i] = verify_trust_image(*images[i], name); break;
        default: verified[i] = verify_boot_android_image(*images[i], name); break;
        }
    }
    // A refused image is left as it was; whatever a signer changed verifies.
    if (r != 0 && work != image)
        __builtin_trap();
    if (r == 0 && work != image && verified[1] != 0)
        __builtin_trap();
    return 0;
}
