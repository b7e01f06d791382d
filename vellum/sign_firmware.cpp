// Update firmware signing.
//
// The update image ("ZTFW" header of 102 bytes, the loader, the firmware
// package, a 32-byte digest field, then the signature once signed) is taken
// apart with fwstitch and parcelkit, its loader and partition images are
// signed, and it is packed again in the work directory. The signature of the
// new digest field is appended there, and only then does the complete image
// replace the input, so a failed or interrupted run leaves the input as it
// was.
//
// Offline signing of the whole image needs the digest of the image as
// repacked after the inner signatures are injected. Repacking keeps the
// input's release time (keep_release_time), so an inject run repacks
// identical inputs to identical bytes. An inject run whose
// "si_update_hash.bin" does not verify against the new digest field refuses
// to append it, leaves the input unchanged and extracts the new digest into
// "si_update_hash.bin"; once that is signed, the same inject run completes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ZTFirmware.h"
#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "vellum/ossl_ptr.h"
#include "vellum/settings.h"
#include "vellum/sign_common.h"
#include "vellum/sign_crypto.h"
#include "vellum/sign_packers.h"
#include "vellum/signing.h"

namespace {

const char UPDATE_HASH_FILE[] = "si_update_hash.bin";

uint64_t fd_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Opens the image and reads its header: -2 open, -3 read, -4 tag.
int open_update_image(const std::string& path, int flags, CFd& fd, uint8_t* head)
{
    fd.reset(open(path.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0) {
        std::printf("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    if (!pread_full(fd.get(), head, ZTFW_HEADER_SIZE, 0)) {
        std::printf("failed to read header of update firmware,err=%d\n", errno);
        return -3;
    }
    if (get_le32(head) != ZTFW_TAG) {
        std::printf("invalid update firmware tag\n");
        return -4;
    }
    return 0;
}

// Checks an update-image signature of the digest field by the rules of the
// current chip and sign_algo.
bool check_update_sig(const uint8_t* digest, const uint8_t* sig, size_t len)
{
    // The signature is exactly as long as the key makes it: the value of a
    // 2048-bit key padded to 512 bytes is not an update-image signature.
    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, false))
        return false;
    size_t expect = key.kind == KEY_RSA ? static_cast<size_t>(key.bits + 7) / 8 : 64;
    if (len != expect) {
        std::printf("the signature of update firmware is %zu bytes, its key makes %zu\n", len,
                    expect);
        return false;
    }
    if (!current_chip_in("hard_sign_pss"))
        return verify_raw_rsa(sig, len, digest, 32);
    std::string algo;
    get_sign_algo(algo);
    if (len == 64)
        return algo == "sm2" ? verify_sm2(sig, digest, 32) : verify_ec(sig, digest, 32);
    return verify_pss(sig, len, digest, 32);
}

// MD5 of [0, end) in the form the packer writes: 32 lower-case hex digits.
bool content_digest(int fd, uint64_t end, uint8_t* hex32)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off = 0; off < end;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - off));
        if (!pread_full(fd, buf.data(), n, off) || EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1)
            return false;
        off += n;
    }
    uint8_t md[16];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16)
        return false;
    to_hex_lower(md, sizeof md, reinterpret_cast<char*>(hex32));
    return true;
}

// Appends sig to the image; the image is cut back to its old length when the
// append fails.
bool append_signature(int fd, const std::vector<uint8_t>& sig)
{
    uint64_t size = fd_size(fd);
    if (pwrite_full(fd, sig.data(), sig.size(), size) && fsync(fd) == 0)
        return true;
    int e = errno;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        std::printf("failed to restore update firmware,err=%d\n", errno);
    errno = e;
    return false;
}

// Unpacks the image into work: -5 unpack, -6 no boot.bin, -7 no
// firmware.img, -8 package unpack.
int unpack_image(const std::string& path, const std::string& work)
{
    if (!unpack_update_fw(path, work)) {
        std::printf("failed to unpack update firmware\n");
        return -5;
    }
    if (!exist_file(work + "/boot.bin")) {
        std::printf("boot.bin is not existed\n");
        return -6;
    }
    if (!exist_file(work + "/firmware.img")) {
        std::printf("firmware.img is not existed\n");
        return -7;
    }
    if (!unpack_parcelkit_fw(work + "/firmware.img", work + "/parcelkit")) {
        std::printf("failed to unpack parcelkit firmware\n");
        return -8;
    }
    return 0;
}

