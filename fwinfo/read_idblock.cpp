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
    if (h.items[0].usOffset >= 8 && in_bounds(v.size, SECURE_HEADER_SIZE, SECURE_HEADER_SIZE))
        add_part(part, {"certificate", "certificate area", "", v.base + SECURE_HEADER_SIZE, SECURE_HEADER_SIZE});
    uint64_t off = uint64_t(h.items[0].usOffset) * kSec, len = uint64_t(h.items[0].usSize) * kSec;
    uint64_t end = SECURE_HEADER_SIZE;
    if (len && in_bounds(v.size, off, len)) {
        add_part(part, {"item 0", "boot code", "", v.base + off, len});
        end = std::max(end, off + len);
    } else if (len) {
        c.problem("idblock layout", "item 0 lies outside the file", ref);
    }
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

// Where the parts of a standard or small-chip IDBlock lie, in sectors.
struct OldLayout {
    uint64_t total = 0;  // the whole IDBlock
    uint64_t ddr_off = 4, ddr_len = 0, loader_off = 0, loader_len = 0, code_sectors = 0;
};

// The layout that sector 0 describes, with its fields.
OldLayout old_layout(const uint8_t* sec0, const ZT28_IDB_SEC0& s0, bool nano, std::vector<Field>& fields)
{
    OldLayout l;
    if (nano) {
        ZTNANO_IDB_SEC0 n0;
        std::memcpy(&n0, sec0, kSec);
        l.ddr_off = n0.dwNandBoot1stOffset;
        l.ddr_len = n0.dwNandBoot1stSize;
        l.loader_off = n0.dwNandBoot2Offset;
        l.loader_len = n0.dwNandBoot2Size;
        l.total = l.loader_off + l.loader_len;
        l.code_sectors = l.total >= 4 ? l.total - 4 : 0;
        add_number(fields, "ddr_sector", l.ddr_off);
        add_number(fields, "ddr_sectors", l.ddr_len);
        add_number(fields, "ddr_copy_sector", n0.dwNandBoot2stOffset);
        add_number(fields, "loader_sector", l.loader_off);
        add_number(fields, "loader_sectors", l.loader_len);
    } else {
        l.ddr_len = s0.usBootDataSize;
        l.loader_off = 4 + l.ddr_len;
        l.loader_len = s0.usBootCodeSize >= s0.usBootDataSize ? s0.usBootCodeSize - s0.usBootDataSize : 0;
        l.code_sectors = s0.usBootCodeSize;
        l.total = 4 + l.code_sectors;
        add_number(fields, "data_sectors", s0.usBootDataSize);
        add_number(fields, "code_sectors", s0.usBootCodeSize);
    }
    return l;
}

// The data part of a signed standard IDBlock starts with an "RSAK" header.
bool rsak_signed(const View& v, const ZT28_IDB_SEC0& s0, bool nano, const OldLayout& l)
{
    if (nano || l.ddr_len < 4)
        return false;
    std::vector<uint8_t> h = v.bytes(4 * kSec, SECURE_HEADER_SIZE);
    if (h.empty())
        return false;
    if ((s0.uiRc4Flag & 0xFF) == 0)
        rc4_blocks(h.data(), h.size(), RC4_TAIL::SCRAMBLE);
    return get_le32(h.data()) == RSAK_MAGIC;
}

void add_old_parts(const View& v, Part& part, const OldLayout& l, bool nano, bool signed_rsak)
{
    if (signed_rsak) {
        add_part(part, {"secure header", "RSAK secure header", "", v.base + 4 * kSec, SECURE_HEADER_SIZE});
        if (l.ddr_len > 4)
            add_part(part, {"ddr", "DDR init image", "", v.base + 8 * kSec, (l.ddr_len - 4) * kSec});
    } else if (l.ddr_len) {
        add_part(part, {"ddr", "DDR init image", "", v.base + l.ddr_off * kSec, l.ddr_len * kSec});
    }
    if (nano)
        add_part(part, {"ddr copy", "second DDR copy", "", v.base + 12 * kSec, 8 * kSec});
    if (l.loader_len)
        add_part(part, {"loader", "loader image", "", v.base + l.loader_off * kSec, l.loader_len * kSec});
}

