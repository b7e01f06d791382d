// Firmware.img of Bindery: header, partition table, vendor space, the
// IDBlock partition with its two copies, the user partitions and the backup
// block (layout in common/formats/firmware_img.h); Firmware.md5 beside it.
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/firmware_img.h"
#include "fwinfo/inspect.h"
#include "fwinfo/source.h"

namespace {

std::string dir_of_path(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

void add_header_fields(std::vector<Field>& fields, const STRUCT_FW_HEADER& h)
{
    const std::string date = iso_time(h.dtReleaseDataTime.year, h.dtReleaseDataTime.month, h.dtReleaseDataTime.day,
                                      h.dtReleaseDataTime.hour, h.dtReleaseDataTime.min, h.dtReleaseDataTime.sec);
    // Major is the top byte, minor the next byte and the last number the low 16 bits: 0x08010005
    // prints as 8.1.5.
    add_text(fields, "version", std::to_string(h.uiFwVer >> 24) + "." + std::to_string(h.uiFwVer >> 16 & 0xFF) + "." +
                                    std::to_string(h.uiFwVer & 0xFFFF));
    add_text(fields, "release_time", date);
    add_number(fields, "header_size", h.uiSize);
    add_number(fields, "entry_count", h.uiPartEntryCount);
    add_number(fields, "entry_size", h.uiPartEntrySize);
    add_number(fields, "backup_sector", h.uiBackupPartEntryOffset);
    add_hex(fields, "entries_crc", h.uiPartEntryCrc);
    add_hex(fields, "header_crc", h.uiHeaderCrc);
}

// What a partition holds: the IDBlock partition its two copies (at the
// start and half-way), a user partition its image.
void describe_contents(Ctx& c, const View& v, Part& pp, const PartRef& pref, const STRUCT_PART_ENTRY& e,
                       uint64_t off, uint64_t size)
{
    if (e.emPartType == PART_IDBLOCK) {
        for (uint64_t at : {uint64_t(0), size / 2}) {
            // Each copy is bounded by the partition, not the file. In a partition of 8 sectors the
            // second copy starts at sector 4; with 3 sectors of data both are listed, with 5 the
            // second would end at 9 and only the first gets a row.
            if (!in_bounds(size, at, e.uiDataLength))
                continue;
            size_t k = add_part(pp, {at ? "idblock copy" : "idblock", "IDBlock", "", v.base + off + at,
                                     e.uiDataLength});
            describe(c, v.sub(off + at, e.uiDataLength), pp.parts[k], child_ref(pref, k), false);
        }
    } else if (e.uiDataLength <= size) {
        size_t k = add_part(pp, {"image", "partition image", "", v.base + off, e.uiDataLength});
        // The parts of the image go below pp.parts[k], so pp.parts itself must not grow while
        // describe holds this reference. A false return replaces the general text set above.
        if (!describe(c, v.sub(off, e.uiDataLength), pp.parts[k], child_ref(pref, k), false))
            pp.parts[k].what = "partition image (unknown format)";
    }
}

// The table must hold count entries of exactly sizeof(STRUCT_PART_ENTRY) bytes, which the caller
// checks first. A count of 0 lists nothing and reports nothing.
void add_partitions(Ctx& c, const View& v, Part& part, const PartRef& ref, const uint8_t* table, uint32_t count)
{
    bool inside = true;
    std::string outside;
    for (uint32_t i = 0; i < count; ++i) {
        STRUCT_PART_ENTRY e;
        std::memcpy(&e, table + i * sizeof(e), sizeof(e));
        std::string name = printable(e.szName, sizeof(e.szName));
        // The casts make both products 64-bit; in 32 bits, a partition at or past 4 GiB would wrap
        // to a low offset and could pass the bounds test.
        uint64_t off = uint64_t(e.uiPartOffset) * SECTOR_SIZE, size = uint64_t(e.uiPartSize) * SECTOR_SIZE;
        // A partition that does not fit gets no row, but the walk goes on with the next entry. One
        // problem is reported after the loop, naming the last such partition: if entries 2 and 5
        // are outside, it names 5.
        if (!in_bounds(v.size, off, size)) {
            inside = false;
            outside = name;
            continue;
        }
        std::string what = e.emPartType == PART_VENDOR ? "vendor partition"
                           : e.emPartType == PART_IDBLOCK ? "IDBlock partition"
                                                          : "user partition, type " + hex_text(e.emPartType);
        // Listed offsets include v.base, while reads and sub-views take off alone, relative to
        // this view.
        Part p{name, what, "", v.base + off, size};
        add_hex(p.fields, "type", e.emPartType);
        add_number(p.fields, "data_length", e.uiDataLength);
        add_hex(p.fields, "property", e.uiPartProperty);
        size_t idx = add_part(part, p);
        // Vendor partitions and entries with a data length of 0 keep their row and fields, but
        // nothing is listed below them.
        if (e.emPartType != PART_VENDOR && e.uiDataLength)
            describe_contents(c, v, part.parts[idx], child_ref(ref, idx), e, off, size);
    }
    if (!inside)
        c.problem("firmware partitions inside the image", "partition " + outside + " lies outside the file", ref);
}

// The backup block: the table, then the header, at the sector the header names.
void add_backup(Ctx& c, const View& v, Part& part, const PartRef& ref, const uint8_t* block, uint32_t sector)
{
    uint64_t boff = uint64_t(sector) * SECTOR_SIZE;
    if (!in_bounds(v.size, boff, FW_BLOCK_BYTES)) {
        c.problem("firmware backup block", "the backup block lies outside the file", ref);
        return;
    }
    size_t bp = add_part(part, {"backup block", "copy of the table and the header", "", v.base + boff, FW_BLOCK_BYTES});
    if (c.verify()) {
        uint8_t b[FW_BLOCK_BYTES];
        // The backup stores the two pieces in the reverse order of the primary block, so its start
        // is compared with the bytes after the first sector and its end with that first sector.
        // The read comes first in the chain, so b is not compared unless it was filled.
        bool same = v.read(boff, b, sizeof(b)) && std::memcmp(b, block + SECTOR_SIZE, FW_TABLE_BYTES) == 0 &&
                    std::memcmp(b + FW_TABLE_BYTES, block, SECTOR_SIZE) == 0;
        c.check("firmware backup block", same,
                same ? "table and header equal the primary ones" : "the backup differs from the primary",
                child_ref(ref, bp));
    }
}

// Firmware.md5 beside the image: 16 raw bytes of its MD5.
void check_md5(Ctx& c, const View& v, const PartRef& ref, const std::string& path)
{
    std::string md5_path = dir_of_path(path) + "Firmware.md5";
    Source md5;
    uint8_t want[16];
    // A file that is missing, unreadable or not exactly 16 bytes long adds no check at all; 32 hex
    // digits of text, for instance, are ignored.
    if (md5.open(md5_path) && md5.size() == 16 && md5.read(0, want, 16)) {
        std::string stored = hex_bytes(want, 16);
        // ref and stored are captured by value, so the callback does not depend on locals of this
        // function, whenever it is run. Only c is held by reference and must still exist then.
        c.digest(v, 0, v.size, "MD5", [&c, ref, stored](bool complete, const std::string& raw) {
            std::string got = hex_bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
            c.check("Firmware.md5", complete && got == stored, "Firmware.md5 holds " + stored + ", computed " + got,
                    ref);
        });
    }
}

}  // namespace

// Returns true on every path, also where a problem ends the walk early; fields and parts added up
// to that point stay in the listing.
bool describe_firmware_img(Ctx& c, const View& v, Part& part, const PartRef& ref, const std::string& path)
{
    part.what = "firmware image";
    uint8_t block[FW_BLOCK_BYTES];
    // Header and table are read in one go, so a file shorter than both gets neither header fields
    // nor parts.
    if (!v.read(0, block, sizeof(block))) {
        c.problem("firmware header", "the file ends inside the header and table", ref);
        return true;
    }
    STRUCT_FW_HEADER h;
    std::memcpy(&h, block, sizeof(h));
    add_header_fields(part.fields, h);
    size_t hp = add_part(part, {"header", "firmware header", "", v.base, SECTOR_SIZE});
    size_t tp = add_part(part, {"partition table", "partition entries", "", v.base + SECTOR_SIZE, FW_TABLE_BYTES});
    if (c.verify()) {
        // The sum covers the bytes before uiHeaderCrc and so leaves out the stored value itself. A
        // mismatch is recorded, but the walk continues with the same header.
        uint32_t hcrc = crc32(block, offsetof(STRUCT_FW_HEADER, uiHeaderCrc));
        c.check("firmware header CRC-32", hcrc == h.uiHeaderCrc,
                "stored " + hex_text(h.uiHeaderCrc) + ", computed " + hex_text(hcrc), child_ref(ref, hp));
    }
    // This must come before the table CRC and add_partitions, as both step through block by this
    // count and the size of the struct. It does not depend on verify().
    if (h.uiPartEntryCount > FW_MAX_ENTRIES || h.uiPartEntrySize != sizeof(STRUCT_PART_ENTRY)) {
        c.problem("firmware partition table", "entry count " + std::to_string(h.uiPartEntryCount) +
                  " or entry size " + std::to_string(h.uiPartEntrySize) + " does not fit the table", ref);
        return true;
    }
    if (c.verify()) {
        // Only the entries in use are summed: with a count of 3, a change in a later slot does not
        // alter this CRC, though the backup comparison covers the whole table.
        uint32_t tcrc = crc32(block + SECTOR_SIZE, h.uiPartEntryCount * sizeof(STRUCT_PART_ENTRY));
        c.check("firmware table CRC-32", tcrc == h.uiPartEntryCrc,
                "stored " + hex_text(h.uiPartEntryCrc) + ", computed " + hex_text(tcrc), child_ref(ref, tp));
    }
    add_partitions(c, v, part, ref, block + SECTOR_SIZE, h.uiPartEntryCount);
    add_backup(c, v, part, ref, block, h.uiBackupPartEntryOffset);
    // Without a path there is no directory in which to look for the MD5 file.
    if (c.verify() && !path.empty())
        check_md5(c, v, ref, path);
    return true;
}
