// IDBlock: four header sectors and the boot code (layouts in
// common/formats/idblock.h), or a new-format IDBlock that starts with a secure
// header (common/formats/secure_header.h).
#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/secure_header.h"
#include "common/formats/idblock.h"
#include "fwinfo/inspect.h"
#include "fwinfo/signature.h"

namespace {

constexpr uint32_t kSec = SECTOR_SIZE;

// vb's checks over the IDBlock: all of the file when it is one (vb reads the
// whole file), else the len bytes it describes.
void sig_check(Ctx& c, const View& v, uint64_t len, bool is_signed, bool whole_file, const PartRef& ref)
{
    if (c.signature_due(is_signed))
        c.signature_check("idblock signature", whole_file ? v : v.sub(0, len), is_signed, ref, check_idblock);
}

// The secure header of a new-format IDBlock, in plain form; scrambled is set
// when it was stored scrambled (one rc4 call per 512-byte sector).
bool plain_new_header(const View& v, NIDB_HEADER& h, bool& scrambled)
{
    // Returns false only when the bytes cannot be read. A header with neither tag is taken to be
    // scrambled and unscrambled without looking at the result, so the caller must test uiTag
    // before using h.
    uint8_t raw[SECURE_HEADER_SIZE];
    if (!v.read(0, raw, sizeof(raw)))
        return false;
    scrambled = get_le32(raw) != ZTSS_MAGIC && get_le32(raw) != ZTNS_MAGIC;
    if (scrambled)
        rc4_blocks(raw, sizeof(raw), RC4_TAIL::SCRAMBLE);
    std::memcpy(&h, raw, sizeof(h));
    return true;
}

bool describe_new_idblock(Ctx& c, const View& v, Part& part, const PartRef& ref, bool whole_file)
{
    part.what = "IDBlock, new format";
    NIDB_HEADER h;
    bool scrambled = false;
    if (!plain_new_header(v, h, scrambled)) {
        c.problem("idblock header", "the file ends inside the 2048-byte secure header", ref);
        return true;
    }
    add_text(part.fields, "layout", "new");
    add_bool(part.fields, "header_scrambled", scrambled);
    add_bool(part.fields, "signed", h.uiTag == ZTSS_MAGIC);
    add_number(part.fields, "item_count", h.usItemCount);
    add_hex(part.fields, "flag", h.uiFlag);
    add_number(part.fields, "soft_version", h.uiSoftVersion);
    add_number(part.fields, "item0_sector", h.items[0].usOffset);
    add_number(part.fields, "item0_sectors", h.items[0].usSize);
    add_part(part, {"secure header", "new-format secure header", "", v.base, SECURE_HEADER_SIZE});
    if (nidb_cert_area(h) && in_bounds(v.size, SECURE_HEADER_SIZE, SECURE_HEADER_SIZE))
        add_part(part, {"certificate", "certificate area", "", v.base + SECURE_HEADER_SIZE, SECURE_HEADER_SIZE});
    // Item 0 is the boot code, the one item listed and checked here (the
    // stages of a loader hold the other items elsewhere). An item whose zero
    // padding is not stored is listed as far as the file holds it.
    uint64_t end = SECURE_HEADER_SIZE;
    bool outside = false;
    nidb_walk_items(
        h, v.size,
        [&](const STRUCT_NIDB_PLACE& p) {
            if (p.index == 0 && p.len && !outside) {
                uint64_t len = std::min(p.len, v.size - p.off);
                add_part(part, {"item 0", "boot code", "", v.base + p.off, len});
                end = std::max(end, p.off + len);
            }
            return p.index == 0;
        },
        [&](ENUM_IDB_PROBLEM what, const STRUCT_NIDB_PLACE* p) {
            if (what == IDB_ITEM_COUNT)
                c.problem("idblock layout",
                          "the item table holds " + std::to_string(h.usItemCount) + " items, at most " +
                              std::to_string(NIDB_MAX_ITEMS),
                          ref);
            else if (p->index == 0 && p->len)
                c.problem("idblock layout", "item 0 lies outside the file", ref);
            outside = true;
            return false;
        });
    if (whole_file && v.size > end)
        add_part(part, {"boot code", "the loader entries that follow the header", "", v.base + end, v.size - end});
    part.size = whole_file ? v.size : end;
    if (!scrambled) {
        sig_check(c, v, end, h.uiTag == ZTSS_MAGIC, whole_file, child_ref(ref, 0));
    } else if (c.signature_due(h.uiTag == ZTSS_MAGIC)) {
        // A programmer image stores the header and the loader entries behind
        // it scrambled, each entry by itself; where an entry ends is not
        // recorded, so only the header can be brought back to its plain form.
        SigResult r = check_nidb_header(reinterpret_cast<const uint8_t*>(&h));
        c.check("idblock header signature", r.ok,
                r.ok ? "the header's signature matches; the items it binds are stored scrambled and are not compared"
                     : r.detail,
                child_ref(ref, 0));
    }
    return true;
}

// The fields of the parts sector 0 describes.
void add_layout_fields(std::vector<Field>& fields, const STRUCT_IDB_OLD& l)
{
    if (l.bNano) {
        add_number(fields, "ddr_sector", l.ullDdrSector);
        add_number(fields, "ddr_sectors", l.ullDdrSectors);
        add_number(fields, "ddr_copy_sector", l.nano0.dwNandBoot2stOffset);
        add_number(fields, "loader_sector", l.ullLoaderSector);
        add_number(fields, "loader_sectors", l.ullLoaderSectors);
    } else {
        add_number(fields, "data_sectors", l.sec0.usBootDataSize);
        add_number(fields, "code_sectors", l.sec0.usBootCodeSize);
    }
}

// The "RSAK" header of a signed standard IDBlock, when the file holds it.
bool rsak_signed(const View& v, const STRUCT_IDB_OLD& l)
{
    std::vector<uint8_t> h = v.bytes(uint64_t(IDB_HEADER_SECTORS) * kSec, SECURE_HEADER_SIZE);
    return idb_old_signed(l, h.empty() ? nullptr : h.data());
}

void add_old_parts(const View& v, Part& part, const STRUCT_IDB_OLD& l, bool signed_rsak)
{
    if (signed_rsak) {
        add_part(part, {"secure header", "RSAK secure header", "", v.base + l.ullDdrSector * kSec, SECURE_HEADER_SIZE});
        if (l.ullDdrSectors > IDB_RSAK_SECTORS)
            add_part(part, {"ddr", "DDR init image", "", v.base + (l.ullDdrSector + IDB_RSAK_SECTORS) * kSec,
                            (l.ullDdrSectors - IDB_RSAK_SECTORS) * kSec});
    } else if (l.ullDdrSectors) {
        add_part(part, {"ddr", "DDR init image", "", v.base + l.ullDdrSector * kSec, l.ullDdrSectors * kSec});
    }
    if (l.bNano)
        add_part(part, {"ddr copy", "second DDR copy", "", v.base + uint64_t(IDB_NANO_DDR_COPY_SECTOR) * kSec,
                        uint64_t(IDB_NANO_DDR_SECTORS) * kSec});
    if (l.ullLoaderSectors)
        add_part(part, {"loader", "loader image", "", v.base + l.ullLoaderSector * kSec, l.ullLoaderSectors * kSec});
}

// Sector 2's CRCs. After signing they still describe the IDBlock as it was
// before its secure header was added: sizes without the header's sectors,
// code after the header.
void check_old_crcs(Ctx& c, const View& v, const PartRef& ref, const STRUCT_IDB_OLD& l, bool signed_rsak)
{
    const ZT28_IDB_SEC2& s2 = l.sec2;
    uint8_t before[kSec];
    std::memcpy(before, l.sec[0], kSec);
    uint64_t code_off = uint64_t(IDB_HEADER_SECTORS) * kSec, code_len = l.ullCodeSectors * kSec;
    if (signed_rsak) {
        ZT28_IDB_SEC0 unsigned0 = idb_unsigned_sec0(l.sec0);
        std::memcpy(before, &unsigned0, kSec);
        code_off += SECURE_HEADER_SIZE;
        code_len -= SECURE_HEADER_SIZE;
    }
    uint16_t crc0 = crc16(before, kSec), crc1 = crc16(l.sec[1], kSec), crc3 = crc16(l.sec[3], kSec);
    bool ok = crc0 == s2.usSec0Crc && crc1 == s2.usSec1Crc && crc3 == s2.usSec3Crc;
    c.check("idblock header CRC-16", ok,
            ok ? "sectors 0, 1 and 3 match sector 2"
               : "sector 2 holds " + hex_text(s2.usSec0Crc, 4) + " " + hex_text(s2.usSec1Crc, 4) + " " +
                     hex_text(s2.usSec3Crc, 4) + ", computed " + hex_text(crc0, 4) + " " + hex_text(crc1, 4) +
                     " " + hex_text(crc3, 4),
            child_ref(ref, 2));
    uint32_t stored = s2.uiBootCodeCrc;
    c.crc32_fw(v, code_off, code_len, [&c, ref, stored](bool complete, uint32_t crc) {
        c.check("idblock boot code CRC-32", complete && crc == stored,
                complete ? "stored " + hex_text(stored) + ", computed " + hex_text(crc) : "the boot code is cut short",
                ref);
    });
}

}  // namespace