// Sector 2's CRCs. After signing they still describe the IDBlock as it was
// before its secure header was added: sizes 4 sectors smaller, code after
// the header.
void check_old_crcs(Ctx& c, const View& v, const PartRef& ref, const uint8_t (*sec)[kSec], const ZT28_IDB_SEC0& s0,
                    const ZT28_IDB_SEC2& s2, const OldLayout& l, bool signed_rsak)
{
    uint8_t before[kSec];
    std::memcpy(before, sec[0], kSec);
    uint64_t code_off = 4 * kSec, code_len = l.code_sectors * kSec;
    if (signed_rsak) {
        ZT28_IDB_SEC0 unsigned0 = s0;
        unsigned0.usBootDataSize = static_cast<uint16_t>(s0.usBootDataSize - 4);
        unsigned0.usBootCodeSize = static_cast<uint16_t>(s0.usBootCodeSize - 4);
        std::memcpy(before, &unsigned0, kSec);
        code_off += SECURE_HEADER_SIZE;
        code_len -= SECURE_HEADER_SIZE;
    }
    uint16_t crc0 = crc16(before, kSec), crc1 = crc16(sec[1], kSec), crc3 = crc16(sec[3], kSec);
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
    uint8_t sec[4][kSec];
    if (!v.read(0, sec, sizeof(sec))) {
        c.problem("idblock header", "the file ends inside the four header sectors", ref);
        return true;
    }
    bool scrambled = get_le32(sec[0]) != IDB_TAG;
    ZT28_IDB_SEC1 s1;
    std::memcpy(&s1, sec[1], kSec);
    bool nano = s1.uiChipTag == IDB_CHIP_TAG_NANO;
    if (scrambled) {
        rc4(sec[0], kSec);
        rc4(sec[2], kSec);
        if (!nano)
            rc4(sec[3], kSec);
    }
    ZT28_IDB_SEC0 s0;
    ZT28_IDB_SEC2 s2;
    std::memcpy(&s0, sec[0], kSec);
    std::memcpy(&s2, sec[2], kSec);
    char chip[5] = {};
    std::memcpy(chip, &s1.uiChipTag, 4);
    add_text(part.fields, "layout", nano ? "small-chip" : "standard");
    add_text(part.fields, "chip_tag", printable(chip, 4));
    add_bool(part.fields, "header_scrambled", scrambled);
    add_hex(part.fields, "rc4_flag", s0.uiRc4Flag);

    OldLayout l = old_layout(sec[0], s0, nano, part.fields);
    add_hex(part.fields, "sector0_crc", s2.usSec0Crc, 4);
    add_hex(part.fields, "sector1_crc", s2.usSec1Crc, 4);
    add_hex(part.fields, "sector3_crc", s2.usSec3Crc, 4);
    add_hex(part.fields, "boot_code_crc", s2.uiBootCodeCrc);
    const char* sec_what[4] = {"header sector 0: tag and sizes", "header sector 1: chip and flash",
                               "header sector 2: CRCs", "header sector 3: serial numbers"};
    for (int i = 0; i < 4; ++i)
        add_part(part, {"sector " + std::to_string(i), sec_what[i], "", v.base + uint64_t(i) * kSec, kSec});

    bool signed_rsak = rsak_signed(v, s0, nano, l);
    add_bool(part.fields, "signed", signed_rsak);
    bool layout_ok = l.ddr_off >= 4 && in_bounds(v.size / kSec, l.ddr_off, l.ddr_len) &&
                     in_bounds(v.size / kSec, l.loader_off, l.loader_len) && l.total >= 4;
    if (!layout_ok) {
        c.problem("idblock sector layout", "the boot code runs past the end of the file", ref);
        return true;
    }
    add_old_parts(v, part, l, nano, signed_rsak);
    part.size = l.total * kSec;

    // Sector 2 carries CRCs only when it has the "CRC" tag (the merger's
    // IDBlocks; the programmer images' have an empty sector 2).
    bool has_crcs = std::memcmp(s2.szCrcTag, "CRC", 4) == 0;
    add_bool(part.fields, "crcs", has_crcs);
    if (c.verify() && whole_file)
        c.check("idblock sector layout", v.size == l.total * kSec,
                std::to_string(l.total) + " sectors described, the file holds " + std::to_string(v.size / kSec) +
                    (v.size % kSec ? " and a part" : ""),
                ref);
    if (c.verify() && has_crcs)
        check_old_crcs(c, v, ref, sec, s0, s2, l, signed_rsak);
    sig_check(c, v, l.total * kSec, signed_rsak, whole_file, ref);
    return true;
}
