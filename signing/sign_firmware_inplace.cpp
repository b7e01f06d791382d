// sf and vf with this tool set's own packers (packers_are_own), in this
// process: the update image is read in place, its loader and signable
// partition images are taken into memory and signed, and the new image is
// written in one stream beside the input (header, loader, package with the
// signed items, the digest computed on the way, the signature) and renamed
// over it. vf checks each signed part from memory, writing nothing.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/formats/ZTFirmware.h"
#include "common/formats/boot_images.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/worker.h"
#include "common/say.h"
#include "packing/fwstitch_core.h"
#include "packing/package_tree.h"
#include "signing/operations.h"
#include "signing/record.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/sign_firmware.h"
#include "signing/sign_firmware_core.h"
#include "signing/sign_image.h"
#include "signing/sign_loader.h"
#include "signing/strutil.h"

using namespace update_image;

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
            say("fwstitch: %s\nunpack update firmware failed\nfailed to unpack update firmware\n", err.c_str());
            return -1;
        }
        say("unpack update firmware ok,ret=0\n");
        package = std::make_unique<packers::CRangeSource>(*src, layout.ullFwOffset, layout.ullFwSize);
        std::vector<std::string> notes;
        bool ok = tree.Load(*package, notes, err);
        for (const std::string& note : notes)
            say("parcelkit: %s\n", note.c_str());
        if (!ok) {
            say("parcelkit: firmware.img: %s\nunpack parcelkit firmware failed\n"
                        "failed to unpack parcelkit firmware\n",
                        err.c_str());
            return -2;
        }
        say("unpack parcelkit firmware ok,ret=0\n");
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
    uint8_t head[BOOT_IMAGE_KIND_BYTES];
    if (!f || f->Size() < sizeof head || !tree.Read(*f, 0, head, sizeof head)) {
        say("failed to read%s ,err=%d\n", shown.c_str(), EIO);
        return -2;
    }
    if (!image_is_signable(head)) {
        announce_image_kind(head);
        return -3;
    }
    img.resize(static_cast<size_t>(f->Size()));
    if (!tree.Read(*f, 0, img.data(), img.size())) {
        say("failed to read%s ,err=%d\n", shown.c_str(), EIO);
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
    // Bytes of the caller's (written before Put returns, after everything
    // copied before them).
    bool Put(const uint8_t* data, size_t n, std::string& err) override
    {
        if (!Digest(data, n) || !WritesDone(err))
            return false;
        if (m_dry || Write(data, n))
            return true;
        return WritesDone(err);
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
                if (!PutOwn(data + skip, chunk - skip, err))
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
    // The output's digests of n bytes at data (they go on being written).
    bool Digest(const uint8_t* data, size_t n)
    {
        m_out.update(data, n);
        if (m_outSha) {
            m_outSha->add(data, n);
            m_outHeld = data;
        }
        progress_add(n);
        return true;
    }
    // n bytes at data, at the end of what was written so far; on the
    // writer's thread or at once.
    bool Write(const uint8_t* data, size_t n)
    {
        if (m_writeErrno != 0)
            return false;
        if (write_full(m_file.fd(), data, n)) {
            m_written += n;
            m_file.written_to(m_written);
            return true;
        }
        m_writeErrno = errno ? errno : EIO;
        return false;
    }
    // Waits for the writes handed to the writer's thread; false (with err)
    // when one of them failed.
    bool WritesDone(std::string& err)
    {
        m_writer.wait();
        m_writeHeld = nullptr;
        if (m_writeErrno == 0)
            return true;
        errno = m_writeErrno;
        err = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    // Bytes of one of the read buffers: digested here, written on the
    // writer's thread while the next range is read and digested (Read waits
    // before it reads into the buffer again).
    bool PutOwn(const uint8_t* data, size_t n, std::string& err)
    {
        if (!Digest(data, n))
            return false;
        if (m_dry)
            return true;
        if (m_writeErrno != 0)
            return WritesDone(err);
        m_writer.post([this, data, n] { Write(data, n); });
        m_writeHeld = data;
        return true;
    }

    // Reads [pos, pos + n) of the input into the buffer the input digest is
    // not reading and hands the part it has not seen to it.
    const uint8_t* Read(uint64_t pos, size_t n)
    {
        std::vector<uint8_t>& buf = m_buf[m_next];
        // The output's digest or the writer may still be reading this buffer.
        if (m_outSha && m_outHeld >= buf.data() && m_outHeld < buf.data() + buf.size())
            m_outSha->wait();
        if (m_writeHeld >= buf.data() && m_writeHeld < buf.data() + buf.size()) {
            m_writer.wait();
            m_writeHeld = nullptr;
        }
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
    CWorker m_writer;
    const uint8_t* m_writeHeld = nullptr;  // the data last handed to m_writer
    std::atomic<int> m_writeErrno{0};      // of the first write that failed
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

// verify_firmware's checks of the parts of img (opened with code ret) with
// this tool set's packers, in this process.
int verify_opened_parts(InPlaceImage& img, int ret, const std::string& work)
{
    if (ret != 0)
        return ret == -1 ? -7 : -10;
    say("verify loader...\n");
    if (verify_loader_data(img.loader) != 0) {
        say("verify loader...failed\n");
        return -11;
    }
    say("verifying %s ok\n", base_name(work + "/boot.bin").c_str());
    say("verify loader...ok\n");
    auto verifyOne = [&img](const std::string& shown, const std::string& rel) {
        std::vector<uint8_t> data;
        int r = tree_image(img.tree, rel, shown, data);
        return r != 0 ? r : verify_image_data(data, shown);
    };
    if (!for_each_image(tree_images(img.tree, work), "verify", verifyOne))
        return -10;
    if (!list_matches(img.tree.List(), img.items))
        return -12;
    say("verifying firmware ok\n");
    return 0;
}

// The loader is signed as the loader signers take it: through boot.bin in
// the work folder. 0, or -9 after the failure lines.
int sign_loader_in_place(const InPlaceImage& img, const std::string& work, std::vector<uint8_t>& loader)
{
    say("sign loader...\n");
    std::string boot = work + "/boot.bin";
    int ret = write_new_file(boot, img.loader.data(), img.loader.size()) ? 0 : -1;
    if (ret != 0)
        say("failed to create %s,err=%d\n", boot.c_str(), errno);
    if (ret == 0)
        ret = sign_loader_for_chip(boot);
    if (ret == 0 && !read_whole_file(boot, loader)) {
        say("failed to read loader,err=%d\n", errno);
        ret = -1;
    }
    if (ret != 0) {
        say("sign loader...failed\n");
        return -9;
    }
    say("sign loader...ok\n");
    return 0;
}

// sign_image over one partition image of the package, in memory; the signed
// image takes the place of the package's.
int sign_tree_image(InPlaceImage& img, const std::string& shown, const std::string& rel)
{
    std::vector<uint8_t> data;
    int r = tree_image(img.tree, rel, shown, data);
    if (r != 0)
        return r;
    const std::vector<uint8_t> before = data;
    r = sign_image_data(data, shown);
    if (r != 0)
        return r;
    say("signing %s ok\n", base_name(shown).c_str());
    if (data != before)
        img.tree.Replace(rel, std::move(data));
    return 0;
}

// Whether item i of the plan begins with the bytes of item i of the image's
// package (over that item's size).
bool planned_item_same(const InPlaceImage& img, const packers::CPackageTree::STRUCT_PLAN& plan, size_t i)
{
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
}

// The package as parcelkit -pack would build it from the unpacked folder,
// checked against the image's package before anything is written. 0, or
// -11 after the failure lines.
int plan_package(const InPlaceImage& img, const std::set<std::string>& signedImages,
                 packers::CPackageTree::STRUCT_PLAN& plan, std::string& err)
{
    if (!img.tree.Plan(plan, err)) {
        say("parcelkit: %s\npack parcelkit firmware failed\nfailed to pack parcelkit firmware\n", err.c_str());
        return -11;
    }
    const std::vector<PackageItem>& now = plan.items;
    auto same = [&](size_t i) { return planned_item_same(img, plan, i); };
    if (!same_items(img.items, now, signedImages, img.layout.ullFwSize, same)) {
        say("failed to pack parcelkit firmware\n");
        return -11;
    }
    say("pack parcelkit firmware ok,ret=0\n");
    return 0;
}

// What a pass writes: the header, the signed loader and the planned package,
// then the digest field.
struct STRUCT_NEW_IMAGE {
    STRUCT_ZTFW_HEAD head{};
    std::vector<uint8_t> loader;
    packers::CPackageTree::STRUCT_PLAN plan;
};

// The header as fwstitch makes it: the loader must be a loader container;
// the release time is the input's. 0, or -12 after the failure lines.
int make_update_header(const STRUCT_ZTFW_HEAD& head, STRUCT_NEW_IMAGE& next)
{
    const std::vector<uint8_t>& loader = next.loader;
    std::unique_ptr<CZTBoot> signedLoader;
    uint32_t chip = 0;
    if (loader_from_bytes(loader.data(), loader.size(), signedLoader) != 0 || loader.size() > UINT32_MAX - ZTFW_HEADER_SIZE ||
        !packers::parse_chip_tag(chip_tag_of(head.emSupportChip), chip)) {
        say("pack update firmware failed\nfailed to pack update firmware\n");
        return -12;
    }
    next.head = packers::fw_make_header(signedLoader->GetVersion(), chip, head.stReleaseTime,
                                        static_cast<uint32_t>(loader.size()), next.plan.length);
    return 0;
}

// One pass writes the new image through out (or, dry, only takes its
// digest) with its digest field, left in digest, and checks the input's
// digest field on the same reads. 0; -12 the image cannot be written; -5 the
// input's digest field does not match its content.
int write_pass(const InPlaceImage& img, const STRUCT_NEW_IMAGE& next, const std::string& path, CImageWriter& out,
               uint8_t (&digest)[ZTFW_MD5_SIZE], std::string& err)
{
    const STRUCT_ZTFW_HEAD& h = next.head;
    const std::vector<uint8_t>& loader = next.loader;
    const uint64_t inputEnd = img.layout.ullFwOffset + img.layout.ullFwSize;
    uint8_t inputDigest[ZTFW_MD5_SIZE], field[ZTFW_MD5_SIZE];
    std::optional<CProgressLine> progress(std::in_place, "pack update firmware",
                                          sizeof h + loader.size() + next.plan.length + sizeof digest);
    if (!out.Open(path) || !out.Put(reinterpret_cast<const uint8_t*>(&h), sizeof h, err) ||
        !out.Put(loader.data(), loader.size(), err) || !img.tree.Write(next.plan, out, err) ||
        !out.OutputDigest(digest) || !out.Put(digest, sizeof digest, err)) {
        progress.reset();
        say("fwstitch: %s: %s\npack update firmware failed\nfailed to pack update firmware\n",
                    path.c_str(), err.empty() ? std::strerror(errno) : err.c_str());
        return -12;
    }
    const bool inputRead = out.InputDigest(inputEnd, inputDigest);
    progress.reset();
    if (!inputRead || !img.src->Read(inputEnd, field, sizeof field) ||
        !packers::fw_digest_matches(field, std::string(reinterpret_cast<char*>(inputDigest), sizeof inputDigest))) {
        say("fwstitch: %s: digest mismatch\nunpack update firmware failed\n"
                    "failed to unpack update firmware\n",
                    path.c_str());
        return -5;
    }
    return 0;
}

// Whether the first pass is dry: for an inject run whose signature signs the
// input's own digest field (inject_signs_input_digest).
bool first_pass_dry(const InPlaceImage& img)
{
    const uint64_t inputEnd = img.layout.ullFwOffset + img.layout.ullFwSize;
    std::string state;
    uint8_t inputField[ZTFW_MD5_SIZE];
    return get_sign_state(state) && img.src->Read(inputEnd, inputField, sizeof inputField) &&
           inject_signs_input_digest(state, inputField);
}

// Signs the digest field of what out wrote and appends the signature, then
// puts the image in place of the input. When the pass was dry and the
// signature holds after all (the image repacked to its own bytes), the image
// is written now. 0; -13 the digest not signed or the signature not
// written; -12 the image not put in place; write_pass's codes.
int sign_and_commit(const InPlaceImage& img, const STRUCT_NEW_IMAGE& next, const std::string& path,
                    std::optional<CImageWriter>& out, uint8_t (&digest)[ZTFW_MD5_SIZE], std::string& err)
{
    say("signing update hash...\n");
    std::string state;
    std::vector<uint8_t> sig;
    int ret = get_sign_state(state) ? update_digest_signature(state, digest, sig) : -1;
    if (ret == 0 && out->Dry()) {
        out.emplace(*img.src, img.layout.ullFwOffset, false);
        if ((ret = write_pass(img, next, path, *out, digest, err)) != 0)
            return ret;
    }
    if (ret != 0 || (!sig.empty() && !out->Put(sig.data(), sig.size(), err))) {
        if (!err.empty())
            say("failed to write update firmware,err=%d\n", errno);
        say("signing update hash...failed\n");
        return -13;
    }
    say("signing update hash...ok\n");
    out->RecordDigests(path);
    if (!commit_replacement(out->File(), path)) {
        say("failed to pack update firmware\n");
        return -12;
    }
    say("signing firmware ok\n");
    return 0;
}

}  // namespace

namespace update_image {

int sign_firmware_in_place(const std::string& path, const std::string& work, const STRUCT_ZTFW_HEAD& head)
{
    InPlaceImage img;
    int ret = img.Open(path);
    if (ret != 0)
        return ret == -1 ? -5 : -8;
    STRUCT_NEW_IMAGE next;
    if ((ret = sign_loader_in_place(img, work, next.loader)) != 0)
        return ret;
    std::set<std::string> signedImages;
    auto signOne = [&img](const std::string& shown, const std::string& rel) {
        return sign_tree_image(img, shown, rel);
    };
    if (!for_each_image(tree_images(img.tree, work), "sign", signOne, &signedImages))
        return -10;
    std::string err;
    if ((ret = plan_package(img, signedImages, next.plan, err)) != 0 || (ret = make_update_header(head, next)) != 0)
        return ret;
    uint8_t digest[ZTFW_MD5_SIZE];
    std::optional<CImageWriter> out(std::in_place, *img.src, img.layout.ullFwOffset, first_pass_dry(img));
    if ((ret = write_pass(img, next, path, *out, digest, err)) != 0)
        return ret;
    say("pack update firmware ok,ret=0\n");
    return sign_and_commit(img, next, path, out, digest, err);
}

int verify_firmware_in_place(const std::string& path, const std::string& work)
{
    InPlaceImage img;
    int ret = img.Open(path);
    return verify_opened_parts(img, ret, work);
}

}  // namespace update_image

int verify_firmware_parts(const packers::CSource& image, const std::string& shown, const std::string& work)
{
    InPlaceImage img;
    int ret = img.Open(&image, shown);
    return verify_opened_parts(img, ret, work);
}
