// Partition images with boot signatures (U-Boot, trust, Android boot), the
// DDR test config and a lone secure header. Layouts in
// common/formats/boot_images.h, ddr_config.h and secure_header.h.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/boot_images.h"
#include "common/formats/ddr_config.h"
#include "common/formats/secure_header.h"
#include "fwinfo/inspect.h"
#include "fwinfo/signature.h"

namespace {

// The signature block at 1024, when there is one: adds its part and fields.
// Returns the block's length (0 without a block).
uint64_t sign_block(const View& v, Part& part, int signatures)
{
    BOOT_SIGN_BLOCK b;
    // A failed read and a wrong tag end the same way: signed is recorded as false and 0 is
    // returned, so callers can use a non-zero result as their signed flag.
    if (!v.record(BOOT_SIGN_BLOCK_OFFSET, &b) || b.uiTag != BOOT_SIGN_MAGIC) {
        add_bool(part.fields, "signed", false);
        return 0;
    }
    // The stored length is widened to 64 bits before the multiplication, so a huge value cannot
    // wrap. With uiLength 256 and two signatures, 512 bytes are added to the size of the block's
    // own header.
    uint64_t len = sizeof(b) + uint64_t(b.uiLength) * signatures;
    uint8_t mark[BOOT_PSS_MARK_SIZE] = {};
    // The mark is looked for right behind the last signature, so the signatures argument decides
    // where. A length above 0x10000 is not probed and is reported as raw-rsa, as is a block whose
    // mark cannot be read.
    bool pss = b.uiLength <= 0x10000 && v.read(BOOT_SIGN_BLOCK_OFFSET + len, mark, sizeof mark) &&
               get_le32(mark) == BOOT_PSS_MARK;
    add_bool(part.fields, "signed", true);
    add_number(part.fields, "signature_length", b.uiLength);
    add_text(part.fields, "signature_form", pss ? "rsa-pss" : "raw-rsa");
    // The room for the mark is counted for both forms, so a raw-rsa block has the same length as a
    // PSS block with equal signatures.
    return len + BOOT_PSS_MARK_SIZE;
}

// Reads back the field that sign_block added, so sign_block must have run on this part first. The
// first field with that key decides, and a part without one counts as unsigned.
bool is_signed(const Part& part)
{
    for (const Field& f : part.fields)
        if (f.key == "signed")
            return f.value == "true";
    return false;
}

// An empty vector also counts as all zero, so a signature area that yields no bytes makes the
// trust image unsigned.
bool all_zero(const std::vector<uint8_t>& b)
{
    for (uint8_t x : b)
        if (x)
            return false;
    return true;
}

// vi's checks over the whole image: the signature, and what it binds (the
// Android image id, the copies of U-Boot, TOC and trust blocks).
void image_check(Ctx& c, const char* what, const View& v, bool is_signed, const PartRef& ref)
{
    if (c.signature_due(is_signed))
        c.signature_check(what, v, is_signed, ref,
                          [](const std::vector<uint8_t>& img) { return check_image(img, "image"); });
}

// The copies of a header block (the shared walk; at most 64 are listed).
std::vector<STRUCT_BOOT_COPY> copies(const View& v, uint64_t step, uint64_t head, const char* magic)
{
    // Problems met during the walk are dropped here without a note; the caller sees just the
    // copies that were found.
    std::vector<STRUCT_BOOT_COPY> found;
    boot_walk_copies(v.size, step, head, magic, [&v](uint64_t off, void* buf, size_t n) { return v.read(off, buf, n); },
                     [&found](const STRUCT_BOOT_COPY& c) {
                         found.push_back(c);
                         // The copy is stored before the count is tested, so the 64th is still
                         // kept: the size is then 64, the answer is false and the walk stops.
                         return found.size() < 64;
                     },
                     [](ENUM_BOOT_COPY_PROBLEM, const STRUCT_BOOT_COPY&) { return false; });
    return found;
}

// The part name of copy k of n.
std::string copy_suffix(size_t n, uint32_t k)
{
    // A lone copy keeps the plain name, such as "header"; with two copies, the one with index 1
    // becomes "header 1".
    return n > 1 ? std::string(" ").append(std::to_string(k)) : std::string();
}

// Cuts each copy into its header and the data behind it. Offsets in found are relative to v, so
// v.base is added to place the parts in the file.
void add_blocks(const View& v, Part& part, const std::vector<STRUCT_BOOT_COPY>& found, uint64_t head,
                const char* head_what)
{
    for (const STRUCT_BOOT_COPY& c : found) {
        const std::string sfx = copy_suffix(found.size(), c.index);
        // The header part is clipped to what the copy holds. With a 2048-byte head, a copy of 1500
        // bytes gets a 1500-byte header and no data part, while one of 5000 bytes gets 2952 bytes
        // of data.
        add_part(part, {"header" + sfx, head_what, "", v.base + c.offset, std::min(head, c.bytes)});
        if (c.bytes > head)
            add_part(part, {"data" + sfx, "image data", "", v.base + c.offset + head, c.bytes - head});
    }
}

// What the U-Boot image and the TOC form of the trust image share after
// their header: the copies (tag names them), the signature block and its
// check.
void describe_uboot_copies(Ctx& c, const View& v, Part& part, const PartRef& ref, const char* tag,
                           const char* block, const char* check)
{
    const std::vector<STRUCT_BOOT_COPY> found = copies(v, UBOOT_STEP, UBOOT_HEADER_SIZE, tag);
    add_number(part.fields, "copies", found.size());
    // This must come before the is_signed call below, which looks for the signed field added here.
    sign_block(v, part, 1);
    add_blocks(v, part, found, UBOOT_HEADER_SIZE, block);
    image_check(c, check, v, is_signed(part), ref);
}

// Fields of a version 3 or 4 header, whose page is 4096 bytes.
void android_v3_fields(const ANDROID_BOOT_HEADER_V3& h3, uint32_t version, std::vector<Field>& fields)
{
    add_number(fields, "header_version", version);
    add_number(fields, "kernel_size", h3.uiKernelSize);
    add_number(fields, "ramdisk_size", h3.uiRamdiskSize);
    add_hex(fields, "os_version", h3.uiOsVersion);
    add_number(fields, "header_size", h3.uiHeaderSize);
    add_text(fields, "cmdline", printable(h3.szCmdline, sizeof(h3.szCmdline)));
}

// Fields of a version 0, 1 or 2 header.
void android_v0_fields(const ANDROID_BOOT_HEADER& h, std::vector<Field>& fields)
{
    uint32_t version = h.uiHeaderVersion;
    // 0x100 in the version field is the signer's mark for a SHA-256
    // digest in a version 0 header: the header is version 0, and the
    // word itself is shown as it is stored.
    bool marked = version == ANDROID_SHA256_MARK;
    // A marked header shows version 0 here and the stored word 0x100 in version_word, so the two
    // can be told apart in the listing.
    add_number(fields, "header_version", marked ? 0 : version);
    if (marked)
        add_hex(fields, "version_word", version);
    add_text(fields, "digest_form", marked ? "sha256" : "sha1");
    add_number(fields, "kernel_size", h.uiKernelSize);
    add_hex(fields, "kernel_addr", h.uiKernelAddr);
    add_number(fields, "ramdisk_size", h.uiRamdiskSize);
    add_hex(fields, "ramdisk_addr", h.uiRamdiskAddr);
    add_number(fields, "second_size", h.uiSecondSize);
    add_hex(fields, "second_addr", h.uiSecondAddr);
    add_hex(fields, "tags_addr", h.uiTagsAddr);
    add_number(fields, "page_size", h.uiPageSize);
    add_hex(fields, "os_version", h.uiOsVersion);
    add_text(fields, "name", printable(h.szName, sizeof(h.szName)));
    add_text(fields, "cmdline", printable(h.szCmdline, sizeof(h.szCmdline)));
    // The id is shown at the length of its digest: 32 bytes for SHA-256, 20 for SHA-1.
    add_text(fields, "id", hex_bytes(h.id, marked ? 32 : 20));
    // The tests use the stored word, so a marked header (0x100) gets none of the fields that
    // versions 1 and 2 add. Version 2 passes both this test and the next.
    if (version == 1 || version == 2) {
        add_number(fields, "recovery_dtbo_size", h.uiRecoveryDtboSize);
        add_number(fields, "header_size", h.uiHeaderSize);
    }
    if (version == 2) {
        add_number(fields, "dtb_size", h.uiDtbSize);
        add_hex(fields, "dtb_addr", h.ullDtbAddr, 16);
    }
}

// The sections the shared walk finds, each a part (empty ones are not
// shown). The first section outside the file is recorded and ends the
// listing; a header cut short is recorded and the walk goes on. A page size
// of 0 has been dealt with before the walk.
class CAndroidListing : public CAndroidWalker {
public:
    // The object keeps references to all four arguments, so it must not outlive the call that made
    // it; describe_android uses it as a local for a single walk.
    CAndroidListing(Ctx& c, const View& v, Part& part, const PartRef& ref) : m_c(c), m_v(v), m_part(part), m_ref(ref) {}

