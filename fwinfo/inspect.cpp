/*
 * Recognises the format of a file, folder or byte buffer and fills a Report with its tree of
 * parts, fields and checks. inspect_file and inspect_bytes set up a Source, inspect_source wraps
 * it in a View, and describe picks the first matching row of kFormats and runs its reader. The
 * state shared on the way is the Ctx: the report, the nesting and size budgets, and a memory of
 * byte ranges already described. Checksums and digests are only queued on the Scan while the tree
 * is built; the scan runs afterwards, and only when verification is on.
 */
#include "fwinfo/inspect.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/formats/ZTBoot.h"
#include "common/formats/ZTFirmware.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/boot_images.h"
#include "common/formats/ddr_config.h"
#include "common/formats/firmware_img.h"
#include "common/formats/gpt.h"
#include "common/formats/parm.h"
#include "common/formats/secure_header.h"
#include "common/formats/sparse.h"
#include "common/formats/idblock.h"
#include "fwinfo/signature.h"

namespace {

// Containers inside containers: an update image holds a package that holds
// a loader; a deeper nesting is not looked into.
constexpr int kMaxDepth = 6;

bool starts(const uint8_t* p, size_t n, const char* magic)
{
    size_t m = std::strlen(magic);
    return n >= m && std::memcmp(p, magic, m) == 0;
}

// Reads one whole sector, so a view whose first sector cannot be read is no match.
bool idblock_at(const View& v)
{
    uint8_t sec0[SECTOR_SIZE];
    if (!v.read(0, sec0, sizeof(sec0)))
        return false;
    if (get_le32(sec0) == IDB_TAG)
        return true;
    // rc4 works in place, so the plain tag has to be tested before this call; afterwards the
    // original bytes are gone.
    rc4(sec0, sizeof(sec0));
    // A standard IDBlock's sector 0, or a new-format one's scrambled header.
    return get_le32(sec0) == IDB_TAG || get_le32(sec0) == ZTSS_MAGIC || get_le32(sec0) == ZTNS_MAGIC;
}

}  // namespace

void Ctx::check(const std::string& what, bool ok, const std::string& detail, const PartRef& part)
{
    rep.checks.push_back({what, ok, detail, part, false});
}

// Records a failure that has no passing counterpart; the final true tells it apart from the
// entries check makes.
void Ctx::problem(const std::string& what, const std::string& detail, const PartRef& part)
{
    rep.checks.push_back({what, false, detail, part, true});
}

// Runs at once on the part's bytes in memory instead of waiting for the scan, hence the size
// limit. An oversized part or a short read becomes a failed check, so the verifier only ever sees
// the complete part.
void Ctx::signature_check(const std::string& what, const View& v, bool is_signed, const PartRef& part,
                          const std::function<SigResult(const std::vector<uint8_t>&)>& verifier)
{
    if (v.size > kMaxInMemory) {
        check(what, false, "the part is too large to check (" + size_text(v.size) + ")", part);
        return;
    }
    std::vector<uint8_t> bytes = v.bytes(0, static_cast<size_t>(v.size));
    if (bytes.size() != v.size) {
        check(what, false, "a read failed", part);
        return;
    }
    SigResult r = verifier(bytes);
    // A failure on a part that carries no signature reads "not signed" instead of the verifier's
    // detail; a pass keeps that detail either way.
    check(what, r.ok, r.ok || is_signed ? r.detail : "not signed", part);
}

// Queues the range and returns before any result exists. The register starts at 0, is carried from
// chunk to chunk, and is shared by both lambdas because they outlive this call. v.base + off turns
// the offset within the view into one within the source.
void Ctx::crc32_fw(const View& v, uint64_t off, uint64_t len,
                   std::function<void(bool, uint32_t)> done)
{
    auto reg = std::make_shared<uint32_t>(0);
    scan.add(
        v.base + off, len,
        [reg](const uint8_t* p, size_t n) { *reg = crc32(p, static_cast<uint32_t>(n), reg.get()); },
        [reg, done](bool complete) { done(complete, *reg); });
}

