// Update firmware signing.
//
// With this tool set's own packers (packers_are_own) the image is read in
// place: the loader and the signable partition images are taken into memory
// (the loader through a file of the work folder, as the loader signers
// want), signed, and the new image is written in one stream beside the input
// (header, loader, package with the signed items, the digest computed on the
// way, the signature) and renamed over it; vf checks the digest in one pass
// and each signed part from memory, writing nothing. Packers of another
// origin are run as below.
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
#include "vellum/sign_firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ZTBoot.h"
#include "common/ZTFirmware.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "packers/fwstitch_core.h"
#include "packers/package_tree.h"
#include "vellum/record.h"
#include "vellum/settings.h"
#include "vellum/sign_common.h"
#include "vellum/strutil.h"
#include "vellum/sign_crypto.h"
#include "vellum/sign_packers.h"
#include "vellum/handlers.h"
#include "vellum/sign_image.h"
#include "vellum/sign_loader.h"

namespace {

constexpr size_t BLOCK = 1 << 20;  // one piece of a pass over the image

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
bool check_update_sig(const uint8_t* digest, const uint8_t* sig, size_t len, bool quiet = false)
{
    std::string algo;
    bool pss = current_chip_in("hard_sign_pss");
    if (pss)
        get_sign_algo(algo);
    return verify_update_signature(digest, sig, len, pss, algo == "sm2", quiet);
}

// MD5 of [0, end) in the form the packer writes: 32 lower-case hex digits.
// When the signing record is kept, the SHA-256 of the whole file (path) is
// taken from the same reads on a second thread.
bool content_digest(int fd, uint64_t end, uint8_t* hex32, const std::string& path)
{
    uint8_t md[MD5_DIGEST_BYTES];
    CProgressLine progress("verifying update hash", end);
    if (!record_enabled()) {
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
    CMd5 md5;
    CDigestPipe sha(DigestKind::SHA256);
    std::vector<uint8_t> buf[2] = {std::vector<uint8_t>(BLOCK), std::vector<uint8_t>(BLOCK)};
    const uint64_t size = fd_size(fd);
    int k = 0;
    for (uint64_t off = 0; off < size; k ^= 1) {
        // The pipe took the other buffer last: this one is free.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - off, BLOCK));
        if (!pread_full(fd, buf[k].data(), n, off))
            return false;
        if (off < end)
            md5.update(buf[k].data(), static_cast<size_t>(std::min<uint64_t>(end - off, n)));
        sha.add(buf[k].data(), n);
        progress.add(off < end ? std::min<uint64_t>(end - off, n) : 0);
        off += n;
    }
    std::string hex;
    if (!md5.final(md) || !sha.final_hex(hex))
        return false;
    record_read_digest(path, hex, size);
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

// The partition images of an unpacked package folder, by the rule the
// in-process walk uses (packers::pk_is_partition_image), in name order.
std::vector<std::string> partition_images(const std::string& dir)
{
    std::vector<std::string> files, images;
    get_filter_files(files, dir, "");
    for (const std::string& f : files)
        if (packers::pk_is_partition_image(f.substr(dir.size() + 1)))
            images.push_back(f);
    std::sort(images.begin(), images.end());
    return images;
}

// Runs the image command over every partition image, in name order; an image
// of a kind it does not handle (-3) is skipped. false at the first failure.
// images holds the path shown in messages and the path relative to the
// package directory of each; done, when given, receives the relative paths
// of the images the command handled.
bool for_each_image(const std::vector<std::pair<std::string, std::string>>& images, const char* verb,
                    const std::function<int(const std::string& file, const std::string& rel)>& command,
                    std::set<std::string>* done = nullptr)
{
    for (const auto& [file, rel] : images) {
        std::string name = base_name(file);
        std::printf("%s %s...\n", verb, name.c_str());
        int ret = command(file, rel);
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
            done->insert(rel);
    }
    return true;
}

// The partition images parcelkit unpacked below work.
std::vector<std::pair<std::string, std::string>> unpacked_images(const std::string& work)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& file : partition_images(work + "/parcelkit/" + packers::PK_IMAGE_DIR))
        out.push_back({file, file.substr(work.size() + std::strlen("/parcelkit/"))});
    return out;
}

using PackageItem = packers::STRUCT_PK_ITEM;

// The item table of the package lying at base in file, length bytes long,
// read and checked as parcelkit -unpack reads it. false when it does not
// pass.
bool read_package_items(const packers::CSource& file, uint64_t base, uint64_t length,
                        std::vector<PackageItem>& items)
{
    if (!in_bounds(file.Size(), base, length))
        return false;
    packers::CRangeSource package(file, base, length);
    uint64_t package_length = 0;
    std::string err;
    return packers::pk_read_table(package, items, package_length, err);
}

bool same_bytes(const packers::CSource& fa, uint64_t a, const packers::CSource& fb, uint64_t b, uint64_t n)
{
    std::vector<uint8_t> x(1 << 16), y(1 << 16);
    while (n) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(n, x.size()));
        if (!fa.Read(a, x.data(), piece) || !fb.Read(b, y.data(), piece) ||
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

// The repacked package (now) must hold the items of the image's package
// (was), by name and in order, with the same bytes, apart from the images
// signed on the way (`changed`) and the list, which the unpacking may have
// completed (the original list must then begin it). same(i) compares the
// first was[i].size bytes of both items. false with the reason printed.
template <class Same>
bool same_items(const std::vector<PackageItem>& was, const std::vector<PackageItem>& now,
                const std::set<std::string>& changed, uint64_t total, Same same)
{
    if (now.size() != was.size()) {
        std::printf("the repacked firmware holds %zu items, the original %zu\n", now.size(), was.size());
        return false;
    }
    CProgressLine progress("checking the repacked firmware", total);
    for (size_t i = 0; i < was.size(); ++i) {
        const PackageItem &a = was[i], &b = now[i];
        if (a.sName != b.sName) {
            progress.clear();
            std::printf("item %zu of the repacked firmware is %s, in the original %s\n", i + 1,
                        b.sName.c_str(), a.sName.c_str());
            return false;
        }
        if (changed.count(a.sPath) && a.sPath == b.sPath)
            continue;
        const bool list = a.sName == PACKAGE_LIST && b.ullSize >= a.ullSize;
        if ((a.ullSize == b.ullSize || list) && same(i))
            continue;
        progress.clear();
        std::printf("item %s of the repacked firmware differs from the original\n", a.sName.c_str());
        return false;
    }
    return true;
}

// check_repacked for a package repacked by parcelkit into a file.
bool check_repacked(const std::string& image, const uint8_t* head, const std::string& repacked,
                    const std::set<std::string>& changed)
{
    STRUCT_ZTFW_HEAD h;
    std::memcpy(&h, head, sizeof h);
    std::string err;
    auto original = packers::CFileSource::Open(image, err), again = packers::CFileSource::Open(repacked, err);
    std::vector<PackageItem> was, now;
    if (!original || !again || !read_package_items(*original, h.dwFWOffset, ztfw_firmware_size(h), was) ||
        !read_package_items(*again, 0, again->Size(), now)) {
        std::printf("failed to read the item tables of the firmware\n");
        return false;
    }
    return same_items(was, now, changed, ztfw_firmware_size(h), [&](size_t i) {
        return same_bytes(*original, h.dwFWOffset + was[i].ullOffset, *again, now[i].ullOffset, was[i].ullSize);
    });
}

// The list the unpacking left (text) must name the items of the image's
// package, with their paths, in order: that is what -pack rebuilds. false
// with the reason printed.
bool list_matches(const std::string& text, const std::vector<PackageItem>& items)
{
    std::vector<PackageItem> listed;
    std::string err;
    if (!packers::pk_parse_package_file(text, listed, err)) {
        std::printf("%s of update firmware: %s\n", PACKAGE_LIST, err.c_str());
        return false;
    }
    for (size_t i = 0; i < std::max(items.size(), listed.size()); ++i) {
        if (i < items.size() && i < listed.size() && listed[i].sName == items[i].sName &&
            listed[i].sPath == items[i].sPath)
            continue;
        std::printf("%s of update firmware does not list item %zu as the package holds it (%s)\n",
                    PACKAGE_LIST, i + 1, i < items.size() ? items[i].sName.c_str() : "none");
        return false;
    }
    return true;
}

// list_matches for the list parcelkit -unpack left in the package directory.
bool check_unpacked_list(const std::string& image, const uint8_t* head, const std::string& dir)
{
    STRUCT_ZTFW_HEAD h;
    std::memcpy(&h, head, sizeof h);
    std::string err;
    auto file = packers::CFileSource::Open(image, err);
    std::vector<PackageItem> items;
    std::vector<uint8_t> raw;
    if (!file || !read_package_items(*file, h.dwFWOffset, ztfw_firmware_size(h), items) ||
        !read_whole_file(dir + "/" + PACKAGE_LIST, raw)) {
        std::printf("failed to read the item table of the firmware\n");
        return false;
    }
    return list_matches(std::string(raw.begin(), raw.end()), items);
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

bool verify_update_signature(const uint8_t* digest, const uint8_t* sig, size_t len, bool pss, bool sm2,
                             bool quiet)
{
    // The signature is exactly as long as the key makes it: the value of a
    // 2048-bit key padded to 512 bytes is not an update-image signature.
    STRUCT_PUBLIC_KEY key;
    if (!load_public_parts(key, false))
        return false;
    size_t expect = key.kind == KEY_RSA ? static_cast<size_t>(key.bits + 7) / 8 : 64;
    if (len != expect) {
        if (!quiet)
            std::printf("the signature of update firmware is %zu bytes, its key makes %zu\n", len,
                        expect);
        return false;
    }
    if (!pss)
        return verify_raw_rsa(sig, len, digest, 32);
    if (len == 64)
        return sm2 ? verify_sm2(sig, digest, 32) : verify_ec(sig, digest, 32);
    return verify_pss(sig, len, digest, 32);
}

uint64_t update_image_content_end(const uint8_t* head)
{
    STRUCT_ZTFW_HEAD h;
    std::memcpy(&h, head, sizeof h);
    return uint64_t{h.dwFWOffset} + ztfw_firmware_size(h);
}

namespace {

// The signature of the digest field by the current sign_state: extract
// writes the digest into si_update_hash.bin and leaves sig empty; inject
// reads and checks the signer's file; otherwise the configured key signs.
// Codes as sign_firmware_hash.
int update_digest_signature(const std::string& state, const uint8_t* digest, std::vector<uint8_t>& sig)
{
    std::string dir;
    sig.clear();
    switch (sign_mode_of(state)) {
    case SIGN_MODE_EXTRACT:
        if (!get_sign_data_dir(dir))
            return -3;
        if (!extract_exchange_file(dir, UPDATE_HASH_FILE, digest, 32))
            return -4;
        return 0;
    case SIGN_MODE_INJECT: {
        if (!get_sign_data_dir(dir))
            return -5;
        int ret = inject_code(read_inject_file(dir, UPDATE_HASH_FILE, {256, 512, 64}, false, sig), -6);
        if (ret != 0)
            return ret;
        if (!check_update_sig(digest, sig.data(), sig.size())) {
            std::printf("%s does not match the digest of this update firmware\n", UPDATE_HASH_FILE);
            (void)extract_exchange_file(dir, UPDATE_HASH_FILE, digest, 32);
            return -11;
        }
        std::printf("inject signed %s...\n", UPDATE_HASH_FILE);
        return 0;
    }
    case SIGN_MODE_LOCAL:
        break;
    }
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
    return 0;
}

}  // namespace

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
    std::vector<uint8_t> sig;
    ret = update_digest_signature(state, digest, sig);
    if (ret != 0)
        return ret;
    if (!sig.empty() && !append_signature(fd.get(), sig)) {
        std::printf("failed to write update firmware,err=%d\n", errno);
        return -12;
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

namespace {

// Digest field text of an MD5 under way.
bool md5_field(CMd5& md5, uint8_t* hex32)
{
    uint8_t md[MD5_DIGEST_BYTES];
    if (!md5.final(md))
        return false;
    to_hex_lower(md, sizeof md, reinterpret_cast<char*>(hex32));
    return true;
}

// An update image read in place: its layout, loader and package as the
// unpacking would leave them. The lines the packers' wrappers print are
// printed as they would be.
struct InPlaceImage {
    std::unique_ptr<packers::CFileSource> file;
    const packers::CSource* src = nullptr;
    packers::STRUCT_FW_LAYOUT layout;
    std::unique_ptr<packers::CRangeSource> package;
    packers::CPackageTree tree;
    std::vector<uint8_t> loader;
    std::vector<PackageItem> items;  // the package's table

    // -1 the image or its loader cannot be read or lies outside the file;
    // -2 the package does not unpack (the failure lines printed).
    int Open(const std::string& path)
    {
        std::string err;
        file = packers::CFileSource::Open(held_input_path(path), err);
        return Open(file.get(), path, err);
    }
    // The same over an image already opened as s (null: err says why);
    // shown names it in messages.
    int Open(const packers::CSource* s, const std::string& shown, std::string err = "")
    {
        src = s;
        if (src && !packers::fw_read_layout(*src, layout, err))
            err = shown + ": " + err;
        if (src && err.empty()) {
            loader.resize(static_cast<size_t>(layout.ullBootSize));
            if (!src->Read(layout.ullBootOffset, loader.data(), loader.size()))
                err = shown + ": read failed";
        }
        if (!err.empty()) {
            std::printf("fwstitch: %s\nunpack update firmware failed\nfailed to unpack update firmware\n", err.c_str());
            return -1;
        }
        std::printf("unpack update firmware ok,ret=0\n");
        package = std::make_unique<packers::CRangeSource>(*src, layout.ullFwOffset, layout.ullFwSize);
        std::vector<std::string> notes;
        bool ok = tree.Load(*package, notes, err);
        for (const std::string& note : notes)
            std::printf("parcelkit: %s\n", note.c_str());
        if (!ok) {
            std::printf("parcelkit: firmware.img: %s\nunpack parcelkit firmware failed\n"
                        "failed to unpack parcelkit firmware\n",
                        err.c_str());
            return -2;
        }
        std::printf("unpack parcelkit firmware ok,ret=0\n");
        items = tree.Items();
        return 0;
    }
};

// The partition images of the package, as paths shown in messages (as if
// unpacked below work) with their paths in the package.
std::vector<std::pair<std::string, std::string>> tree_images(const packers::CPackageTree& tree,
                                                            const std::string& work)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& rel : tree.PartitionImages())
        out.push_back({work + "/parcelkit/" + rel, rel});
    return out;
}

// Takes a partition image of the package into memory when its first bytes
// name a kind the image signers handle; -3 after the kind line when they do
// not, -2 when it cannot be read.
int tree_image(const packers::CPackageTree& tree, const std::string& rel, const std::string& shown,
               std::vector<uint8_t>& img)
{
    const packers::CPackageTree::STRUCT_FILE* f = tree.Find(rel);
    uint8_t head[8];
    if (!f || f->Size() < sizeof head || !tree.Read(*f, 0, head, sizeof head)) {
        std::printf("failed to read%s ,err=%d\n", shown.c_str(), EIO);
        return -2;
    }
    if (!image_is_signable(head)) {
        announce_image_kind(head);
        return -3;
    }
    img.resize(static_cast<size_t>(f->Size()));
    if (!tree.Read(*f, 0, img.data(), img.size())) {
        std::printf("failed to read%s ,err=%d\n", shown.c_str(), EIO);
        return -2;
    }
    return 0;
}

// The new image, written beside the input and renamed over it. The package
// ranges it copies are read from the input once; the input's own digest is
// taken from the same reads, in the input's order, on a second thread, so
// both digests cost about one pass over the data.
class CImageWriter : public packers::CPackageOut {
public:
    // A dry writer only takes the digests: nothing is written.
    CImageWriter(const packers::CSource& src, uint64_t package_base, bool dry)
        : m_src(src), m_base(package_base), m_buf{std::vector<uint8_t>(BLOCK), std::vector<uint8_t>(BLOCK)},
          m_dry(dry)
    {
        // The signing record takes the SHA-256 of both files from the same
        // reads and writes, each on a thread of its own.
        if (record_enabled() && !dry) {
            m_inSha.emplace(DigestKind::SHA256);
            m_outSha.emplace(DigestKind::SHA256);
        }
    }

    bool Open(const std::string& path) { return m_dry || open_replacement(m_file, path); }
    bool Dry() const { return m_dry; }
    bool Put(const uint8_t* data, size_t n, std::string& err) override
    {
        m_out.update(data, n);
        if (m_outSha) {
            m_outSha->add(data, n);
            m_outHeld = data;
        }
        progress_add(n);
        if (m_dry)
            return true;
        if (write_full(m_file.fd(), data, n)) {
            m_written += n;
            m_file.written_to(m_written);
            return true;
        }
        err = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    bool Copy(uint64_t off, uint64_t n, std::string& err) override
    {
        const uint64_t a = m_base + off, b = a + n;
        // Input bytes between the last range and this one (padding, parts
        // taken into memory) are read along for the input's digest.
        uint64_t pos = m_in_pos <= a && a - m_in_pos <= 16 * BLOCK ? m_in_pos : a;
        while (pos < b) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(b - pos, BLOCK));
            const uint8_t* data = Read(pos, chunk);
            if (!data) {
                err = "read failed";
                return false;
            }
            if (pos + chunk > a) {
                size_t skip = pos < a ? static_cast<size_t>(a - pos) : 0;
                if (!Put(data + skip, chunk - skip, err))
                    return false;
            }
            pos += chunk;
        }
        return true;
    }
    // The input's digest of [0, end), reading what the copies left out.
    bool InputDigest(uint64_t end, uint8_t* hex32)
    {
        while (m_in_pos < end)
            if (!Read(m_in_pos, static_cast<size_t>(std::min<uint64_t>(end - m_in_pos, BLOCK))))
                return false;
        uint8_t md[MD5_DIGEST_BYTES];
        if (!m_in.final(md))
            return false;
        to_hex_lower(md, sizeof md, reinterpret_cast<char*>(hex32));
        return true;
    }
    // The digest field of what was written so far.
    bool OutputDigest(uint8_t* hex32) { return md5_field(m_out, hex32); }
    CReplaceFile& File() { return m_file; }

    // For the signing record: the SHA-256 of the whole input (the bytes
    // past the digested part read here, a few hundred) and of everything
    // written. After InputDigest and the last Put.
    void RecordDigests(const std::string& path)
    {
        if (!m_inSha || !m_outSha)
            return;
        std::vector<uint8_t> tail(BLOCK);
        m_inSha->wait();
        for (uint64_t end = m_src.Size(); m_in_pos < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(end - m_in_pos, tail.size()));
            if (!m_src.Read(m_in_pos, tail.data(), n))
                return;
            m_inSha->add(tail.data(), n);
            m_inSha->wait();
            m_in_pos += n;
        }
        std::string in, out;
        if (m_inSha->final_hex(in) && m_outSha->final_hex(out)) {
            record_read_digest(path, in, m_src.Size());
            record_written(path, out, m_written);
        }
    }

private:
    // Reads [pos, pos + n) of the input into the buffer the input digest is
    // not reading and hands the part it has not seen to it.
    const uint8_t* Read(uint64_t pos, size_t n)
    {
        std::vector<uint8_t>& buf = m_buf[m_next];
        // The output's digest may still be reading this buffer.
        if (m_outSha && m_outHeld >= buf.data() && m_outHeld < buf.data() + buf.size())
            m_outSha->wait();
        if (!m_src.Read(pos, buf.data(), n))
            return nullptr;
        if (pos <= m_in_pos && m_in_pos < pos + n) {
            m_in.add(buf.data() + (m_in_pos - pos), static_cast<size_t>(pos + n - m_in_pos));
            if (m_inSha)
                m_inSha->add(buf.data() + (m_in_pos - pos), static_cast<size_t>(pos + n - m_in_pos));
            m_in_pos = pos + n;
            m_next ^= 1;
        }
        return buf.data();
    }

    const packers::CSource& m_src;
    uint64_t m_base;
    std::vector<uint8_t> m_buf[2];
    size_t m_next = 0;
    CReplaceFile m_file;
    CMd5 m_out;
    CMd5Pipe m_in;
    std::optional<CDigestPipe> m_inSha, m_outSha;
    const uint8_t* m_outHeld = nullptr;  // the data last handed to m_outSha
    uint64_t m_in_pos = 0;
    uint64_t m_written = 0;
    bool m_dry;
};

// Whether an inject run's si_update_hash.bin signs field, the input's own
// digest field: the signature an extract run exported for the image it
// wrote. Once the inner signatures are injected the image repacks to other
// bytes, so that signature is stale and the run only has to find the new
// digest. Checked without a message; the run checks the file again, with
// its messages, against the digest it packs.
bool inject_signs_input_digest(const std::string& state, const uint8_t* field)
{
    std::string dir;
    std::vector<uint8_t> sig;
    return sign_mode_of(state) == SIGN_MODE_INJECT && get_sign_data_dir(dir, true) &&
           read_file_upto(dir + UPDATE_HASH_FILE, sig, 513) && check_update_sig(field, sig.data(), sig.size(), true);
}

// sign_firmware with this tool set's packers, in this process.
int sign_firmware_in_place(const std::string& path, const std::string& work, const uint8_t* head)
{
    InPlaceImage img;
    int ret = img.Open(path);
    if (ret != 0)
        return ret == -1 ? -5 : -8;

    std::printf("sign loader...\n");
    std::string boot = work + "/boot.bin";
    std::vector<uint8_t> loader;
    ret = write_new_file(boot, img.loader.data(), img.loader.size()) ? 0 : -1;
    if (ret != 0)
        std::printf("failed to create %s,err=%d\n", boot.c_str(), errno);
    if (ret == 0)
        ret = sign_loader_for_chip(boot);
    if (ret == 0 && !read_whole_file(boot, loader)) {
        std::printf("failed to read loader,err=%d\n", errno);
        ret = -1;
    }
    if (ret != 0) {
        std::printf("sign loader...failed\n");
        return -9;
    }
    std::printf("sign loader...ok\n");

    std::set<std::string> signedImages;
    auto signOne = [&img](const std::string& shown, const std::string& rel) {
        std::vector<uint8_t> data;
        int r = tree_image(img.tree, rel, shown, data);
        if (r != 0)
            return r;
        const std::vector<uint8_t> before = data;
        r = sign_image_data(data, shown);
        if (r != 0)
            return r;
        std::printf("signing %s ok\n", base_name(shown).c_str());
        if (data != before)
            img.tree.Replace(rel, std::move(data));
        return 0;
    };
    if (!for_each_image(tree_images(img.tree, work), "sign", signOne, &signedImages))
        return -10;

    // The package as parcelkit -pack would build it from the unpacked
    // folder, checked against the image's package before anything is written.
    packers::CPackageTree::STRUCT_PLAN plan;
    std::string err;
    if (!img.tree.Plan(plan, err)) {
        std::printf("parcelkit: %s\npack parcelkit firmware failed\nfailed to pack parcelkit firmware\n", err.c_str());
        return -11;
    }
    const std::vector<PackageItem>& now = plan.items;
    auto same = [&](size_t i) {
        const packers::CPackageTree::STRUCT_FILE& f = *plan.files[i];
        if (plan.wrapped[i].empty() && f.bInPackage && f.ullOffset == img.items[i].ullOffset)
            return true;
        const std::vector<uint8_t>& wrapped = plan.wrapped[i];
        std::vector<uint8_t> x(BLOCK), y(BLOCK);
        for (uint64_t off = 0; off < img.items[i].ullSize;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(img.items[i].ullSize - off, BLOCK));
            bool got = wrapped.empty() ? img.tree.Read(f, off, x.data(), n)
                                       : in_bounds(wrapped.size(), off, n) &&
                                             (std::copy_n(wrapped.data() + off, n, x.data()), true);
            if (!got || !img.package->Read(img.items[i].ullOffset + off, y.data(), n) ||
                std::memcmp(x.data(), y.data(), n) != 0)
                return false;
            off += n;
        }
        return true;
    };
    if (!same_items(img.items, now, signedImages, img.layout.ullFwSize, same)) {
        std::printf("failed to pack parcelkit firmware\n");
        return -11;
    }
    std::printf("pack parcelkit firmware ok,ret=0\n");

