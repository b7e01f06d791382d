// Programmer images with a GUID partition table (eMMC and SPI NOR): the
// protective MBR, the primary header and array, the partitions, the backup
// array and header when there are any, and the IDBlock copies in the space
// before the first partition. Layout in common/formats/gpt.h.
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/gpt.h"
#include "common/formats/idblock.h"
#include "fwinfo/inspect.h"

namespace {

std::string entry_name(const GPT_ENTRY& e)
{
    std::string s;
    for (uint32_t i = 0; i < GPT_NAME_UNITS && e.name[i]; ++i)
        s += e.name[i] >= 0x20 && e.name[i] < 0x7F ? static_cast<char>(e.name[i]) : '?';
    return s;
}

bool zero_guid(const uint8_t* g)
{
    for (int i = 0; i < 16; ++i)
        if (g[i])
            return false;
    return true;
}

// Header CRC: over header-size bytes with the CRC field zero.
uint32_t header_crc(const uint8_t* sector, uint32_t size)
{
    std::vector<uint8_t> h(sector, sector + size);
    put_le32(h.data() + offsetof(GPT_HEADER, uiHeaderCrc), 0);
    return crc32_le(h.data(), size, 0);
}

void look_for_idblock(Ctx& c, const View& v, Part& part, const PartRef& ref, uint64_t sector,
                      const char* name)
{
    uint64_t off = sector * SECTOR_SIZE;
    if (!in_bounds(v.size, off, 4 * SECTOR_SIZE))
        return;
    View w = v.sub(off, v.size - off);
    if (detect_format(w, false) != "idblock")
        return;
    size_t i = add_part(part, {name, "IDBlock copy", "", v.base + off, 4 * SECTOR_SIZE});
    describe(c, w, part.parts[i], child_ref(ref, i), false);
}

void add_header_fields(std::vector<Field>& f, const GPT_MBR& mbr, const GPT_HEADER& h)
{
    add_bool(f, "protective_mbr", mbr.usBootSignature == 0xAA55 && mbr.records[0].ucType == GPT_MBR_TYPE_PROTECTIVE);
    add_hex(f, "revision", h.uiRevision);
    add_number(f, "header_size", h.uiHeaderSize);
    add_hex(f, "header_crc", h.uiHeaderCrc);
    add_number(f, "current_lba", h.ullCurrentLba);
    add_number(f, "backup_lba", h.ullBackupLba);
    add_number(f, "first_usable_lba", h.ullFirstUsableLba);
    add_number(f, "last_usable_lba", h.ullLastUsableLba);
    add_text(f, "disk_guid", guid_text(h.diskGuid));
    add_number(f, "entries_lba", h.ullEntriesLba);
    add_number(f, "entry_count", h.uiEntryCount);
    add_number(f, "entry_size", h.uiEntrySize);
    add_hex(f, "entries_crc", h.uiEntriesCrc);
}

// The entries whose type GUID is set, and the lowest first sector among them.
std::vector<GPT_ENTRY> used_entries(const View& v, const GPT_HEADER& h, uint64_t array_off, uint64_t* first_lba)
{
    *first_lba = UINT64_MAX;
    std::vector<GPT_ENTRY> used;
    for (uint32_t i = 0; i < h.uiEntryCount; ++i) {
        GPT_ENTRY e;
        if (!v.record(array_off + uint64_t(i) * h.uiEntrySize, &e))
            break;
        if (zero_guid(e.typeGuid))
            continue;
        used.push_back(e);
        *first_lba = std::min(*first_lba, e.ullFirstLba);
    }
    return used;
}

// IDBlock copies before the first partition: the first at the sector eMMC
// and SPI NOR share, then the second copy of either medium.
void look_for_idblocks(Ctx& c, const View& v, Part& part, const PartRef& ref, uint64_t first_lba)
{
    look_for_idblock(c, v, part, ref, IDB_FIRST_COPY_SECTOR, "idblock");
    if (part.parts.empty() || part.parts.back().name != "idblock")
        return;
    uint64_t len = part.parts.back().size / SECTOR_SIZE;
    const uint64_t seconds[] = {idb_placement(IDB_MEDIUM_EMMC, len).sectors[1],
                                idb_placement(IDB_MEDIUM_SPINOR, len).sectors[1]};
    for (uint64_t s : seconds)
        if (s + len <= first_lba && s >= IDB_FIRST_COPY_SECTOR + len) {
            size_t before = part.parts.size();
            look_for_idblock(c, v, part, ref, s, "idblock copy");
            if (part.parts.size() > before)
                break;
        }
}

// Lists the partitions, then describes their contents once the table is
// listed, so that a table that holds itself cannot crowd out its own
// partitions.
void add_partitions(Ctx& c, const View& v, Part& part, const PartRef& ref, const GPT_HEADER& h,
                    const std::vector<GPT_ENTRY>& used)
{
    bool bad_range = false;
    std::string bad;
    struct Inside {
        size_t idx;
        uint64_t off, size;
    };
    std::vector<Inside> inside;
    for (const GPT_ENTRY& e : used) {
        if (!c.take_part()) {
            add_bool(part.fields, "parts_not_listed", true);
            break;
        }
        std::string name = entry_name(e);
        if (e.ullLastLba < e.ullFirstLba || e.ullFirstLba < h.ullFirstUsableLba ||
            e.ullLastLba > h.ullLastUsableLba) {
            bad_range = true;
            bad = name;
        }
        uint64_t sectors = e.ullLastLba >= e.ullFirstLba ? e.ullLastLba - e.ullFirstLba + 1 : 0;
        std::string what = "partition, sectors " + std::to_string(e.ullFirstLba) + ".." +
                           std::to_string(e.ullLastLba);
        if (e.ullAttributes & GPT_ATTR_BOOTABLE)
            what += ", bootable";
        uint64_t off = e.ullFirstLba * SECTOR_SIZE;
        uint64_t size = sectors * SECTOR_SIZE;
        if (e.ullFirstLba > UINT64_MAX / SECTOR_SIZE || sectors > UINT64_MAX / SECTOR_SIZE) {
            bad_range = true;
            bad = name;
            continue;
        }
        Part p{name, what, "", v.base + off, size};
        add_text(p.fields, "type_guid", guid_text(e.typeGuid));
        add_text(p.fields, "unique_guid", guid_text(e.uniqueGuid));
        add_number(p.fields, "first_lba", e.ullFirstLba);
        add_number(p.fields, "last_lba", e.ullLastLba);
        add_hex(p.fields, "attributes", e.ullAttributes, 16);
        if (off + size > v.size)
            add_bool(p.fields, "past_end_of_file", true);
        size_t idx = add_part(part, p);
        if (off < v.size && size)
            inside.push_back({idx, off, size});
    }
    for (const Inside& in : inside)
        describe(c, v.sub(in.off, in.size), part.parts[in.idx], child_ref(ref, in.idx), false);
    if (c.verify())
        c.check("gpt partitions in the usable range", !bad_range,
                bad_range ? "partition " + bad + " lies outside the usable sectors"
                          : std::to_string(used.size()) + " partitions",
                ref);
}

// Backup header in the last sector of the disk, when the file holds it.
void add_backup(Ctx& c, const View& v, Part& part, const PartRef& ref, const GPT_HEADER& h, uint64_t array_bytes)
{
    if (!h.ullBackupLba || h.ullBackupLba >= v.size / SECTOR_SIZE)
        return;
    uint8_t b[SECTOR_SIZE];
    if (!v.read(h.ullBackupLba * SECTOR_SIZE, b, SECTOR_SIZE) || get_le64(b) != GPT_SIGNATURE)
        return;
    GPT_HEADER bh;
    std::memcpy(&bh, b, sizeof(bh));
    uint64_t boff = bh.ullEntriesLba * SECTOR_SIZE;
    bool barray = bh.ullEntriesLba < v.size / SECTOR_SIZE && in_bounds(v.size, boff, array_bytes);
    if (barray) {
        size_t ba = add_part(part, {"backup entries", "backup partition array", "", v.base + boff, array_bytes});
        if (c.verify()) {
            uint32_t stored = bh.uiEntriesCrc;
            PartRef bref = child_ref(ref, ba);
            c.crc32_std(v, boff, array_bytes, [&c, bref, stored](bool complete, uint32_t crc) {
                c.check("gpt backup entries CRC-32", complete && crc == stored,
                        "stored " + hex_text(stored) + ", computed " + hex_text(crc), bref);
            });
        }
    }
    size_t bp = add_part(part, {"backup header", "backup GPT header", "", v.base + h.ullBackupLba * SECTOR_SIZE,
                                SECTOR_SIZE});
    if (c.verify()) {
        bool size_ok = bh.uiHeaderSize >= GPT_HEADER_SIZE && bh.uiHeaderSize <= SECTOR_SIZE;
        uint32_t crc = size_ok ? header_crc(b, bh.uiHeaderSize) : 0;
        c.check("gpt backup header CRC-32", size_ok && crc == bh.uiHeaderCrc,
                "stored " + hex_text(bh.uiHeaderCrc) + ", computed " + hex_text(crc), child_ref(ref, bp));
    }
}

}  // namespace

