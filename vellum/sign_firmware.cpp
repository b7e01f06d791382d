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
#include "vellum/sign_firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/ZTFirmware.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "vellum/settings.h"
#include "vellum/sign_common.h"
#include "vellum/strutil.h"
#include "vellum/sign_crypto.h"
#include "vellum/sign_packers.h"
#include "vellum/handlers.h"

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
    uint8_t md[MD5_DIGEST_BYTES];
    CProgressLine progress("verifying update hash", end);
    auto read = [fd](uint64_t at, uint8_t* buf, size_t n) { return pread_full(fd, buf, n, at); };
    auto shown = [&progress](uint64_t, const uint8_t*, size_t n) {
        progress.add(n);
        return true;
    };
    if (!md5_range(end, read, md, shown))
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
// done, when given, receives the paths (relative to the package directory)
// of the images the command handled.
bool for_each_image(const std::string& work, const char* verb, int (*command)(const std::string&),
                    std::set<std::string>* done = nullptr)
{
    for (const std::string& file : partition_images(work + "/parcelkit/Image")) {
        std::string name = base_name(file);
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
        if (done)
            done->insert(file.substr(work.size() + std::strlen("/parcelkit/")));
    }
    return true;
}

// One item of a firmware package's table.
struct PackageItem {
    std::string name, path;
    uint64_t offset = 0, size = 0;  // bytes, from the package start
};

// Reads the item table of the package at base in fd, length bytes long.
// false when the table or the data of an item does not lie inside it.
bool read_package_items(int fd, uint64_t base, uint64_t length, std::vector<PackageItem>& items)
{
    STRUCT_PACKAGE_HEAD h;
    if (length < sizeof h || !pread_full(fd, &h, sizeof h, base) || std::memcmp(h.szTag, "ZTAF", 4) != 0)
        return false;
    int64_t count = static_cast<int32_t>(h.uiItemCount);
    if (std::memcmp(h.szExtMark, "Uf", 2) == 0)
        count += h.usExtraCount;
    if (count < 0 || count > 16 + 0xFFFF)
        return false;
    std::vector<STRUCT_ZTIMAGE_ITEM> records(static_cast<size_t>(count));
    const uint64_t table = sizeof(STRUCT_ZTIMAGE_ITEM) * records.size();
    if (!in_bounds(length, sizeof h, table) ||
        (table && !pread_full(fd, records.data(), table, base + sizeof h)))
        return false;
    items.clear();
    for (const STRUCT_ZTIMAGE_ITEM& r : records) {
        PackageItem it{item_name(r), std::string(r.szFile, strnlen(r.szFile, sizeof r.szFile)),
                       item_data_offset(r), item_data_size(r)};
        if (!in_bounds(length, it.offset, it.size))
            return false;
        items.push_back(std::move(it));
    }
    return true;
}

bool same_bytes(int fa, uint64_t a, int fb, uint64_t b, uint64_t n)
{
    std::vector<uint8_t> x(1 << 16), y(1 << 16);
    while (n) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(n, x.size()));
        if (!pread_full(fa, x.data(), piece, a) || !pread_full(fb, y.data(), piece, b) ||
            std::memcmp(x.data(), y.data(), piece) != 0)
            return false;
        a += piece;
        b += piece;
        n -= piece;
        progress_add(piece);
    }
    return true;
}

const char PACKAGE_LIST[] = "package-file";

// The package repacked from the work directory must hold the items of the
// image's package, by name and in order, with the same bytes, apart from
// the images signed on the way (`changed`) and the list, which parcelkit
// may have completed (the original list must then begin it). false with
// the reason printed.
bool check_repacked(const std::string& image, const uint8_t* head, const std::string& repacked,
                    const std::set<std::string>& changed)
{
    STRUCT_ZTFW_HEAD h;
    std::memcpy(&h, head, sizeof h);
    CFd original(open(image.c_str(), O_RDONLY | O_CLOEXEC)), again(open(repacked.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<PackageItem> was, now;
    if (original.get() < 0 || again.get() < 0 ||
        !read_package_items(original.get(), h.dwFWOffset, ztfw_firmware_size(h), was) ||
        !read_package_items(again.get(), 0, fd_size(again.get()), now)) {
        std::printf("failed to read the item tables of the firmware\n");
        return false;
    }
    if (now.size() != was.size()) {
        std::printf("the repacked firmware holds %zu items, the original %zu\n", now.size(), was.size());
        return false;
    }
    CProgressLine progress("checking the repacked firmware", ztfw_firmware_size(h));
    for (size_t i = 0; i < was.size(); ++i) {
        const PackageItem &a = was[i], &b = now[i];
        if (a.name != b.name) {
            progress.clear();
            std::printf("item %zu of the repacked firmware is %s, in the original %s\n", i + 1,
                        b.name.c_str(), a.name.c_str());
            return false;
        }
        if (changed.count(a.path) && a.path == b.path)
            continue;
        const bool list = a.name == PACKAGE_LIST && b.size >= a.size;
        if ((a.size == b.size || list) &&
            same_bytes(original.get(), h.dwFWOffset + a.offset, again.get(), b.offset, a.size))
            continue;
        progress.clear();
        std::printf("item %s of the repacked firmware differs from the original\n", a.name.c_str());
        return false;
    }
    return true;
}

// The list parcelkit -unpack left in the package directory must name the
// items of the image's package, with their paths, in order: that is what
// -pack rebuilds. false with the reason printed.
bool check_unpacked_list(const std::string& image, const uint8_t* head, const std::string& dir)
{
    STRUCT_ZTFW_HEAD h;
    std::memcpy(&h, head, sizeof h);
    CFd fd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<PackageItem> items;
    std::vector<uint8_t> raw;
    if (fd.get() < 0 || !read_package_items(fd.get(), h.dwFWOffset, ztfw_firmware_size(h), items) ||
        !read_whole_file(dir + "/" + PACKAGE_LIST, raw)) {
        std::printf("failed to read the item table of the firmware\n");
        return false;
    }
    const std::string text(raw.begin(), raw.end());
    std::vector<std::pair<std::string, std::string>> listed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, path, more;
        if (!(fields >> name) || name[0] == '#')
            continue;
        fields >> path >> more;
        listed.push_back({name, more.empty() ? path : ""});
    }
    for (size_t i = 0; i < std::max(items.size(), listed.size()); ++i) {
        if (i < items.size() && i < listed.size() && listed[i].first == items[i].name &&
            listed[i].second == items[i].path)
            continue;
        std::printf("%s of update firmware does not list item %zu as the package holds it (%s)\n",
                    PACKAGE_LIST, i + 1, i < items.size() ? items[i].name.c_str() : "none");
        return false;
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
    STRUCT_ZTFW_HEAD fw_head{};
    read_record(head, sizeof head, 0, &fw_head);
    std::string tag = chip_tag_of(fw_head.emSupportChip);
    keep_release_time(fw_head.stReleaseTime);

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

    std::set<std::string> signedImages;
    if (!for_each_image(work, "sign", sign_image, &signedImages))
        return -10;

    if (!pack_parcelkit_fw(work + "/parcelkit", work + "/firmware.img") ||
        !check_repacked(path, head, work + "/firmware.img", signedImages)) {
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
    if (!check_unpacked_list(path, head, work + "/parcelkit"))
        return -12;
    std::printf("verifying firmware ok\n");
    return 0;
}
