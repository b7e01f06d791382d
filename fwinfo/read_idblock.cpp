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

    uint64_t total = 0;  // sectors of the whole IDBlock
    uint64_t ddr_off = 4, ddr_len = 0, loader_off = 0, loader_len = 0, code_sectors = 0;
    if (nano) {
        ZTNANO_IDB_SEC0 n0;
        std::memcpy(&n0, sec[0], kSec);
        ddr_off = n0.dwNandBoot1stOffset;
        ddr_len = n0.dwNandBoot1stSize;
        loader_off = n0.dwNandBoot2Offset;
        loader_len = n0.dwNandBoot2Size;
        total = loader_off + loader_len;
        code_sectors = total >= 4 ? total - 4 : 0;
        add_number(part.fields, "ddr_sector", ddr_off);
        add_number(part.fields, "ddr_sectors", ddr_len);
        add_number(part.fields, "ddr_copy_sector", n0.dwNandBoot2stOffset);
        add_number(part.fields, "loader_sector", loader_off);
        add_number(part.fields, "loader_sectors", loader_len);
    } else {
        ddr_len = s0.usBootDataSize;
        loader_off = 4 + ddr_len;
        loader_len = s0.usBootCodeSize >= s0.usBootDataSize ? s0.usBootCodeSize - s0.usBootDataSize : 0;
        code_sectors = s0.usBootCodeSize;
        total = 4 + code_sectors;
        add_number(part.fields, "data_sectors", s0.usBootDataSize);
        add_number(part.fields, "code_sectors", s0.usBootCodeSize);
    }
    add_hex(part.fields, "sector0_crc", s2.usSec0Crc, 4);
    add_hex(part.fields, "sector1_crc", s2.usSec1Crc, 4);
    add_hex(part.fields, "sector3_crc", s2.usSec3Crc, 4);
    add_hex(part.fields, "boot_code_crc", s2.uiBootCodeCrc);
    const char* sec_what[4] = {"header sector 0: tag and sizes", "header sector 1: chip and flash",
                               "header sector 2: CRCs", "header sector 3: serial numbers"};
    for (int i = 0; i < 4; ++i)
        add_part(part, {"sector " + std::to_string(i), sec_what[i], "", v.base + uint64_t(i) * kSec, kSec});

    // The data part of a signed standard IDBlock starts with an "RSAK" header.
    bool scrambled_parts = (s0.uiRc4Flag & 0xFF) == 0;
    bool signed_rsak = false;
    if (!nano && ddr_len >= 4) {
        std::vector<uint8_t> h = v.bytes(4 * kSec, SECURE_HEADER_SIZE);
        if (!h.empty()) {
            if (scrambled_parts)
                rc4_blocks(h.data(), h.size(), RC4_TAIL::SCRAMBLE);
            signed_rsak = get_le32(h.data()) == RSAK_MAGIC;
        }
    }
    add_bool(part.fields, "signed", signed_rsak);
    bool layout_ok = ddr_off >= 4 && in_bounds(v.size / kSec, ddr_off, ddr_len) &&
                     in_bounds(v.size / kSec, loader_off, loader_len) && total >= 4;
    if (!layout_ok) {
        c.problem("idblock sector layout", "the boot code runs past the end of the file", ref);
        return true;
    }
    if (signed_rsak) {
        add_part(part, {"secure header", "RSAK secure header", "", v.base + 4 * kSec, SECURE_HEADER_SIZE});
        if (ddr_len > 4)
            add_part(part, {"ddr", "DDR init image", "", v.base + 8 * kSec, (ddr_len - 4) * kSec});
    } else if (ddr_len) {
        add_part(part, {"ddr", "DDR init image", "", v.base + ddr_off * kSec, ddr_len * kSec});
    }
    if (nano)
        add_part(part, {"ddr copy", "second DDR copy", "", v.base + 12 * kSec, 8 * kSec});
    if (loader_len)
        add_part(part, {"loader", "loader image", "", v.base + loader_off * kSec, loader_len * kSec});
    part.size = total * kSec;

    // Sector 2 carries CRCs only when it has the "CRC" tag (the merger's
    // IDBlocks; the programmer images' have an empty sector 2). After
    // signing they still describe the IDBlock as it was before its secure
    // header was added: sizes 4 sectors smaller, code after the header.
    bool has_crcs = std::memcmp(s2.szCrcTag, "CRC", 4) == 0;
    add_bool(part.fields, "crcs", has_crcs);
    if (c.verify()) {
        if (whole_file)
            c.check("idblock sector layout", v.size == total * kSec,
                    std::to_string(total) + " sectors described, the file holds " +
                        std::to_string(v.size / kSec) + (v.size % kSec ? " and a part" : ""),
                    ref);
    }
    if (c.verify() && has_crcs) {
        uint8_t before[kSec];
        std::memcpy(before, sec[0], kSec);
        uint64_t code_off = 4 * kSec, code_len = code_sectors * kSec;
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
                         hex_text(s2.usSec3Crc, 4) + ", computed " + hex_text(crc0, 4) + " " +
                         hex_text(crc1, 4) + " " + hex_text(crc3, 4),
                child_ref(ref, 2));
        uint32_t stored = s2.uiBootCodeCrc;
        c.crc32_fw(v, code_off, code_len, [&c, ref, stored](bool complete, uint32_t crc) {
            c.check("idblock boot code CRC-32", complete && crc == stored,
                    complete ? "stored " + hex_text(stored) + ", computed " + hex_text(crc)
                             : "the boot code is cut short",
                    ref);
        });
    }
    sig_check(c, v, total * kSec, signed_rsak, whole_file, ref);
    return true;
}
