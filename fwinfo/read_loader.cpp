// Loader container: header, the three entry tables, the entries' data and
// the trailing firmware CRC-32 (layout in common/formats/ZTBoot.h). Read from the
// header records in place, so that a loader inside an update image or a
// package is read the same way as a loader file, without loading it whole.
#include <cstdio>
#include <cstring>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "fwinfo/inspect.h"
#include "fwinfo/signature.h"

namespace {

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

}  // namespace

void add_head_fields(Part& part, uint16_t size, uint32_t version, uint32_t merge_version,
                     const STRUCT_RELEASE_TIME& released, uint32_t chip)
{
    add_number(part.fields, "header_size", size);
    add_text(part.fields, "version", std::to_string(version >> 8 & 0xFF) + "." + std::to_string(version & 0xFF));
    add_hex(part.fields, "merge_version", merge_version);
    add_text(part.fields, "release_time", release_text(released));
    add_text(part.fields, "chip", chip_tag_of(chip).substr(1));
}

bool describe_loader(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    STRUCT_ZTBOOT_HEAD head;
    part.what = "loader container";
    if (!v.record(0, &head) || v.size < sizeof(head) + 4) {
        c.problem("loader header", "the file ends inside the loader header", ref);
        return true;
    }
    std::vector<Entry> entries;
    struct Table {
        ENUM_ZTBOOTENTRY kind;
        uint8_t count, rec;
        uint32_t off;
    } tables[3] = {{BOOT_ENTRY_471, head.uc471EntryCount, head.uc471EntrySize, head.dw471EntryOffset},
                   {BOOT_ENTRY_472, head.uc472EntryCount, head.uc472EntrySize, head.dw472EntryOffset},
                   {BOOT_ENTRY_LOADER, head.ucLoaderEntryCount, head.ucLoaderEntrySize,
                    head.dwLoaderEntryOffset}};
    bool bounds_ok = true;
    std::string bounds_detail;
    for (const Table& t : tables) {
        if (t.count == 0)
            continue;
        if (t.rec < sizeof(STRUCT_ZTBOOT_ENTRY) ||
            !in_bounds(v.size - 4, t.off, uint64_t(t.count) * t.rec)) {
            bounds_ok = false;
            bounds_detail = std::string("the ") + kind_name(t.kind) + " entry table lies outside the container";
            continue;
        }
        for (uint8_t i = 0; i < t.count; ++i) {
            STRUCT_ZTBOOT_ENTRY rec;
            if (!v.record(uint64_t(t.off) + uint64_t(i) * t.rec, &rec))
                break;
            char name[ZTBOOT_NAME_UNITS + 1] = {};
            for (int k = 0; k < ZTBOOT_NAME_UNITS; ++k)
                name[k] = static_cast<char>(rec.szName[2 * k]);
            // As stored: the printers escape what is not printable.
            Entry e{t.kind, std::string(name, strnlen(name, ZTBOOT_NAME_UNITS)), rec.dwDataOffset, rec.dwDataSize,
                    rec.dwDataDelay, 0};
            if (!in_bounds(v.size - 4, e.offset, e.size)) {
                bounds_ok = false;
                bounds_detail = "the data of entry " + e.name + " lie outside the container";
            }
            entries.push_back(e);
        }
    }
    bool new_format = false;
    for (const Entry& e : entries)
        if (e.kind == BOOT_ENTRY_471 && e.name == "UsbHead")
            new_format = true;

    char tag[5] = {};
    std::memcpy(tag, &head.uiTag, 4);
    add_text(part.fields, "tag", tag);
    add_text(part.fields, "loader_format", new_format ? "new" : "old");
    add_head_fields(part, head.usSize, head.dwVersion, head.dwMergeVersion, head.stReleaseTime, head.emSupportChip);
    add_bool(part.fields, "signed", head.ucSignFlag == ZTBOOT_SIGN_FLAG);
    add_bool(part.fields, "rc4_disabled", head.ucRc4Flag != 0);
    add_bool(part.fields, "boot_rc4_off", head.ucBootRc4Off != 0);
    add_number(part.fields, "entries_471", head.uc471EntryCount);
    add_number(part.fields, "entries_472", head.uc472EntryCount);
    add_number(part.fields, "entries_loader", head.ucLoaderEntryCount);
    uint32_t stored_crc = 0;
    uint8_t crcb[4];
    if (v.read(v.size - 4, crcb, 4))
        stored_crc = get_le32(crcb);
    add_hex(part.fields, "crc32", stored_crc);

    uint64_t hsize = head.usSize >= sizeof(head) && head.usSize <= v.size - 4 ? head.usSize : sizeof(head);
    add_part(part, {"header", "loader header", "", v.base, hsize});
    for (const Table& t : tables)
        if (t.count && t.rec && in_bounds(v.size - 4, t.off, uint64_t(t.count) * t.rec))
            add_part(part, {std::string(kind_name(t.kind)) + " table",
                            std::to_string(t.count) + " entry records", "", v.base + t.off,
                            uint64_t(t.count) * t.rec});
    for (Entry& e : entries) {
        if (!c.take_part()) {
            add_bool(part.fields, "parts_not_listed", true);
            break;
        }
        char what[96];
        std::snprintf(what, sizeof(what), "%s entry, delay %u", kind_name(e.kind), e.delay);
        e.part = add_part(part, {e.name, what, "", v.base + e.offset, e.size});
    }
    size_t crc_part = add_part(part, {"crc32", "firmware CRC-32 of the bytes before it", "",
                                      v.base + v.size - 4, 4});

    if (!bounds_ok)
        c.problem("loader entry bounds", bounds_detail, ref);
    else if (c.verify())
        c.check("loader entry bounds", true,
                std::to_string(entries.size()) + " entries inside the container", ref);
    if (c.verify()) {
        PartRef cref = child_ref(ref, crc_part);
        c.crc32_fw(v, 0, v.size - 4, [&c, cref, stored_crc](bool complete, uint32_t crc) {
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