// Works like crc32_fw but with crc32_le, which takes the running value itself, not a pointer to
// it.
void Ctx::crc32_std(const View& v, uint64_t off, uint64_t len,
                    std::function<void(bool, uint32_t)> done)
{
    auto reg = std::make_shared<uint32_t>(0);
    scan.add(
        v.base + off, len,
        [reg](const uint8_t* p, size_t n) { *reg = crc32_le(p, static_cast<uint32_t>(n), *reg); },
        [reg, done](bool complete) { done(complete, *reg); });
}

// Hands done the raw digest bytes, not hexadecimal text. The shared pointer keeps the OpenSSL
// context alive until the queued lambdas are gone, then frees it.
void Ctx::digest(const View& v, uint64_t off, uint64_t len, const char* md_name,
                 std::function<void(bool, const std::string&)> done)
{
    std::shared_ptr<EVP_MD_CTX> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* type = EVP_get_digestbyname(md_name);
    if (!md || !type || EVP_DigestInit_ex(md.get(), type, nullptr) != 1) {
        // With an unknown digest name or a failed set-up, done is called before digest returns and
        // nothing is queued, so a caller's callback must be ready to run this early.
        done(false, "");
        return;
    }
    scan.add(
        v.base + off, len, [md](const uint8_t* p, size_t n) { EVP_DigestUpdate(md.get(), p, n); },
        [md, done](bool complete) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned n = 0;
            bool ok = EVP_DigestFinal_ex(md.get(), out, &n) == 1;
            // The length is passed explicitly because a digest may contain zero bytes, which would
            // cut a C string short.
            done(complete && ok, std::string(reinterpret_cast<char*>(out), ok ? n : 0));
        });
}

// A PartRef is the list of indexes from the root down: parent {1} with index 2 gives {1, 2}, which
// is root.parts[1].parts[2]. The parent itself stays unchanged.
PartRef child_ref(const PartRef& parent, size_t index)
{
    PartRef r = parent;
    r.push_back(index);
    return r;
}

namespace {

// The first bytes of a file or part, as the detectors look at them.
struct Head {
    uint8_t b[16] = {};
    size_t n = 0;
    uint32_t tag = 0;  // the first four bytes, little-endian (0 when shorter)
    // The leading :: is needed: inside Head the plain name would find this member, not the free
    // function.
    bool starts(const char* magic) const { return ::starts(b, n, magic); }
    // The boot-image kind, by the signer's own rule.
    ENUM_IMAGE_KIND kind() const { return boot_image_kind(b, n); }
    // The same for a tag stored without a NUL (PACKAGE_TAG).
    bool starts_tag(const char (&tag)[sizeof PACKAGE_TAG]) const
    {
        // Taking the tag as a reference to an array keeps sizeof equal to its length; strlen would
        // run past a tag that has no NUL.
        return n >= sizeof tag && std::memcmp(b, tag, sizeof tag) == 0;
    }
};

// One row per format: its name in the report, whether the bytes are of it,
// and its reader. Detection walks the rows in order and takes the first that
// matches; the IDBlock has two rows, its headers' tags early and the search
// for its sector 0 last.
struct FormatRow {
    const char* name;
    // Gets the head already read, and the view for formats whose mark lies further in.
    bool (*detect)(const Head& h, const View& v);
    // top is true for the whole input and false for a part found inside a container.
    bool (*describe)(Ctx& c, const View& v, Part& part, const PartRef& ref, bool top);
};

// Order matters, as the first match wins. The rows that need only the head come first; the last
// two read from the view again, and the final one also has to run rc4 over a sector.
const FormatRow kFormats[] = {
    {"loader", [](const Head& h, const View&) { return h.tag == ZTBOOT_TAG_BOOT || h.tag == ZTBOOT_TAG_LDR; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_loader(c, v, p, r); }},
    {"update-image", [](const Head& h, const View&) { return h.tag == ZTFW_TAG; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_update(c, v, p, r); }},
    {"package", [](const Head& h, const View&) { return h.starts_tag(PACKAGE_TAG); },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_package(c, v, p, r); }},
    {"firmware-img", [](const Head& h, const View&) { return h.tag == FW_TAG; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool top) {
         // Only the outermost image is the file at the report's path, so a nested one gets an
         // empty path.
         return describe_firmware_img(c, v, p, r, top ? c.rep.path : "");
     }},
    {"sparse", [](const Head& h, const View&) { return h.tag == SPARSE_HEADER_MAGIC; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_sparse(c, v, p, r); }},
    {"boot-image", [](const Head& h, const View&) { return h.kind() == IMAGE_ANDROID; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_android(c, v, p, r); }},
    {"uboot-image", [](const Head& h, const View&) { return h.kind() == IMAGE_UBOOT; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_uboot(c, v, p, r); }},
    {"trust-image", [](const Head& h, const View&) { return h.kind() == IMAGE_TRUST || h.kind() == IMAGE_TOC; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_trust(c, v, p, r); }},
    {"ddr-config", [](const Head& h, const View&) { return h.tag == DDR_CFG_MAGIC; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_ddr(c, v, p, r); }},
    {"parameter", [](const Head& h, const View&) { return h.tag == PARM_MAGIC; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_parameter(c, v, p, r); }},
    {"idblock", [](const Head& h, const View&) { return h.tag == ZTSS_MAGIC || h.tag == ZTNS_MAGIC; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool top) { return describe_idblock(c, v, p, r, top); }},
    {"secure-header", [](const Head& h, const View&) { return h.tag == RSAK_MAGIC; },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_secure_header(c, v, p, r); }},
    {"gpt-image",
     [](const Head&, const View& v) {
         // The GPT header sits in the second sector, after the protective MBR, so the head cannot
         // show it. A failed read counts as no match.
         uint8_t sig[sizeof GPT_SIGNATURE];
         return v.read(SECTOR_SIZE, sig, sizeof sig) && get_le64(sig) == GPT_SIGNATURE;
     },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool) { return describe_gpt(c, v, p, r); }},
    {"idblock", [](const Head&, const View& v) { return idblock_at(v); },
     [](Ctx& c, const View& v, Part& p, const PartRef& r, bool top) { return describe_idblock(c, v, p, r, top); }},
};