bool describe_idblock(Ctx& c, const View& v, Part& part, const PartRef& ref, bool whole_file)
{
    {
        NIDB_HEADER h;
        bool scrambled = false;
        if (plain_new_header(v, h, scrambled) && (h.uiTag == ZTSS_MAGIC || h.uiTag == ZTNS_MAGIC))
            return describe_new_idblock(c, v, part, ref, whole_file);
    }
    part.what = "IDBlock";
    // The shared reader, as a listing: each problem is noted and the read
    // goes on where it can.
    std::vector<uint8_t> head = v.bytes(0, static_cast<size_t>(std::min<uint64_t>(v.size, IDB_HEADER_SECTORS * kSec)));
    STRUCT_IDB_OLD l;
    uint32_t seen = 0;
    idb_read_old(head.data(), head.size(), v.size, whole_file, IDB_READ_BY_CHIP_TAG, l,
                 [&seen](ENUM_IDB_PROBLEM what, const STRUCT_IDB_OLD&) {
                     seen |= 1u << what;
                     return false;
                 });
    auto saw = [&seen](ENUM_IDB_PROBLEM what) { return (seen & (1u << what)) != 0; };
    // A file shorter than the header sectors (a new-format header cut short
    // among them) ends inside them, whatever its sector 0 holds.
    if (head.size() < IDB_HEADER_SECTORS * kSec || saw(IDB_HEADER_CUT)) {
        c.problem("idblock header", "the file ends inside the four header sectors", ref);
        return true;
    }
    if (saw(IDB_NO_TAG)) {
        c.problem("idblock header", "sector 0 carries no IDBlock tag", ref);
        return true;
    }
    char chip[5] = {};
    std::memcpy(chip, &l.sec1.uiChipTag, 4);
    add_text(part.fields, "layout", l.bNano ? "small-chip" : "standard");
    add_text(part.fields, "chip_tag", printable(chip, 4));
    add_bool(part.fields, "header_scrambled", l.bScrambledHeader);
    add_hex(part.fields, "rc4_flag", l.sec0.uiRc4Flag);

    add_layout_fields(part.fields, l);
    add_hex(part.fields, "sector0_crc", l.sec2.usSec0Crc, 4);
    add_hex(part.fields, "sector1_crc", l.sec2.usSec1Crc, 4);
    add_hex(part.fields, "sector3_crc", l.sec2.usSec3Crc, 4);
    add_hex(part.fields, "boot_code_crc", l.sec2.uiBootCodeCrc);
    const char* sec_what[IDB_HEADER_SECTORS] = {"header sector 0: tag and sizes", "header sector 1: chip and flash",
                                                "header sector 2: CRCs", "header sector 3: serial numbers"};
    for (uint32_t i = 0; i < IDB_HEADER_SECTORS; ++i)
        add_part(part, {"sector " + std::to_string(i), sec_what[i], "", v.base + uint64_t(i) * kSec, kSec});

    bool signed_rsak = rsak_signed(v, l);
    add_bool(part.fields, "signed", signed_rsak);
    if (saw(IDB_PARTS_OUTSIDE)) {
        c.problem("idblock sector layout", "the boot code runs past the end of the file", ref);
        return true;
    }
    add_old_parts(v, part, l, signed_rsak);
    part.size = l.ullTotalSectors * kSec;

    // Sector 2 carries CRCs only when it has the "CRC" tag (the merger's
    // IDBlocks; the programmer images' have an empty sector 2).
    bool has_crcs = std::memcmp(l.sec2.szCrcTag, "CRC", 4) == 0;
    add_bool(part.fields, "crcs", has_crcs);
    if (c.verify() && saw(IDB_DATA_OVER_CODE))
        c.check("idblock sector layout", false,
                "the data part (" + std::to_string(l.sec0.usBootDataSize) + " sectors) is longer than the boot code (" +
                    std::to_string(l.sec0.usBootCodeSize) + " sectors)",
                ref);
    if (c.verify() && whole_file)
        c.check("idblock sector layout", !saw(IDB_LENGTH),
                std::to_string(l.ullTotalSectors) + " sectors described, the file holds " +
                    std::to_string(v.size / kSec) + (v.size % kSec ? " and a part" : ""),
                ref);
    if (c.verify() && has_crcs)
        check_old_crcs(c, v, ref, l, signed_rsak);
    sig_check(c, v, l.ullTotalSectors * kSec, signed_rsak, whole_file, ref);
    return true;
}