    // Returning true ends the walk and false lets it go on. The step s is read just for a section
    // outside the file, where its kind names the section; problems without a branch of their own
    // end the walk with no note.
    bool problem(ENUM_ANDROID_PROBLEM what, const STRUCT_ANDROID_LAYOUT&, const STRUCT_ANDROID_STEP* s) override
    {
        if (what == ANDROID_HEADER_CUT) {
            m_c.problem("boot image header", "the file ends inside the header", m_ref);
            return false;
        }
        if (what == ANDROID_SECTION_OUTSIDE)
            m_c.problem("boot image layout", std::string("the ") + names(s->kind)[0] + " runs past the end of the file",
                        m_ref);
        return true;
    }

    // An empty section adds no part but still returns true, so that the sections behind it are
    // visited.
    bool section(const STRUCT_ANDROID_LAYOUT&, const STRUCT_ANDROID_STEP& s) override
    {
        if (s.size)
            add_part(m_part, {names(s.kind)[0], names(s.kind)[1], "", m_v.base + s.offset, s.size});
        return true;
    }

private:
    // The part's name and what it is.
    static std::array<const char*, 2> names(ENUM_ANDROID_SECTION kind)
    {
        // Element 0 is the part's name, element 1 its description. The switch has no default
        // label, so a compiler that warns about unhandled enumerators can point out a kind added
        // later.
        switch (kind) {
        case ANDROID_KERNEL: return {"kernel", "kernel"};
        case ANDROID_RAMDISK: return {"ramdisk", "ramdisk"};
        case ANDROID_SECOND: return {"second", "second stage"};
        case ANDROID_RECOVERY_DTBO: return {"recovery dtbo", "recovery DTBO"};
        case ANDROID_DTB: return {"dtb", "device tree blob"};
        case ANDROID_BOOT_SIGNATURE: break;
        }
        return {"boot signature", "boot signature"};
    }