    // As fwstitch: the loader must be a loader container; the release time
    // is the input's.
    std::unique_ptr<CZTBoot> signedLoader;
    uint32_t chip = 0;
    if (loader_from_bytes(loader.data(), loader.size(), signedLoader) != 0 || loader.size() > UINT32_MAX - ZTFW_HEADER_SIZE ||
        !packers::parse_chip_tag(chip_tag_of(get_le32(head + offsetof(STRUCT_ZTFW_HEAD, emSupportChip))), chip)) {
        std::printf("pack update firmware failed\nfailed to pack update firmware\n");
        return -12;
    }
    STRUCT_ZTFW_HEAD h = packers::fw_make_header(signedLoader->GetVersion(), chip,
                                                 head + offsetof(STRUCT_ZTFW_HEAD, stReleaseTime),
                                                 static_cast<uint32_t>(loader.size()), plan.length);
    // One pass writes the new image (or, dry, only takes its digest) and
    // checks the input's digest field on the same reads.
    uint8_t digest[32];
    const uint64_t inputEnd = img.layout.ullFwOffset + img.layout.ullFwSize;
    auto pack = [&](CImageWriter& out) {
        uint8_t inputDigest[32], field[32];
        std::optional<CProgressLine> progress(std::in_place, "pack update firmware",
                                              sizeof h + loader.size() + plan.length + sizeof digest);
        if (!out.Open(path) || !out.Put(reinterpret_cast<const uint8_t*>(&h), sizeof h, err) ||
            !out.Put(loader.data(), loader.size(), err) || !img.tree.Write(plan, out, err) ||
            !out.OutputDigest(digest) || !out.Put(digest, sizeof digest, err)) {
            progress.reset();
            std::printf("fwstitch: %s: %s\npack update firmware failed\nfailed to pack update firmware\n",
                        path.c_str(), err.empty() ? std::strerror(errno) : err.c_str());
            return -12;
        }
        const bool inputRead = out.InputDigest(inputEnd, inputDigest);
        progress.reset();
        if (!inputRead || !img.src->Read(inputEnd, field, sizeof field) ||
            !packers::fw_digest_matches(field, std::string(reinterpret_cast<char*>(inputDigest), 32))) {
            std::printf("fwstitch: %s: digest mismatch\nunpack update firmware failed\n"
                        "failed to unpack update firmware\n",
                        path.c_str());
            return -5;
        }
        return 0;
    };
    std::string state;
    uint8_t inputField[32];
    const bool dry = get_sign_state(state) && img.src->Read(inputEnd, inputField, sizeof inputField) &&
                     inject_signs_input_digest(state, inputField);
    std::optional<CImageWriter> out(std::in_place, *img.src, img.layout.ullFwOffset, dry);
    if ((ret = pack(*out)) != 0)
        return ret;
    std::printf("pack update firmware ok,ret=0\n");

