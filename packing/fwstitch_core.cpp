/*
 * Builds an update image from a loader and a firmware package, and splits such an image back into
 * the two. The image is a header, the loader, the package and then the MD5 of all three as hex
 * text. Packing checks its inputs, then hashes the parts in file order while writing them.
 * Unpacking takes the layout from the header, copies the loader, and extracts the package during
 * the pass that computes the digest. In both directions the outputs are committed only at the end,
 * so an early return drops them.
 */
#include "packing/fwstitch_core.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/md5.h"
#include "common/progress.h"
#include "common/say.h"

namespace packers {

namespace {

const char kUsage[] =
    "usage: fwstitch CHIPTAG LOADER PACKAGE IMAGE\n"
    "       fwstitch -unpack IMAGE DIR\n"
    "\n"
    "CHIPTAG LOADER PACKAGE IMAGE  writes the update image IMAGE from a loader\n"
    "                              container and a firmware package; CHIPTAG is\n"
    "                              -ZT32 or -ZT and four characters.\n"
    "-unpack IMAGE DIR             checks IMAGE and writes DIR/boot.bin and\n"
    "                              DIR/firmware.img.\n";

// The common MD5 as the sink the copy hands its blocks to.
class CMd5Sink : public CDigestSink {
public:
    void Update(const uint8_t* data, size_t n) override { m_md5.update(data, n); }
    bool Final(std::string& hex) { return m_md5.final_hex(hex); }

private:
    CMd5 m_md5;
};

int usage(int status) { return pack_usage(kUsage, status); }
int fail(const std::string& err) { return pack_fail("fwstitch", err); }

int run_pack(const std::string& chip_tag, const std::string& loader, const std::string& package,
             const std::string& image)
{
    std::string err;
    uint32_t chip = 0;
    if (!parse_chip_tag(chip_tag, chip))
        return fail("unknown chip tag \"" + chip_tag + "\"");

    std::vector<uint8_t> boot_bytes;
    // Leaves room for the header in 32 bits: the package offset is header size plus loader size
    // and is stored in a 32-bit field.
    if (!read_whole_file(loader, boot_bytes, err, UINT32_MAX - ZTFW_HEADER_SIZE))
        return fail(err);
    if (boot_bytes.size() < 4)
        return fail(loader + ": not a loader container (file too short)");
    // CZTBoot takes ownership of the buffer it is given, while boot_bytes is still needed for the
    // hash and the output.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[boot_bytes.size()]);
    std::memcpy(copy.get(), boot_bytes.data(), boot_bytes.size());
    CZTBoot boot(std::move(copy), static_cast<uint32_t>(boot_bytes.size()));
    int rc = boot.ObjectInit();
    if (rc != ZTBOOT_OK)
        return fail(loader + ": " + ztboot_error_text(rc));

    auto pkg = CFileSource::Open(package, err);
    if (!pkg)
        return fail(err);
    char tag[sizeof PACKAGE_TAG];
    // A package shorter than the tag fails the read and gets the same message as a wrong tag.
    if (!pkg->Read(0, tag, sizeof tag) || std::memcmp(tag, PACKAGE_TAG, sizeof tag) != 0)
        return fail(package + ": not a firmware package (wrong tag)");

    STRUCT_ZTFW_HEAD head = fw_make_header(boot.GetVersion(), chip, release_time_now(),
                                             static_cast<uint32_t>(boot_bytes.size()), pkg->Size());
    uint8_t head_bytes[ZTFW_HEADER_SIZE];
    std::memcpy(head_bytes, &head, sizeof head);

    // The total has to equal the bytes passed to CAtomicFile::Write, since that is where progress
    // is counted.
    CProgressLine progress("fwstitch pack", sizeof head_bytes + boot_bytes.size() + pkg->Size() +
                                                ZTFW_MD5_SIZE);
    CMd5Sink md5;
    CAtomicFile out;
    if (!out.Open(image, err))
        return fail(err);
    // copy_range hashes only the package, so the header and loader are added by hand, and before
    // it: unpacking hashes the image from offset 0, and another order would give another digest.
    md5.Update(head_bytes, sizeof head_bytes);
    md5.Update(boot_bytes.data(), boot_bytes.size());
    if (!out.Write(head_bytes, sizeof head_bytes, err) ||
        !out.Write(boot_bytes.data(), boot_bytes.size(), err) ||
        !copy_range(*pkg, package, 0, pkg->Size(), out, err, &md5))
        return fail(err);
    std::string hex;
    if (!md5.Final(hex))
        return fail(image + ": MD5 failed");
    // The digest text is written without being hashed, as it lies after the range it covers.
    if (!out.Write(hex.data(), hex.size(), err) || !out.Commit(err))
        return fail(err);
    progress.clear();
    say("fwstitch: wrote %s\n", image.c_str());
    return 0;
}

// Writes the package part of the image to its file while the digest pass
// reads the image.
class CPackageSink : public CRangeSink {
public:
    CPackageSink(CAtomicFile& out, uint64_t begin, uint64_t end)
        : m_out(out), m_ullBegin(begin), m_ullEnd(end)
    {
    }
    // Writes the part of the block that overlaps [begin, end). With begin 1000 and end 5000, a
    // block of 4096 bytes at 0 gives lo 1000 and hi 4096, so 3096 bytes are written from data +
    // 1000. A block outside the range is a success, so that the pass goes on. Blocks must come in
    // rising order without gaps, because the output is written sequentially.
    bool Take(uint64_t off, const uint8_t* data, size_t n, std::string& err) override
    {
        uint64_t lo = off > m_ullBegin ? off : m_ullBegin;
        uint64_t hi = off + n < m_ullEnd ? off + n : m_ullEnd;
        if (lo >= hi)
            return true;
        return m_out.Write(data + (lo - off), static_cast<size_t>(hi - lo), err);
    }

private:
    // Held by reference: the file must outlive the sink, and committing it is left to the caller.
    CAtomicFile& m_out;
    uint64_t m_ullBegin, m_ullEnd;
};

int run_unpack(const std::string& image, const std::string& dir)
{
    std::string err;
    auto src = CFileSource::Open(image, err);
    if (!src)
        return fail(err);
    STRUCT_FW_LAYOUT lay;
    // Done before the folder is opened, so an image with a bad header creates nothing.
    if (!fw_read_layout(*src, lay, err))
        return fail(image + ": " + err);
    CUnpackDir out_dir;
    if (!out_dir.Open(dir, err))
        return fail(err);

    CProgressLine progress("fwstitch unpack", lay.ullBootSize + lay.ullFwSize);
    // Both stay uncommitted until the digest has matched; on any earlier return their destructors
    // remove what was written.
    CAtomicFile boot, fw;
    if (!out_dir.OpenFile("boot.bin", boot, err) ||
        !copy_range(*src, image, lay.ullBootOffset, lay.ullBootSize, boot, err) ||
        !out_dir.OpenFile("firmware.img", fw, err))
        return fail(err);
    // End of the package, which is both the length of the hashed range and the offset of the
    // digest field.
    const uint64_t end = lay.ullFwOffset + lay.ullFwSize;
    CPackageSink sink(fw, lay.ullFwOffset, end);
    std::string hex;
    // Hashes from offset 0, header and loader included, and fills firmware.img through the sink,
    // so the package is read once.
    if (!fw_md5_hex(*src, end, hex, err, &sink))
        return fail(image + ": " + err);
    uint8_t field[ZTFW_MD5_SIZE];
    if (!src->Read(end, field, sizeof field))
        return fail(image + ": read failed");
    if (!fw_digest_matches(field, hex))
        return fail(image + ": digest mismatch");
    // The digest check has to stay ahead of this line, or files from a damaged image would take
    // their final names.
    if (!boot.Commit(err) || !fw.Commit(err) || !out_dir.Finish(err))
        return fail(err);
    progress.clear();
    say("fwstitch: unpacked %s into %s\n", image.c_str(), dir.c_str());
    return 0;
}

}  // namespace

STRUCT_ZTFW_HEAD fw_make_header(uint32_t version, uint32_t chip, const STRUCT_RELEASE_TIME& release_time,
                                uint32_t boot_size, uint64_t package_size)
{
    STRUCT_ZTFW_HEAD h{};
    h.uiTag = ZTFW_TAG;
    h.usSize = ZTFW_HEADER_SIZE;
    h.dwVersion = version;
    h.dwMergeVersion = 0;
    h.stReleaseTime = release_time;
    h.emSupportChip = chip;
    h.dwBootOffset = ZTFW_HEADER_SIZE;
    h.dwBootSize = boot_size;
    // The sum is cut to 32 bits, so boot_size may be at most UINT32_MAX - ZTFW_HEADER_SIZE;
    // run_pack sets that limit when it reads the loader.
    h.dwFWOffset = static_cast<uint32_t>(ZTFW_HEADER_SIZE + boot_size);
    // The package size is 64 bits wide, so it is stored and read back through the helper pair, not
    // through a single field here.
    ztfw_set_firmware_size(h, package_size);
    return h;
}

// Returns the verdict of ztfw_read_head, with err naming the problem. The layout is filled even
// for a false result if the header itself was readable, as with a loader outside the file; for a
// short file or wrong tag it is left as it was.
bool fw_read_layout(const CSource& src, STRUCT_FW_LAYOUT& layout, std::string& err)
{
    STRUCT_ZTFW_HEAD h{};
    bool headerRead = true;  // the layout is filled once the header is read
    const bool read = ztfw_read_head(
        src.Size(), [&](uint64_t off, void* buf, size_t n) { return src.Read(off, buf, n); }, h,
        [&](ENUM_ZTFW_PROBLEM what) {
            // Each report overwrites err, so the last one is what the caller sees. Only the first
            // three mean that the header fields cannot be used.
            switch (what) {
            case ZTFW_SHORT: err = "file too short"; headerRead = false; break;
            case ZTFW_WRONG_TAG: err = "not an update image (wrong tag)"; headerRead = false; break;
            case ZTFW_HEADER_CUT: err = "truncated header"; headerRead = false; break;
            case ZTFW_BOOT_OUTSIDE: err = "loader outside the file"; break;
            case ZTFW_PACKAGE_OUTSIDE: err = "package outside the file"; break;
            case ZTFW_NO_DIGEST: err = "truncated image (no digest field after the package)"; break;
            }
            return true;
        });
    if (headerRead) {
        layout.ullBootOffset = h.dwBootOffset;
        layout.ullBootSize = h.dwBootSize;
        layout.ullFwOffset = h.dwFWOffset;
        layout.ullFwSize = ztfw_firmware_size(h);
    }
    return read;
}

bool fw_md5_hex(const CSource& src, uint64_t n, std::string& hex, std::string& err,
                CRangeSink* sink)
{
    if (n > src.Size()) {
        err = "read failed";
        return false;
    }
    uint8_t md[MD5_DIGEST_BYTES];
    // err also serves as the failure flag in the callbacks below, so old text in it would make the
    // first read look failed.
    err.clear();
    const bool ok = md5_range(
        n,
        [&](uint64_t off, uint8_t* buf, size_t len) {
            if (!src.Read(off, buf, len))
                err = "read failed";
            return err.empty();
        },
        md, [&](uint64_t off, const uint8_t* buf, size_t len) { return !sink || sink->Take(off, buf, len, err); });
    if (!ok) {
        // An empty err means that neither the read nor the sink reported anything, so the hashing
        // itself failed.
        if (err.empty())
            err = "MD5 failed";
        return false;
    }
    // Two hex digits per digest byte; the string needs its full length before the digits are
    // written into it.
    hex.resize(2 * MD5_DIGEST_BYTES);
    to_hex_lower(md, sizeof md, hex.data());
    return true;
}

// Accepts the stored digits in either case: the field is lowered before comparing, and hex must
// already be lower case, as fw_md5_hex makes it.
bool fw_digest_matches(const uint8_t* field, const std::string& hex)
{
    if (hex.size() != ZTFW_MD5_SIZE)
        return false;
    for (size_t i = 0; i < ZTFW_MD5_SIZE; ++i)
        if (std::tolower(field[i]) != hex[i])
            return false;
    return true;
}

int fwstitch_main(int argc, char** argv)
{
    const int answered = pack_help_or_version(argc, argv, "fwstitch", kUsage);
    // A negative value means that the arguments were not a help or version request; other values
    // are the exit status.
    if (answered >= 0)
        return answered;
    if (argc >= 2) {
        std::string a = argv[1];
        if (a == "-h" || a == "--help")
            return usage(0);
        if (a == "-unpack") {
            // The count includes the program name. Empty paths get the usage text, as they do for
            // packing below.
            if (argc != 4 || !*argv[2] || !*argv[3])
                return usage(1);
            return run_unpack(argv[2], argv[3]);
        }
    }
    if (argc != 5 || !*argv[2] || !*argv[3] || !*argv[4])
        return usage(1);
    return run_pack(argv[1], argv[2], argv[3], argv[4]);
}

}  // namespace packers