    Ctx& m_c;
    const View& m_v;
    Part& m_part;
    const PartRef& m_ref;
};

}  // namespace

bool describe_uboot(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "U-Boot image";
    UBOOT_HEADER h;
    // Both the struct and the whole UBOOT_HEADER_SIZE block have to fit. A file cut short is noted
    // as a problem and still returns true, with the part already labelled.
    if (!v.record(0, &h) || v.size < UBOOT_HEADER_SIZE) {
        c.problem("uboot header", "the file ends inside the 2048-byte header", ref);
        return true;
    }
    add_number(part.fields, "digest_length", h.uiDigestLength);
    // The length comes from the file, so it is held to 64 before it is used to read the digest. A
    // stored 32 shows 32 bytes and a stored 4096 shows 64, while digest_length keeps the stored
    // number.
    add_text(part.fields, "digest", hex_bytes(h.digest, std::min<uint32_t>(h.uiDigestLength, 64)));
    describe_uboot_copies(c, v, part, ref, UBOOT_MAGIC, "U-Boot header block", "uboot signature");
    return true;
}

bool describe_trust(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    uint8_t magic[sizeof(TRUST_HEADER::uiTag)] = {};
    // The result is not tested. The buffer starts as zeros, so the compare below has defined bytes
    // even for a file too short to hold a tag.
    v.read(0, magic, sizeof magic);
    // The - 1 leaves the string's terminating zero out of the compare, since the tag in the file
    // need not be followed by one.
    if (std::memcmp(magic, TOC_MAGIC, sizeof TOC_MAGIC - 1) == 0) {
        // The TOC form has the U-Boot header and signature block.
        part.what = "trust image, TOC form";
        UBOOT_HEADER h;
        if (!v.record(0, &h) || v.size < UBOOT_HEADER_SIZE) {
            c.problem("trust header", "the file ends inside the 2048-byte header", ref);
            return true;
        }
        add_text(part.fields, "form", "toc");
        add_number(part.fields, "digest_length", h.uiDigestLength);
        describe_uboot_copies(c, v, part, ref, TOC_MAGIC, "TOC header block", "trust signature");
        return true;
    }
    part.what = "trust image";
    // The listing shows unknown forms and kinds as numbers (the verdict of
    // --verify refuses them) and records the first problem of the signature.
    std::vector<uint8_t> head = v.bytes(0, TRUST_HEADER_SIZE);
    STRUCT_TRUST_LAYOUT l;
    // Set by whichever signature problem comes first, which keeps a second one from being listed.
    // It also makes the image count as unsigned for the check at the end.
    bool signature_problem = false;
    trust_read_layout(head.data(), head.size(), v.size, l,
                      [&c, &ref, &signature_problem](ENUM_TRUST_PROBLEM what, const STRUCT_TRUST_LAYOUT& t) {
        if (what == TRUST_HEADER_CUT) {
            c.problem("trust header", "the file ends inside the 800-byte header", ref);
        } else if (what == TRUST_SIGN_OFFSET && !signature_problem) {
            c.problem("trust header", "signature offset " + std::to_string(t.signature_offset) + " is not the end of "
                      "the component table (" + std::to_string(t.signed_bytes) + ")", ref);
            signature_problem = true;
        } else if (what == TRUST_SIGNATURE_CUT && !signature_problem) {
            c.problem("trust header", "the file ends before the signature", ref);
            signature_problem = true;
        }
        return false;
    });
    // This test comes after the reader has run, so that a cut header can be noted by the callback
    // before the function leaves without any fields.
    if (head.empty())
        return true;
    const uint32_t form = l.form, kind = l.kind;
    // The signed bytes are the header and the component table together, so hashed -
    // TRUST_HEADER_SIZE is the length of the table.
    const uint64_t hashed = l.signed_bytes, sig_off = l.signature_offset;
    const TRUST_HEADER& h = l.header;
    add_text(part.fields, "form", "bl3x");
    add_text(part.fields, "digest_form", form == 3 ? "sha256" : form == 2 ? "sha256big" : std::to_string(form));
    add_text(part.fields, "signature_kind",
             kind == TRUST_SIGN_PSS ? "rsa-pss" : kind == TRUST_SIGN_RAW ? "raw-rsa" : std::to_string(kind));
    add_number(part.fields, "components", h.usComponents);
    add_number(part.fields, "signature_offset", sig_off);
    // A signature counts here when it starts right at the end of the signed bytes and is not all
    // zeros; a reserved but unfilled area is shown as unsigned.
    add_bool(part.fields, "signed", sig_off == hashed && !all_zero(v.bytes(sig_off, TRUST_SIGNATURE_SIZE)));
    const std::vector<STRUCT_BOOT_COPY> found = copies(v, TRUST_STEP, TRUST_HEADER_SIZE, TRUST_MAGIC_TEXT);
    add_number(part.fields, "copies", found.size());
    // In this loop c is a copy and hides the context of the same name. All copies are divided by
    // the sizes from the first header (hashed, sig_off, usComponents), not by their own.
    for (const STRUCT_BOOT_COPY& c : found) {
        const uint64_t off = c.offset, end = off + c.bytes;
        const std::string sfx = copy_suffix(found.size(), c.index);
        add_part(part, {"header" + sfx, "trust header", "", v.base + off, std::min<uint64_t>(TRUST_HEADER_SIZE, c.bytes)});
        if (h.usComponents && off + hashed <= end)
            add_part(part, {"components" + sfx, std::to_string(h.usComponents) + " component records", "",
                            v.base + off + TRUST_HEADER_SIZE, hashed - TRUST_HEADER_SIZE});
        // The signature is listed when it ends inside this copy and does not start within the
        // signed bytes, so its part cannot overlap the component records.
        if (off + sig_off + TRUST_SIGNATURE_SIZE <= end && sig_off >= hashed)
            add_part(part, {"signature" + sfx, "signature of the header and components", "",
                            v.base + off + sig_off, TRUST_SIGNATURE_SIZE});
        // Data starts behind whichever ends last, the signed bytes or the signature. If a
        // signature took 256 bytes, hashed 1000 with sig_off 1000 would give 1256, and with
        // sig_off 400 it would give 1000.
        uint64_t data = off + std::max(hashed, sig_off + TRUST_SIGNATURE_SIZE);
        if (data < end)
            add_part(part, {"data" + sfx, "image data", "", v.base + data, end - data});
    }
    bool trust_signed = !signature_problem && !all_zero(v.bytes(sig_off, TRUST_SIGNATURE_SIZE));
    image_check(c, "trust signature", v, trust_signed, ref);
    return true;
}