    std::printf("signing update hash...\n");
    std::vector<uint8_t> sig;
    ret = get_sign_state(state) ? update_digest_signature(state, digest, sig) : -1;
    // The signature holds after all (the image repacked to its own bytes):
    // now the image is written.
    if (ret == 0 && out->Dry()) {
        out.emplace(*img.src, img.layout.ullFwOffset, false);
        if ((ret = pack(*out)) != 0)
            return ret;
    }
    if (ret != 0 || (!sig.empty() && !out->Put(sig.data(), sig.size(), err))) {
        if (!err.empty())
            std::printf("failed to write update firmware,err=%d\n", errno);
        std::printf("signing update hash...failed\n");
        return -13;
    }
    std::printf("signing update hash...ok\n");
    out->RecordDigests(path);
    if (!commit_replacement(out->File(), path)) {
        std::printf("failed to pack update firmware\n");
        return -12;
    }
    std::printf("signing firmware ok\n");
    return 0;
}

// verify_firmware's checks of the parts of img (opened with code ret) with
// this tool set's packers, in this process.
int verify_opened_parts(InPlaceImage& img, int ret, const std::string& work)
{
    if (ret != 0)
        return ret == -1 ? -7 : -10;
    std::printf("verify loader...\n");
    if (verify_loader_data(img.loader) != 0) {
        std::printf("verify loader...failed\n");
        return -11;
    }
    std::printf("verifying %s ok\n", base_name(work + "/boot.bin").c_str());
    std::printf("verify loader...ok\n");
    auto verifyOne = [&img](const std::string& shown, const std::string& rel) {
        std::vector<uint8_t> data;
        int r = tree_image(img.tree, rel, shown, data);
        return r != 0 ? r : verify_image_data(data, shown);
    };
    if (!for_each_image(tree_images(img.tree, work), "verify", verifyOne))
        return -10;
    if (!list_matches(img.tree.List(), img.items))
        return -12;
    std::printf("verifying firmware ok\n");
    return 0;
}