// The row of the format of v, nullptr when fwinfo knows none.
const FormatRow* format_of(const View& v)
{
    Head h;
    // Short input is still tested with what it has: 3 bytes give n = 3 and tag 0, and the rest of
    // b stays zero.
    h.n = static_cast<size_t>(v.size < sizeof(h.b) ? v.size : sizeof(h.b));
    if (!v.read(0, h.b, h.n))
        return nullptr;
    h.tag = h.n >= sizeof h.tag ? get_le32(h.b) : 0;
    for (const FormatRow& row : kFormats)
        if (row.detect(h, v))
            return &row;
    return nullptr;
}

}  // namespace

// Gives the row's name, or an empty string for an unknown format, without touching a report or its
// budgets.
std::string detect_format(const View& v, bool /*top*/)
{
    const FormatRow* row = format_of(v);
    return row ? row->name : "";
}

namespace {

// Counts everything below p but not p itself: two parts, one of which holds three more, give 5.
size_t count_parts(const Part& p)
{
    size_t n = p.parts.size();
    for (const Part& q : p.parts)
        n += count_parts(q);
    return n;
}

// The names from the file down to the part ref names, "/"-separated.
std::string part_path(Part& root, const PartRef& ref)
{
    std::string path;
    PartRef at;
    for (size_t i : ref) {
        // The reference grows by one index per round, so {1, 0} looks up {1} and then {1, 0}. An
        // index that leads nowhere ends the path there.
        at.push_back(i);
        Part* p = part_at(root, at);
        if (!p)
            break;
        path += (path.empty() ? "" : "/") + p->name;
    }
    return path;
}

// Gives part the description made for the same bytes at d.ref.
bool copy_description(Ctx& c, const Ctx::Described& d, Part& part)
{
    const Part* first = part_at(c.rep.root, d.ref);
    if (!first || !d.done)
        return false;  // a container that holds itself is not read again
    part.format = first->format;
    part.what = first->what;
    // Fields before fields_from were on the first part before its reader ran, so they belong to
    // that part alone and are not copied.
    part.fields.insert(part.fields.end(), first->fields.begin() + static_cast<long>(d.fields_from),
                       first->fields.end());
    add_text(part.fields, "same_bytes_as", part_path(c.rep.root, d.ref));
    size_t n = 0;
    // The whole subtrees are counted before anything is copied. Two parts with three below each
    // make 8; with parts_left at 5 none is copied, the budget stays at 5, and the format and
    // fields are kept.
    for (size_t i = d.parts_from; i < first->parts.size(); ++i)
        n += 1 + count_parts(first->parts[i]);
    if (n > c.parts_left) {
        add_bool(part.fields, "parts_not_listed", true);
        return true;
    }
    c.parts_left -= n;
    // Copying into a separate vector first means that no iterator into first->parts is in use
    // while part.parts may reallocate.
    std::vector<Part> copied(first->parts.begin() + static_cast<long>(d.parts_from), first->parts.end());
    for (Part& p : copied)
        part.parts.push_back(std::move(p));
    return true;
}

}  // namespace