bool describe_android(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "Android boot image";
    ANDROID_BOOT_HEADER_V3 h3;
    // The read serves as a size test: a file that cannot hold even the version 3 struct has no
    // usable header. The fields further down come from the layout, not from h3.
    if (!v.record(0, &h3)) {
        // Versions 3 and 4 have the shorter header.
        c.problem("boot image header", "the file ends inside the header", ref);
        // vi reads less of the header; its verdict stands beside.
        image_check(c, "boot image signature", v, sign_block(v, part, 1) != 0, ref);
        return true;
    }
    // A file too short for the larger header shows the fields of the
    // shorter one and zero past it, not the first bytes of a cut field.
    std::vector<uint8_t> head = v.bytes(0, sizeof(ANDROID_BOOT_HEADER));
    if (head.empty())
        head = v.bytes(0, sizeof h3);
    const STRUCT_ANDROID_LAYOUT layout = android_layout(head.data(), head.size(), v.size);
    uint32_t version = layout.version;
    bool v3 = version == 3 || version == 4;
    uint64_t page = layout.page;
    if (v3)
        android_v3_fields(layout.header3, version, part.fields);
    else
        android_v0_fields(layout.header, part.fields);
    bool any_section = false;
    // One section with a size is enough; after the first hit the short circuit skips the remaining
    // size lookups.
    for (uint32_t i = 0; i < layout.count; ++i)
        any_section = any_section || android_section_size(layout, i);
    // Page 0 is replaced just when there are no sections. With sections it stays 0 and is refused
    // by the range test below, since offsets cannot be worked out from it.
    if (!any_section && page == 0) {
        // A header that describes no sections (the signer's own test images):
        // one header page of the usual 2048 bytes, then data.
        page = 2048;
    }
    // Zeroed first, so a file that ends before this record has no second-digest mark and is taken
    // to hold one signature.
    ANDROID_SIGNER_EXTRA extra{};
    v.record(ANDROID_SIGNER_EXTRA_OFFSET, &extra);
    uint64_t sig_len = 0;
    // A power of two shares no bit with the number below it: 2048 & 2047 is 0, while 3000 & 2999
    // is 2992 and is refused. Both 512 and 1 MiB themselves pass.
    if (page < 512 || page > (1u << 20) || (page & (page - 1))) {
        c.problem("boot image header", "page size " + std::to_string(page) + " is not a power of two 512..1 MiB", ref);
        // The signature block lies at a fixed offset, so it can be listed and the image checked
        // even when the page size is unusable.
        sig_len = sign_block(v, part, 1);
        image_check(c, "boot image signature", v, sig_len != 0, ref);
        return true;
    }
    // The mark stands for a second digest and so for two signatures, which moves the place where
    // the PSS mark is looked for. Versions 3 and 4 are taken to hold one signature whatever these
    // bytes are.
    sig_len = sign_block(v, part, !v3 && extra.uiSecondDigestMark == ANDROID_SHA256_MARK ? 2 : 1);
    size_t hp = add_part(part, {"header", "boot image header page", "", v.base, std::min<uint64_t>(page, v.size)});
    // The block becomes a child of the header page when it fits inside it. With a 2048-byte page
    // and the block at 1024, that leaves 1024 bytes; a longer block still shows in the fields and
    // still counts as signed.
    if (sig_len && BOOT_SIGN_BLOCK_OFFSET + sig_len <= page) {
        // The header part is fetched by its index after the add. The next add goes into the
        // header's own list, so this reference stays valid for it.
        Part& hdr = part.parts[hp];
        add_part(hdr, {"signature block", "\"SIGN\" block", "", v.base + BOOT_SIGN_BLOCK_OFFSET, sig_len});
    }
    // Without sections, whatever follows the header page is listed as data. The test looks at
    // layout.page, which is still 0 when page was replaced by 2048; a 10000-byte file then gets
    // 7952 bytes of data.
    CAndroidListing listing(c, v, part, ref);
    // A page size of 0 (no sections) ends the walk before any section.
    if ((android_walk_sections(layout, v.size, listing) || layout.page == 0) && !any_section && v.size > page)
        add_part(part, {"data", "image data", "", v.base + page, v.size - page});
    image_check(c, "boot image signature", v, sig_len != 0, ref);
    return true;
}