std::vector<std::string> partition_images(const std::string& dir)
{
    std::vector<std::string> files, images;
    get_filter_files(files, dir, ".img");
    for (const std::string& f : files)
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".img") == 0)
            images.push_back(f);
    std::sort(images.begin(), images.end());
    return images;
}

// Runs the image command over every partition image, in name order; an image
// of a kind it does not handle (-3) is skipped. false at the first failure.
bool for_each_image(const std::string& work, const char* verb, int (*command)(const std::string&))
{
    for (const std::string& file : partition_images(work + "/parcelkit/Image")) {
        std::string name = sign_base_name(file);
        std::printf("%s %s...\n", verb, name.c_str());
        int ret = command(file);
        if (ret == -3) {
            std::printf("%s %s...skip\n", verb, name.c_str());
            continue;
        }
        if (ret != 0) {
            std::printf("%s %s...failed\n", verb, name.c_str());
            return false;
        }
        std::printf("%s %s...ok\n", verb, name.c_str());
    }
    return true;
}

int update_work_dir(std::string& dir, std::string& work)
{
    if (!prepare_work_dir("update", dir, work))
        return -1;
    if (create_dir(work + "/parcelkit") != 0) {
        std::printf("failed to prepare %s,err=%d\n", work.c_str(), errno);
        return -1;
    }
    return 0;
}

}  // namespace

uint64_t update_image_content_end(const uint8_t* head)
{
    STRUCT_ZTFW_HEAD h;
    std::memcpy(&h, head, sizeof h);
    return uint64_t{h.dwFWOffset} + ztfw_firmware_size(h);
}