// The same after the digest and the whole-image signature checked.
int verify_firmware_in_place(const std::string& path, const std::string& work)
{
    InPlaceImage img;
    int ret = img.Open(path);
    return verify_opened_parts(img, ret, work);
}

}  // namespace

int verify_firmware_parts(const packers::CSource& image, const std::string& shown, const std::string& work)
{
    InPlaceImage img;
    int ret = img.Open(&image, shown);
    return verify_opened_parts(img, ret, work);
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
    // The image is resolved once: the signed one replaces only this file.
    if (!hold_input_file(path, true)) {
        std::printf("failed to open update firmware,err=%d\n", errno);
        return -2;
    }
    STRUCT_ZTFW_HEAD fw_head{};
    read_record(head, sizeof head, 0, &fw_head);
    // The packers, and ldrjoin run by the loader signers, stamp the input's
    // release time, so equal inputs repack to equal bytes.
    keep_release_time(fw_head.stReleaseTime);
    if (packers_are_own())
        return sign_firmware_in_place(path, work, head);
    std::string tag = chip_tag_of(fw_head.emSupportChip);
    // The packers read the image here: the record's digest of it takes a
    // pass of its own on this route.
    record_held_input(path);

    ret = unpack_image(path, work);
    if (ret != 0)
        return ret;

    std::printf("sign loader...\n");
    std::string boot = work + "/boot.bin";
    ret = sign_loader_for_chip(boot);
    if (ret != 0) {
        std::printf("sign loader...failed\n");
        return -9;
    }
    std::printf("sign loader...ok\n");

    std::set<std::string> signedImages;
    if (!for_each_image(unpacked_images(work), "sign",
                        [](const std::string& file, const std::string&) { return sign_image(file); }, &signedImages))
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
    if (!pread_full(fd.get(), field, 32, end) || !content_digest(fd.get(), end, expect, path) ||
        std::memcmp(field, expect, 32) != 0) {
        std::printf("the digest field does not match the content of update firmware\n");
        std::printf("verifying update hash...failed\n");
        return -6;
    }
    fd.reset();
    if (verify_firmware_hash(path, static_cast<uint32_t>(trailer - 32)) != 0)
        return -6;
    if (packers_are_own())
        return verify_firmware_in_place(path, work);
    ret = unpack_image(path, work);
    if (ret != 0)
        return ret - 2;
    std::printf("verify loader...\n");
    if (verify_loader(work + "/boot.bin") != 0) {
        std::printf("verify loader...failed\n");
        return -11;
    }
    std::printf("verify loader...ok\n");
    if (!for_each_image(unpacked_images(work), "verify",
                        [](const std::string& file, const std::string&) { return verify_image(file); }))
        return -10;
    if (!check_unpacked_list(path, head, work + "/parcelkit"))
        return -12;
    std::printf("verifying firmware ok\n");
    return 0;
}
