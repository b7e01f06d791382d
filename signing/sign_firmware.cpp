// Update firmware signing. This file holds what both routes share: the
// header and digest field, the signature of that field, the walk over the
// partition images, and the entry points (sign_firmware, verify_firmware and
// the digest-field signers) that choose the route.
//
// With this tool set's own packers (packers_are_own) the image is read in
// place (sign_firmware_inplace.cpp): the loader and the signable partition
// images are taken into memory (the loader through a file of the work
// folder, as the loader signers want), signed, and the new image is written
// in one stream beside the input (header, loader, package with the signed
// items, the digest computed on the way, the signature) and renamed over it;
// vf checks the digest in one pass and each signed part from memory, writing
// nothing. Packers of another origin are run as below
// (sign_firmware_repack.cpp).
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
// When the file it finds signs the input's own digest (the one the extract
// run exported), the new digest is taken in a pass that writes nothing.
#include "signing/sign_firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/formats/ZTFirmware.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/say.h"
#include "signing/operations.h"
#include "signing/primitives.h"
#include "signing/record.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/sign_crypto.h"
#include "signing/sign_firmware_core.h"
#include "signing/sign_packers.h"
#include "signing/strutil.h"

namespace update_image {

uint64_t fd_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int open_update_image(const std::string& path, int flags, CFd& fd, STRUCT_ZTFW_HEAD& head)
{
    fd.reset(open(path.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0) {
        say("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    uint8_t bytes[ZTFW_HEADER_SIZE];
    if (!pread_full(fd.get(), bytes, sizeof bytes, 0)) {
        say("failed to read header of update firmware,err=%d\n", errno);
        return -3;
    }
    read_record(bytes, sizeof bytes, 0, &head);
    if (head.uiTag != ZTFW_TAG) {
        say("invalid update firmware tag\n");
        return -4;
    }
    return 0;
}

bool check_update_sig(const uint8_t* digest, const uint8_t* sig, size_t len, bool quiet)
{
    std::string algo;
    bool pss = current_chip_in("hard_sign_pss");
    if (pss)
        get_sign_algo(algo);
    return verify_update_signature(digest, sig, len, pss, algo == "sm2", quiet);
}

int update_digest_signature(const std::string& state, const uint8_t* digest, std::vector<uint8_t>& sig)
{
    std::string dir;
    sig.clear();
    switch (sign_mode_of(state)) {
    case SIGN_MODE_EXTRACT:
        if (!get_sign_data_dir(dir))
            return -3;
        if (!extract_exchange_file(dir, UPDATE_HASH_FILE, digest, ZTFW_MD5_SIZE))
            return -4;
        return 0;
    case SIGN_MODE_INJECT: {
        if (!get_sign_data_dir(dir))
            return -5;
        const auto sizes = {RSA2048_SIGNATURE_SIZE, RSA4096_SIGNATURE_SIZE, EC_SIGNATURE_SIZE};
        int ret = inject_code(read_inject_file(dir, UPDATE_HASH_FILE, sizes, false, sig), -6);
        if (ret != 0)
            return ret;
        if (!check_update_sig(digest, sig.data(), sig.size())) {
            say("%s does not match the digest of this update firmware\n", UPDATE_HASH_FILE);
            (void)extract_exchange_file(dir, UPDATE_HASH_FILE, digest, ZTFW_MD5_SIZE);
            return -11;
        }
        say("inject signed %s...\n", UPDATE_HASH_FILE);
        return 0;
    }
    case SIGN_MODE_LOCAL:
        break;
    }
    bool ok = false;
    if (!current_chip_in("hard_sign_pss")) {
        ok = sign_raw_rsa(digest, ZTFW_MD5_SIZE, sig);
    } else {
        std::string algo;
        get_sign_algo(algo);
        if (algo == "sm2")
            ok = sign_sm2(digest, ZTFW_MD5_SIZE, sig);
        else if (algo == "ec")
            ok = sign_ec(digest, ZTFW_MD5_SIZE, sig);
        else
            ok = sign_pss(digest, ZTFW_MD5_SIZE, sig, RSA2048_SIGNATURE_SIZE);
    }
    if (!ok) {
        say("signing update hash failed\n");
        return -9;
    }
    // What is appended must pass verify_firmware_hash.
    if (!check_update_sig(digest, sig.data(), sig.size())) {
        say("the signed hash does not verify with the public key, "
                    "the update firmware is left unchanged\n");
        return -9;
    }
    say("writing signed hash...\n");
    return 0;
}

bool for_each_image(const std::vector<std::pair<std::string, std::string>>& images, const char* verb,
                    const std::function<int(const std::string& file, const std::string& rel)>& command,
                    std::set<std::string>* done)
{
    for (const auto& [file, rel] : images) {
        std::string name = base_name(file);
        say("%s %s...\n", verb, name.c_str());
        int ret = command(file, rel);
        if (ret == -3) {
            say("%s %s...skip\n", verb, name.c_str());
            continue;
        }
        if (ret != 0) {
            say("%s %s...failed\n", verb, name.c_str());
            return false;
        }
        say("%s %s...ok\n", verb, name.c_str());
        if (done)
            done->insert(rel);
    }
    return true;
}

bool list_matches(const std::string& text, const std::vector<PackageItem>& items)
{
    std::vector<PackageItem> listed;
    std::string err;
    if (!packers::pk_parse_package_file(text, listed, err)) {
        say("%s of update firmware: %s\n", PACKAGE_LIST, err.c_str());
        return false;
    }
    for (size_t i = 0; i < std::max(items.size(), listed.size()); ++i) {
        if (i < items.size() && i < listed.size() && listed[i].sName == items[i].sName &&
            listed[i].sPath == items[i].sPath)
            continue;
        say("%s of update firmware does not list item %zu as the package holds it (%s)\n",
                    PACKAGE_LIST, i + 1, i < items.size() ? items[i].sName.c_str() : "none");
        return false;
    }
    return true;
}

}  // namespace update_image

using namespace update_image;

namespace {

// MD5 of [0, end) in the form the packer writes: 32 lower-case hex digits.
// When the signing record is kept, the SHA-256 of the whole file (path) is
// taken from the same reads on a second thread.
bool content_digest(int fd, uint64_t end, uint8_t* hex32, const std::string& path)
{
    CProgressLine progress("verifying update hash", end);
    CMd5 md5;
    std::optional<CDigestPipe> sha;
    if (record_enabled())
        sha.emplace(DigestKind::SHA256);
    // The record's digest is of the whole file: then the pass goes on past
    // the digested part.
    const uint64_t stop = sha ? std::max(fd_size(fd), end) : end;
    std::vector<uint8_t> buf[2] = {std::vector<uint8_t>(BLOCK), std::vector<uint8_t>(BLOCK)};
    int k = 0;
    for (uint64_t off = 0; off < stop; k ^= 1) {
        // The pipe took the other buffer last: this one is free.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(stop - off, BLOCK));
        if (!pread_full(fd, buf[k].data(), n, off))
            return false;
        const size_t digested = off < end ? static_cast<size_t>(std::min<uint64_t>(end - off, n)) : 0;
        md5.update(buf[k].data(), digested);
        if (sha)
            sha->add(buf[k].data(), n);
        progress.add(digested);
        off += n;
    }
    uint8_t md[MD5_DIGEST_BYTES];
    std::string hex;
    if (!md5.final(md) || (sha && !sha->final_hex(hex)))
        return false;
    if (sha)
        record_read_digest(path, hex, stop);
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
        say("failed to restore update firmware,err=%d\n", errno);
    errno = e;
    return false;
}

int update_work_dir(std::string& dir, std::string& work)
{
    if (!prepare_work_dir("update", dir, work))
        return -1;
    if (create_dir(work + "/parcelkit") != 0) {
        say("failed to prepare %s,err=%d\n", work.c_str(), errno);
        return -1;
    }
    return 0;
}

}  // namespace

bool verify_update_signature(const uint8_t* digest, const uint8_t* sig, size_t len, bool pss, bool sm2,
                             bool quiet)
{
    // The signature is exactly as long as the key makes it: the value of a
    // 2048-bit key padded to 512 bytes is not an update-image signature.
    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, false))
        return false;
    size_t expect = key.kind == KEY_RSA ? static_cast<size_t>(key.bits + 7) / 8 : EC_SIGNATURE_SIZE;
    if (len != expect) {
        if (!quiet)
            say("the signature of update firmware is %zu bytes, its key makes %zu\n", len,
                        expect);
        return false;
    }
    if (!pss)
        return verify_raw_rsa(sig, len, digest, ZTFW_MD5_SIZE);
    if (len == EC_SIGNATURE_SIZE)
        return sm2 ? verify_sm2(sig, digest, ZTFW_MD5_SIZE) : verify_ec(sig, digest, ZTFW_MD5_SIZE);
    return verify_pss(sig, len, digest, ZTFW_MD5_SIZE);
}

uint64_t update_image_content_end(const STRUCT_ZTFW_HEAD& head)
{
    return uint64_t{head.dwFWOffset} + ztfw_firmware_size(head);
}

int sign_firmware_hash(const std::string& path)
{
    std::string state;
    if (!get_sign_state(state))
        return -1;
    CFd fd;
    STRUCT_ZTFW_HEAD head{};
    int ret = open_update_image(path, O_RDWR, fd, head);
    if (ret == -3 || ret == -4)
        ret = -2;
    if (ret != 0)
        return ret;
    uint64_t size = fd_size(fd.get());
    uint64_t end = update_image_content_end(head);
    if (size < end + ZTFW_MD5_SIZE) {
        say("failed to read header of update firmware,err=%d\n", EIO);
        return -2;
    }
    if (size > end + ZTFW_MD5_SIZE) {
        say("update firmware is already signed\n");
        return -10;
    }
    uint8_t digest[ZTFW_MD5_SIZE];
    if (!pread_full(fd.get(), digest, sizeof digest, size - sizeof digest)) {
        say("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    std::vector<uint8_t> sig;
    ret = update_digest_signature(state, digest, sig);
    if (ret != 0)
        return ret;
    if (!sig.empty() && !append_signature(fd.get(), sig)) {
        say("failed to write update firmware,err=%d\n", errno);
        return -12;
    }
    say("signing update hash...ok\n");
    return 0;
}

int verify_firmware_hash(const std::string& path, uint32_t sig_len)
{
    CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        say("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    uint64_t size = fd_size(fd.get());
    std::vector<uint8_t> tail(ZTFW_MD5_SIZE + static_cast<size_t>(sig_len));
    if (size < tail.size() || !pread_full(fd.get(), tail.data(), tail.size(), size - tail.size())) {
        say("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    if (!check_update_sig(tail.data(), tail.data() + ZTFW_MD5_SIZE, sig_len)) {
        say("verifying update hash...failed\n");
        return -3;
    }
    say("verifying update hash...ok\n");
    return 0;
}

int sign_firmware(const std::string& path)
{
    std::string dir, work;
    if (update_work_dir(dir, work) != 0)
        return -1;
    CFd fd;
    STRUCT_ZTFW_HEAD head{};
    int ret = open_update_image(path, O_RDWR, fd, head);
    if (ret != 0)
        return ret;
    fd.reset();
    // The image is resolved once: the signed one replaces only this file.
    if (!hold_input_file(path, true)) {
        say("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    // The packers, and ldrjoin run by the loader signers, stamp the input's
    // release time, so equal inputs repack to equal bytes.
    keep_release_time(head.stReleaseTime);
    if (packers_are_own())
        return sign_firmware_in_place(path, work, head);
    return sign_firmware_by_packers(path, work, head, chip_tag_of(head.emSupportChip));
}

int verify_firmware(const std::string& path)
{
    std::string dir, work;
    if (update_work_dir(dir, work) != 0)
        return -1;
    CFd fd;
    STRUCT_ZTFW_HEAD head{};
    int ret = open_update_image(path, O_RDONLY, fd, head);
    if (ret != 0)
        return ret;
    uint64_t size = fd_size(fd.get());
    uint64_t end = update_image_content_end(head);
    uint64_t trailer = size >= end ? size - end : 0;
    if (trailer != ZTFW_MD5_SIZE + RSA2048_SIGNATURE_SIZE && trailer != ZTFW_MD5_SIZE + EC_SIGNATURE_SIZE &&
        trailer != ZTFW_MD5_SIZE + RSA4096_SIGNATURE_SIZE) {
        say("update firmware is not signed\n");
        return -5;
    }
    say("verifying update hash...\n");
    uint8_t field[ZTFW_MD5_SIZE], expect[ZTFW_MD5_SIZE];
    if (!pread_full(fd.get(), field, sizeof field, end) || !content_digest(fd.get(), end, expect, path) ||
        std::memcmp(field, expect, sizeof field) != 0) {
        say("the digest field does not match the content of update firmware\n");
        say("verifying update hash...failed\n");
        return -6;
    }
    fd.reset();
    if (verify_firmware_hash(path, static_cast<uint32_t>(trailer - ZTFW_MD5_SIZE)) != 0)
        return -6;
    if (packers_are_own())
        return verify_firmware_in_place(path, work);
    return verify_firmware_by_packers(path, work, head);
}