bool describe_gpt(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "programmer image with a GUID partition table";
    uint8_t sec[2][SECTOR_SIZE];
    if (!v.read(0, sec, sizeof(sec))) {
        c.problem("gpt header", "the file ends inside the GPT header", ref);
        return true;
    }
    GPT_MBR mbr;
    GPT_HEADER h;
    std::memcpy(&mbr, sec[0], sizeof(mbr));
    std::memcpy(&h, sec[1], sizeof(h));
    add_header_fields(part.fields, mbr, h);

    add_part(part, {"protective MBR", "MBR with one 0xEE record", "", v.base, SECTOR_SIZE});
    size_t hdr_part = add_part(part, {"gpt header", "primary GPT header", "", v.base + SECTOR_SIZE, SECTOR_SIZE});
    if (h.uiHeaderSize < GPT_HEADER_SIZE || h.uiHeaderSize > SECTOR_SIZE) {
        c.problem("gpt header", "header size " + std::to_string(h.uiHeaderSize) + " is not 92..512", ref);
        return true;
    }
    uint32_t hcrc = header_crc(sec[1], h.uiHeaderSize);
    if (c.verify())
        c.check("gpt header CRC-32", hcrc == h.uiHeaderCrc,
                "stored " + hex_text(h.uiHeaderCrc) + ", computed " + hex_text(hcrc), child_ref(ref, hdr_part));
    uint64_t array_bytes = uint64_t(h.uiEntryCount) * h.uiEntrySize;
    uint64_t array_off = h.ullEntriesLba * SECTOR_SIZE;
    if (h.uiEntrySize < sizeof(GPT_ENTRY) || h.uiEntryCount > 4096 || h.ullEntriesLba > v.size / SECTOR_SIZE ||
        !in_bounds(v.size, array_off, array_bytes)) {
        c.problem("gpt partition array", "the partition array lies outside the file", ref);
        return true;
    }
    size_t arr_part = add_part(part, {"gpt entries", std::to_string(h.uiEntryCount) + " partition entries",
                                      "", v.base + array_off, array_bytes});
    if (c.verify()) {
        uint32_t stored = h.uiEntriesCrc;
        PartRef aref = child_ref(ref, arr_part);
        c.crc32_std(v, array_off, array_bytes, [&c, aref, stored](bool complete, uint32_t crc) {
            c.check("gpt entries CRC-32", complete && crc == stored,
                    complete ? "stored " + hex_text(stored) + ", computed " + hex_text(crc)
                             : "the partition array is cut short",
                    aref);
        });
    }
    uint64_t first_lba;
    std::vector<GPT_ENTRY> used = used_entries(v, h, array_off, &first_lba);
    add_number(part.fields, "partitions", used.size());
    look_for_idblocks(c, v, part, ref, first_lba);
    add_partitions(c, v, part, ref, h, used);
    add_backup(c, v, part, ref, h, array_bytes);
    return true;
}