bool describe_ddr(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "DDR test config";
    DDR_CFG_HEAD h;
    // Room for the header and the CRC together is required here, so the subtractions from v.size
    // for the CRC trailer below cannot wrap.
    if (!v.record(0, &h) || v.size < DDR_CFG_HEAD_SIZE + CRC32_TRAILER_SIZE) {
        c.problem("ddr config header", "the file ends inside the 65-byte header", ref);
        return true;
    }
    bool is_signed = h.ucSignMark == DDR_CFG_SIGN_MARK;
    add_number(part.fields, "record_size", h.ucRecordSize);
    add_number(part.fields, "table_offset", h.uiTableOffset);
    add_number(part.fields, "item_index", h.usItemIndex);
    add_bool(part.fields, "signed", is_signed);
    uint8_t crcb[CRC32_TRAILER_SIZE];
    v.read(v.size - sizeof crcb, crcb, sizeof crcb);
    uint32_t stored = get_le32(crcb);
    add_hex(part.fields, "crc32", stored);
    add_part(part, {"header", "config header", "", v.base, DDR_CFG_HEAD_SIZE});
    // The limit is where the record and the item must end: before the secure header and CRC of a
    // signed file, else before the CRC. A file marked signed but too short for the signed trailer
    // falls back to the CRC alone.
    uint64_t limit = is_signed && v.size >= DDR_CFG_HEAD_SIZE + DDR_CFG_SIGNED_TRAILER
                         ? v.size - DDR_CFG_SIGNED_TRAILER : v.size - CRC32_TRAILER_SIZE;
    // The sum is done in 64 bits so that large stored values cannot wrap. A table at 100 with
    // 20-byte records and index 3 gives 160.
    uint64_t rec = uint64_t(h.uiTableOffset) + uint64_t(h.ucRecordSize) * h.usItemIndex;
    DDR_CFG_ITEM_RECORD r;
    // The order matters: the record must be large enough and inside the limit before it is read,
    // and r is filled before its offset and size are tested.
    if (h.ucRecordSize < DDR_CFG_MIN_RECORD || !in_bounds(limit, rec, h.ucRecordSize) || !v.record(rec, &r) ||
        !in_bounds(limit, r.uiItemOffset, r.uiItemSize)) {
        c.problem("ddr config layout", "the boot test item or its record lies outside the file", ref);
        return true;
    }
    add_number(part.fields, "item_offset", r.uiItemOffset);
    add_number(part.fields, "item_size", r.uiItemSize);
    add_part(part, {"item record", "record of the boot test item", "", v.base + rec, h.ucRecordSize});
    size_t ip = add_part(part, {"boot test item", "code the boot ROM may run to test memory", "",
                                v.base + r.uiItemOffset, r.uiItemSize});
    // Under the fallback above, limit differs from this value, so no secure header is listed for a
    // signed file that is too short for one.
    if (is_signed && limit == v.size - DDR_CFG_SIGNED_TRAILER) {
        size_t sp = add_part(part, {"secure header", "secure header of the item", "", v.base + limit, SECURE_HEADER_SIZE});
        // The new part is reached by its index, and describe_secure_header fills its format and
        // fields.
        describe_secure_header(c, v.sub(limit, SECURE_HEADER_SIZE), part.parts[sp], child_ref(ref, sp));
    }
    size_t cp = add_part(part, {"crc32", "firmware CRC-32 of the bytes before it", "",
                                v.base + v.size - CRC32_TRAILER_SIZE, CRC32_TRAILER_SIZE});
    if (c.verify()) {
        PartRef cref = child_ref(ref, cp);
        // The CRC covers all bytes but its own trailer. The callback holds cref and stored by
        // value, so it does not depend on locals of this function, and an incomplete read fails
        // the check even if the numbers agree.
        c.crc32_fw(v, 0, v.size - CRC32_TRAILER_SIZE, [&c, cref, stored](bool complete, uint32_t crc) {
            c.check("ddr config CRC-32", complete && crc == stored,
                    "stored " + hex_text(stored) + ", computed " + hex_text(crc), cref);
        });
    }
    // The result is tied to the boot test item through ip, not to the whole config.
    if (c.signature_due(is_signed))
        c.signature_check("ddr config signature", v, is_signed, child_ref(ref, ip), check_ddr);
    return true;
}