int sign_firmware_hash(const std::string& path)
{
    std::string state;
    if (!get_sign_state(state))
        return -1;
    CFd fd;
    uint8_t head[ZTFW_HEADER_SIZE];
    int ret = open_update_image(path, O_RDWR, fd, head);
    if (ret == -3 || ret == -4)
        ret = -2;
    if (ret != 0)
        return ret;
    uint64_t size = fd_size(fd.get());
    uint64_t end = update_image_content_end(head);
    if (size < end + 32) {
        std::printf("failed to read header of update firmware,err=%d\n", EIO);
        return -2;
    }
    if (size > end + 32) {
        std::printf("update firmware is already signed\n");
        return -10;
    }
    uint8_t digest[32];
    if (!pread_full(fd.get(), digest, 32, size - 32)) {
        std::printf("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    std::string dir;
    std::vector<uint8_t> sig;
    switch (sign_mode_of(state)) {
    case SIGN_MODE_EXTRACT:
        if (!get_sign_data_dir(dir))
            return -3;
        if (!extract_exchange_file(dir, UPDATE_HASH_FILE, digest, 32))
            return -4;
        break;
    case SIGN_MODE_INJECT:
        if (!get_sign_data_dir(dir))
            return -5;
        ret = inject_code(read_inject_file(dir, UPDATE_HASH_FILE, {256, 512, 64}, false, sig), -6);
        if (ret != 0)
            return ret;
        if (!check_update_sig(digest, sig.data(), sig.size())) {
            std::printf("%s does not match the digest of this update firmware\n", UPDATE_HASH_FILE);
            (void)extract_exchange_file(dir, UPDATE_HASH_FILE, digest, 32);
            return -11;
        }
        std::printf("inject signed %s...\n", UPDATE_HASH_FILE);
        if (!append_signature(fd.get(), sig)) {
            std::printf("failed to write update firmware,err=%d\n", errno);
            return -12;
        }
        break;
    case SIGN_MODE_LOCAL: {
        bool ok = false;
        if (!current_chip_in("hard_sign_pss")) {
            ok = sign_raw_rsa(digest, 32, sig);
        } else {
            std::string algo;
            get_sign_algo(algo);
            if (algo == "sm2")
                ok = sign_sm2(digest, 32, sig);
            else if (algo == "ec")
                ok = sign_ec(digest, 32, sig);
            else
                ok = sign_pss(digest, 32, sig, 256);
        }
        if (!ok) {
            std::printf("signing update hash failed\n");
            return -9;
        }
        // What is appended must pass verify_firmware_hash.
        if (!check_update_sig(digest, sig.data(), sig.size())) {
            std::printf("the signed hash does not verify with the public key, "
                        "the update firmware is left unchanged\n");
            return -9;
        }
        std::printf("writing signed hash...\n");
        if (!append_signature(fd.get(), sig)) {
            std::printf("failed to write update firmware,err=%d\n", errno);
            return -12;
        }
        break;
    }
    }
    std::printf("signing update hash...ok\n");
    return 0;
}

int verify_firmware_hash(const std::string& path, uint32_t sig_len)
{
    CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        std::printf("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    uint64_t size = fd_size(fd.get());
    std::vector<uint8_t> tail(32 + static_cast<size_t>(sig_len));
    if (size < tail.size() || !pread_full(fd.get(), tail.data(), tail.size(), size - tail.size())) {
        std::printf("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    if (!check_update_sig(tail.data(), tail.data() + 32, sig_len)) {
        std::printf("verifying update hash...failed\n");
        return -3;
    }
    std::printf("verifying update hash...ok\n");
    return 0;
}

int sign_firmware(const std::string& path)
{
    std::string dir, work;
    if (update_work_dir(dir, work) != 0)
        return -1;
    CFd fd;
    uint8_t head[ZTFW_HEADER_SIZE];
    int ret = open_update_image(path, O_RDWR, fd, head);
    if (ret != 0)
        return ret;
    fd.reset();
    std::string tag = chip_tag_of(get_le32(head + offsetof(STRUCT_ZTFW_HEAD, emSupportChip)));
    keep_release_time(head + offsetof(STRUCT_ZTFW_HEAD, stReleaseTime));

    ret = unpack_image(path, work);
    if (ret != 0)
        return ret;

    std::printf("sign loader...\n");
    std::string boot = work + "/boot.bin";
    ret = current_chip_in("new_idb") ? sign_new_loader(boot) : sign_loader(boot);
    if (ret != 0) {
        std::printf("sign loader...failed\n");
        return -9;
    }
    std::printf("sign loader...ok\n");

    if (!for_each_image(work, "sign", sign_image))
        return -10;

    if (!pack_parcelkit_fw(work + "/parcelkit", work + "/firmware.img")) {
        std::printf("failed to pack parcelkit firmware\n");
        return -11;
    }
    std::string packed = work + "/update.img";
    if (!pack_update_fw(tag, boot, work + "/firmware.img", packed)) {
        std::printf("failed to pack update firmware\n");
        return -12;
    }
    std::printf("signing update hash...\n");
    if (sign_firmware_hash(packed) != 0) {
        std::printf("signing update hash...failed\n");
        return -13;
    }
    if (!replace_file_from(path, packed)) {
        std::printf("failed to pack update firmware\n");
        return -12;
    }
    std::printf("signing firmware ok\n");
    return 0;
}

int verify_firmware(const std::string& path)
{
    std::string dir, work;
    if (update_work_dir(dir, work) != 0)
        return -1;
    CFd fd;
    uint8_t head[ZTFW_HEADER_SIZE];
    int ret = open_update_image(path, O_RDONLY, fd, head);
    if (ret != 0)
        return ret;
    uint64_t size = fd_size(fd.get());
    uint64_t end = update_image_content_end(head);
    uint64_t trailer = size >= end ? size - end : 0;
    if (trailer != 32 + 256 && trailer != 32 + 64 && trailer != 32 + 512) {
        std::printf("update firmware is not signed\n");
        return -5;
    }
    std::printf("verifying update hash...\n");
    uint8_t field[32], expect[32];
    if (!pread_full(fd.get(), field, 32, end) || !content_digest(fd.get(), end, expect) ||
        std::memcmp(field, expect, 32) != 0) {
        std::printf("the digest field does not match the content of update firmware\n");
        std::printf("verifying update hash...failed\n");
        return -6;
    }
    fd.reset();
    if (verify_firmware_hash(path, static_cast<uint32_t>(trailer - 32)) != 0)
        return -6;
    ret = unpack_image(path, work);
    if (ret != 0)
        return ret - 2;
    std::printf("verify loader...\n");
    if (verify_loader(work + "/boot.bin") != 0) {
        std::printf("verify loader...failed\n");
        return -11;
    }
    std::printf("verify loader...ok\n");
    if (!for_each_image(work, "verify", verify_image))
        return -10;
    std::printf("verifying firmware ok\n");
    return 0;
}