bool describe(Ctx& c, const View& v, Part& part, const PartRef& ref, bool top)
{
    // The outermost call runs at depth 0, so calls at depths 0 to 5 are let through and one at
    // depth 6 is refused.
    if (c.depth >= kMaxDepth || c.containers_left <= 0)
        return false;
    // Charged before detection, so a part of unknown format uses up budget too.
    --c.containers_left;
    const FormatRow* row = format_of(v);
    if (!row)
        return false;
    // Bytes count as already seen only when start, size and c.covered all agree; the same range
    // under another covered value is read afresh.
    const auto key = std::make_tuple(v.base, v.size, c.covered);
    if (!top) {
        auto seen = c.described.find(key);
        if (seen != c.described.end())
            return copy_description(c, seen->second, part);
        // Entered before the reader runs, with done still false, so that a container reaching its
        // own bytes again finds this entry and stops. The two sizes mark where the reader's own
        // fields and parts begin.
        c.described[key] = {ref, part.fields.size(), part.parts.size(), false};
    }
    part.format = row->name;
    ++c.depth;
    const bool ok = row->describe(c, v, part, ref, top);
    --c.depth;
    if (!top)
        c.described[key].done = true;
    return ok;
}

namespace {

void inspect_source(const Source& src, const Options& opt, Report& rep, uint64_t* bytes_digested)
{
    Scan scan;
    Ctx c(opt, rep, scan);
    View v{&src, 0, src.size()};
    rep.root.name = rep.path;
    rep.root.offset = 0;
    rep.root.size = src.size();
    if (!describe(c, v, rep.root, {}, true) || rep.root.format == "parameter" ||
        rep.root.format == "secure-header") {
        // A parameter wrapper or a lone secure header only occurs inside
        // other files; on its own it is "unknown", with its parts all the same.
        rep.root.format = "unknown";
    }
    // Must come after describe, which lets the readers queue the ranges to be digested. Without
    // verification the queued ranges are not read here.
    if (opt.verify && !scan.run(src))
        c.problem("reading the file", "a read failed part way", {});
    if (bytes_digested)
        *bytes_digested = scan.fed();
}

}  // namespace

// A path that stat cannot resolve falls through to open, which reports the error. For a folder or
// a failed open the two byte counters are left untouched, so callers should initialise them.
void inspect_file(const std::string& path, const Options& opt, Report& rep, uint64_t* bytes_read,
                  uint64_t* bytes_digested)
{
    rep.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        rep.is_folder = true;
        describe_nand_folder(path, opt, rep);
        return;
    }
    Source src;
    if (!src.open(path)) {
        rep.error = std::string("cannot open: ") + std::strerror(errno);
        return;
    }
    inspect_source(src, opt, rep, bytes_digested);
    if (bytes_read)
        *bytes_read = src.bytes_read();
}

void inspect_bytes(const uint8_t* data, size_t size, const Options& opt, Report& rep, uint64_t* bytes_read,
                   uint64_t* bytes_digested)
{
    Source src;
    src.assign(data, size);
    // Has to be set before inspect_source, which uses the path as the name of the root part; a
    // path the caller chose is kept.
    if (rep.path.empty())
        rep.path = "<memory>";
    inspect_source(src, opt, rep, bytes_digested);
    if (bytes_read)
        *bytes_read = src.bytes_read();
}