// Picks the fields by the header's tag. A view that is too short or a tag not handled here leaves
// the part as the caller set it up. The stored bytes are taken as they are, with no unscrambling
// as in plain_new_header.
bool describe_secure_header(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    (void)c;
    (void)ref;
    uint8_t h[SECURE_HEADER_SIZE];
    if (!v.read(0, h, sizeof(h)))
        return true;
    uint32_t tag = get_le32(h);
    if (tag == RSAK_MAGIC) {
        RSAK_HEADER r;
        // Copying into the struct, rather than casting the byte buffer, avoids trouble with
        // alignment and aliasing.
        std::memcpy(&r, h, sizeof(r));
        part.format = "secure-header";
        add_text(part.fields, "tag", "RSAK");
        // One word packs three values: the low 4 bits are the digest form, the next 4 the
        // signature kind and the upper 24 the sign flag. 0x12313 gives form 3, kind 1 and flag
        // 0x123, shown with 6 hex digits.
        uint32_t form = r.uiAlgo & 0xF, kind = r.uiAlgo >> 4 & 0xF;
        add_text(part.fields, "digest_form", form == RSAK_DIGEST_SHA256 ? "sha256" : form == RSAK_DIGEST_SHA256BIG ? "sha256big" : std::to_string(form));
        add_text(part.fields, "signature_kind", kind == RSAK_SIGN_PSS ? "rsa-pss" : kind == RSAK_SIGN_RAW ? "raw-rsa" : std::to_string(kind));
        add_hex(part.fields, "sign_flag", r.uiAlgo >> 8, 6);
        add_number(part.fields, "soft_version", r.uiSoftVersion);
        add_hex(part.fields, "item_crc", r.uiItemCrc);
    } else if (tag == ZTSS_MAGIC || tag == ZTNS_MAGIC) {
        NIDB_HEADER n;
        std::memcpy(&n, h, sizeof(n));
        part.format = "secure-header";
        add_text(part.fields, "tag", tag == ZTSS_MAGIC ? "ZTSS" : "ZTNS");
        add_number(part.fields, "item_count", n.usItemCount);
        add_hex(part.fields, "flag", n.uiFlag);
        add_hex(part.fields, "item_crc", n.uiItemCrc);
        add_number(part.fields, "soft_version", n.uiSoftVersion);
    }
    return true;
}
