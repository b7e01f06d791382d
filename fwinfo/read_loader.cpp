// Loader container: header, the three entry tables, the entries' data and
// the trailing firmware CRC-32 (layout in common/formats/ZTBoot.h). Read from the
// header records in place, so that a loader inside an update image or a
// package is read the same way as a loader file, without loading it whole.
#include <array>
#include <cstdio>
#include <cstring>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "fwinfo/inspect.h"
#include "fwinfo/signature.h"

namespace {

// One record of an entry table, copied out during the walk so that parts can be added afterwards.
// The offset counts from the start of the container, and v.base is added only when the part is
// listed.
struct Entry {
    ENUM_ZTBOOTENTRY kind;
    std::string name;
    uint32_t offset, size, delay;
    size_t part;  // index in the loader's parts
};

const char* kind_name(ENUM_ZTBOOTENTRY kind)
{
    switch (kind) {
    case BOOT_ENTRY_471: return "471";
    case BOOT_ENTRY_472: return "472";
    default: return "loader";
    }
}

std::string release_text(const STRUCT_RELEASE_TIME& t)
{
    return iso_time(t.usYear, t.ucMonth, t.ucDay, t.ucHour, t.ucMinute, t.ucSecond);
}

// Every problem of the tables is noted and the walk goes on; the last one is
// reported once the parts are listed.
struct Walk {
    std::vector<Entry> entries;
    bool bounds_ok = true;
    std::string bounds_detail;
};

// The limit given to the walk leaves out the CRC trailer, so entry data may not reach into it. The
// subtraction is unsigned: the caller must have checked that the view is at least as long as the
// trailer.
Walk walk_entries(const View& v, const STRUCT_ZTBOOT_HEAD& head)
{
    Walk w;
    ztboot_walk_entries(
        head, v.size - CRC32_TRAILER_SIZE, [&v](uint64_t off, void* buf, size_t n) { return v.read(off, buf, n); },
        [&w](const ZTBootTable& t, unsigned, const STRUCT_ZTBOOT_ENTRY& rec) {
            // As stored: the printers escape what is not printable.
            w.entries.push_back({t.kind, ztboot_entry_name(rec), rec.dwDataOffset, rec.dwDataSize, rec.dwDataDelay, 0});
        },
        [&w](ENUM_ZTBOOT_PROBLEM what, const ZTBootTable& t, const STRUCT_ZTBOOT_ENTRY* rec) {
            // Each problem overwrites the detail, and returning false lets the walk go on. The
            // record is used only when the problem is not the table's own.
            w.bounds_ok = false;
            if (what == ZTBOOT_TABLE_OUTSIDE)
                w.bounds_detail = std::string("the ") + kind_name(t.kind) + " entry table lies outside the container";
            else
                w.bounds_detail = "the data of entry " + ztboot_entry_name(*rec) + " lie outside the container";
            return false;
        });
    return w;
}

void add_loader_fields(Part& part, const STRUCT_ZTBOOT_HEAD& head, bool new_format, uint32_t stored_crc)
{
    // The copied tag has no terminator of its own; the zeroed extra byte ends the string.
    char tag[5] = {};
    std::memcpy(tag, &head.uiTag, sizeof head.uiTag);
    add_text(part.fields, "tag", tag);
    add_text(part.fields, "loader_format", new_format ? "new" : "old");
    add_head_fields(part, head.usSize, head.dwVersion, head.dwMergeVersion, head.stReleaseTime, head.emSupportChip);
    // Only the exact flag value counts as signed, while the two RC4 flags below count as set for
    // any nonzero value.
    add_bool(part.fields, "signed", head.ucSignFlag == ZTBOOT_SIGN_FLAG);
    add_bool(part.fields, "rc4_disabled", head.ucRc4Flag != 0);
    add_bool(part.fields, "boot_rc4_off", head.ucBootRc4Off != 0);
    add_number(part.fields, "entries_471", head.uc471EntryCount);
    add_number(part.fields, "entries_472", head.uc472EntryCount);
    add_number(part.fields, "entries_loader", head.ucLoaderEntryCount);
    add_hex(part.fields, "crc32", stored_crc);
}

// The header, the tables inside the container and the entries, as far as
// the file may list parts.
void add_loader_parts(Ctx& c, const View& v, Part& part, const STRUCT_ZTBOOT_HEAD& head, std::vector<Entry>& entries)
{
    // The stored header size is used only if it covers the struct and ends before the CRC trailer.
    // A stored size of 0, for example, gives sizeof(head).
    uint64_t hsize =
        head.usSize >= sizeof(head) && head.usSize <= v.size - CRC32_TRAILER_SIZE ? head.usSize : sizeof(head);
    add_part(part, {"header", "loader header", "", v.base, hsize});
    for (const ZTBootTable& t : ztboot_tables(head)) {
        // Three records of 60 bytes give 180 bytes. An empty table is left out, and so is one that
        // does not fit before the trailer.
        const uint64_t bytes = uint64_t(t.ucCount) * t.ucRecordSize;
        if (t.ucCount && t.ucRecordSize && in_bounds(v.size - CRC32_TRAILER_SIZE, t.uiOffset, bytes))
            add_part(part, {std::string(kind_name(t.kind)) + " table", std::to_string(t.ucCount) + " entry records",
                            "", v.base + t.uiOffset, bytes});
    }
    for (Entry& e : entries) {
        // The header and the tables are added without asking take_part, so only entries can be
        // refused here. The first refusal ends the list, and the field tells the reader that it is
        // incomplete.
        if (!c.take_part()) {
            add_bool(part.fields, "parts_not_listed", true);
            break;
        }
        // The longest text has 30 characters: 6 for "loader", 14 fixed ones and 10 for the largest
        // 32-bit delay.
        char what[96];
        std::snprintf(what, sizeof(what), "%s entry, delay %u", kind_name(e.kind), e.delay);
        e.part = add_part(part, {e.name, what, "", v.base + e.offset, e.size});
    }
}

}  // namespace

// Takes single values instead of a header struct because describe_update calls it too, with the
// fields of a different header.
void add_head_fields(Part& part, uint16_t size, uint32_t version, uint32_t merge_version,
                     const STRUCT_RELEASE_TIME& released, uint32_t chip)
{
    add_number(part.fields, "header_size", size);
    // The major number is in bits 8 to 15 and the minor in bits 0 to 7, both printed in decimal:
    // 0x0210 becomes "2.16". Higher bits are not shown.
    add_text(part.fields, "version", std::to_string(version >> 8 & 0xFF) + "." + std::to_string(version & 0xFF));
    add_hex(part.fields, "merge_version", merge_version);
    add_text(part.fields, "release_time", release_text(released));
    // Drops the first character of the tag. The tag must not be empty, since substr(1) throws on
    // an empty string.
    add_text(part.fields, "chip", chip_tag_of(chip).substr(1));
}

bool describe_loader(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    STRUCT_ZTBOOT_HEAD head;
    part.what = "loader container";
    // The size test also protects every later v.size - CRC32_TRAILER_SIZE from wrapping below
    // zero.
    if (!v.record(0, &head) || v.size < sizeof(head) + CRC32_TRAILER_SIZE) {
        c.problem("loader header", "the file ends inside the loader header", ref);
        return true;
    }
    Walk walk = walk_entries(v, head);
    std::vector<Entry>& entries = walk.entries;
    // The header is not asked for the format: one 471 entry named exactly "UsbHead" makes it new.
    bool new_format = false;
    for (const Entry& e : entries)
        if (e.kind == BOOT_ENTRY_471 && e.name == "UsbHead")
            new_format = true;

    uint32_t stored_crc = 0;
    uint8_t crcb[CRC32_TRAILER_SIZE];
    if (v.read(v.size - sizeof crcb, crcb, sizeof crcb))
        stored_crc = get_le32(crcb);
    add_loader_fields(part, head, new_format, stored_crc);

    add_loader_parts(c, v, part, head, entries);
    // Added after the entries to keep file order, and even when entries were refused, because the
    // CRC check below refers to this part.
    size_t crc_part = add_part(part, {"crc32", "firmware CRC-32 of the bytes before it", "",
                                      v.base + v.size - CRC32_TRAILER_SIZE, CRC32_TRAILER_SIZE});

    // A problem is reported with or without verification; the passing line appears only when
    // verifying.
    if (!walk.bounds_ok)
        c.problem("loader entry bounds", walk.bounds_detail, ref);
    else if (c.verify())
        c.check("loader entry bounds", true,
                std::to_string(entries.size()) + " entries inside the container", ref);
    if (c.verify()) {
        PartRef cref = child_ref(ref, crc_part);
        // The stored value and the part reference are captured by value, so the callback does not
        // depend on this function's locals. The context is captured by reference and must outlive
        // it.
        c.crc32_fw(v, 0, v.size - CRC32_TRAILER_SIZE, [&c, cref, stored_crc](bool complete, uint32_t crc) {
            if (!complete)
                c.check("loader CRC-32", false, "the container is cut short", cref);
            else
                c.check("loader CRC-32", crc == stored_crc,
                        "stored " + hex_text(stored_crc) + ", computed " + hex_text(crc), cref);
        });
    }
    // vl's checks over the whole container: both heads' signatures, the
    // entries they bind, the sign flag.
    bool is_signed = head.ucSignFlag == ZTBOOT_SIGN_FLAG;
    if (c.signature_due(is_signed))
        c.signature_check("loader signature", v, is_signed, ref, check_loader);
    return true;
}
