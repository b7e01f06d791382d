// Programmer images with a GUID partition table (eMMC and SPI NOR): the
// protective MBR, the primary header and array, the partitions, the backup
// array and header when there are any, and the IDBlock copies in the space
// before the first partition. Layout in common/formats/gpt.h.
#include <algorithm>

#include "common/bytes.h"
#include "common/formats/gpt.h"
#include "common/formats/idblock.h"
#include "fwinfo/inspect.h"

namespace {

// The shared GPT reader over a view, as a listing: every problem is noted
// and the walk goes on where the reader lets it. The used entries are kept
// with whether their sectors failed the check.
class CGptListing : public CGptWalker {
public:
    struct Used {
        GPT_ENTRY entry;
        bool bad_range;
    };

    explicit CGptListing(const View& v) : m_view(v) {}
    bool read(uint64_t off, void* buf, size_t n) override { return m_view.read(off, buf, n); }
    bool problem(ENUM_GPT_PROBLEM what, const STRUCT_GPT_TABLE&, const STRUCT_GPT_SLOT*) override
    {
        m_seen |= 1u << what;
        m_bad_entry = what == GPT_ENTRY_RANGE;
        return false;
    }
    bool entry(const STRUCT_GPT_SLOT& s) override
    {
        used.push_back({s.entry, m_bad_entry});
        m_bad_entry = false;
        const uint64_t first = s.entry.ullFirstLba;  // a packed field: copied, not bound
        first_lba = std::min(first_lba, first);
        return true;
    }
    bool saw(ENUM_GPT_PROBLEM what) const { return m_seen & (1u << what); }

    std::vector<Used> used;
    uint64_t first_lba = UINT64_MAX;  // the lowest first sector of the used entries

private:
    const View& m_view;
    uint32_t m_seen = 0;
    bool m_bad_entry = false;
};

void look_for_idblock(Ctx& c, const View& v, Part& part, const PartRef& ref, uint64_t sector,
                      const char* name)
{
    uint64_t off = sector * SECTOR_SIZE;
    if (!in_bounds(v.size, off, uint64_t(IDB_HEADER_SECTORS) * SECTOR_SIZE))
        return;
    View w = v.sub(off, v.size - off);
    if (detect_format(w, false) != "idblock")
        return;
    size_t i = add_part(part, {name, "IDBlock copy", "", v.base + off, uint64_t(IDB_HEADER_SECTORS) * SECTOR_SIZE});
    describe(c, w, part.parts[i], child_ref(ref, i), false);
}

void add_header_fields(std::vector<Field>& f, const GPT_MBR& mbr, const GPT_HEADER& h)
{
    add_bool(f, "protective_mbr", gpt_mbr_protective(mbr));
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
void add_partitions(Ctx& c, const View& v, Part& part, const PartRef& ref, const std::vector<CGptListing::Used>& used)
{
    bool bad_range = false;
    std::string bad;
    struct Inside {
        size_t idx;
        uint64_t off, size;
    };
    std::vector<Inside> inside;
    for (const CGptListing::Used& u : used) {
        if (!c.take_part()) {
            add_bool(part.fields, "parts_not_listed", true);
            break;
        }
        const GPT_ENTRY& e = u.entry;
        std::string name = gpt_entry_name(e);
        if (u.bad_range) {
            bad_range = true;
            bad = name;
        }
        // An entry whose bytes do not fit 64 bits has failed the range check.
        uint64_t sectors = gpt_entry_sectors(e);
        if (e.ullFirstLba > UINT64_MAX / SECTOR_SIZE || sectors > UINT64_MAX / SECTOR_SIZE)
            continue;
        std::string what = "partition, sectors " + std::to_string(e.ullFirstLba) + ".." +
                           std::to_string(e.ullLastLba);
        if (e.ullAttributes & GPT_ATTR_BOOTABLE)
            what += ", bootable";
        uint64_t off = e.ullFirstLba * SECTOR_SIZE;
        uint64_t size = sectors * SECTOR_SIZE;
        Part p{name, what, "", v.base + off, size};
        add_text(p.fields, "type_guid", guid_text(e.typeGuid));
        add_text(p.fields, "unique_guid", guid_text(e.uniqueGuid));
        add_number(p.fields, "first_lba", e.ullFirstLba);
        add_number(p.fields, "last_lba", e.ullLastLba);
        add_hex(p.fields, "attributes", e.ullAttributes, 16);
        if (!in_bounds(v.size, off, size))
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

// The data check of a partition array's CRC-32, in the single pass; the
// primary's says when the file ends inside the array.
void check_array_crc(Ctx& c, const View& v, const STRUCT_GPT_TABLE& t, bool primary, const PartRef& aref)
{
    uint32_t stored = t.header.uiEntriesCrc;
    c.crc32_std(v, t.ullArrayOffset, t.ullArrayBytes, [&c, aref, stored, primary](bool complete, uint32_t crc) {
        c.check(primary ? "gpt entries CRC-32" : "gpt backup entries CRC-32", complete && crc == stored,
                complete || !primary ? "stored " + hex_text(stored) + ", computed " + hex_text(crc)
                                     : "the partition array is cut short",
                aref);
    });
}

// Backup header in the last sector of the disk, when the file holds it.
void add_backup(Ctx& c, const View& v, Part& part, const PartRef& ref, const GPT_HEADER& h)
{
    if (!h.ullBackupLba || h.ullBackupLba >= v.size / SECTOR_SIZE)
        return;
    CGptListing w(v);
    STRUCT_GPT_TABLE bt;
    bool array_ok = gpt_read_header(v.size, h.ullBackupLba, w, bt);
    if (w.saw(GPT_CUT) || w.saw(GPT_NO_SIGNATURE))
        return;
    if (array_ok) {
        size_t ba = add_part(part, {"backup entries", "backup partition array", "", v.base + bt.ullArrayOffset,
                                    bt.ullArrayBytes});
        if (c.verify())
            check_array_crc(c, v, bt, false, child_ref(ref, ba));
    }
    size_t bp = add_part(part, {"backup header", "backup GPT header", "", v.base + h.ullBackupLba * SECTOR_SIZE,
                                SECTOR_SIZE});
    if (c.verify())
        c.check("gpt backup header CRC-32", !w.saw(GPT_BAD_HEADER_SIZE) && !w.saw(GPT_BAD_HEADER_CRC),
                "stored " + hex_text(bt.header.uiHeaderCrc) + ", computed " + hex_text(bt.uiComputedCrc),
                child_ref(ref, bp));
}

}  // namespace

bool describe_gpt(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "programmer image with a GUID partition table";
    CGptListing w(v);
    STRUCT_GPT_TABLE t;
    bool array_ok = gpt_read_header(v.size, GPT_PRIMARY_HEADER_LBA, w, t);
    GPT_MBR mbr;
    if (w.saw(GPT_CUT) || !v.record(0, &mbr)) {
        c.problem("gpt header", "the file ends inside the GPT header", ref);
        return true;
    }
    const GPT_HEADER& h = t.header;
    add_header_fields(part.fields, mbr, h);

    add_part(part, {"protective MBR", "MBR with one 0xEE record", "", v.base, SECTOR_SIZE});
    size_t hdr_part = add_part(part, {"gpt header", "primary GPT header", "", v.base + SECTOR_SIZE, SECTOR_SIZE});
    if (w.saw(GPT_NO_SIGNATURE)) {
        c.problem("gpt header", "the header does not start with the GPT signature", ref);
        return true;
    }
    if (w.saw(GPT_BAD_HEADER_SIZE)) {
        c.problem("gpt header", "header size " + std::to_string(h.uiHeaderSize) + " is not 92..512", ref);
        return true;
    }
    if (c.verify())
        c.check("gpt header CRC-32", !w.saw(GPT_BAD_HEADER_CRC),
                "stored " + hex_text(h.uiHeaderCrc) + ", computed " + hex_text(t.uiComputedCrc),
                child_ref(ref, hdr_part));
    if (!array_ok) {
        c.problem("gpt partition array", "the partition array lies outside the file", ref);
        return true;
    }
    size_t arr_part = add_part(part, {"gpt entries", std::to_string(h.uiEntryCount) + " partition entries", "",
                                      v.base + t.ullArrayOffset, t.ullArrayBytes});
    if (c.verify())
        check_array_crc(c, v, t, true, child_ref(ref, arr_part));
    gpt_walk_entries(t, w);
    add_number(part.fields, "partitions", w.used.size());
    look_for_idblocks(c, v, part, ref, w.first_lba);
    add_partitions(c, v, part, ref, w.used);
    add_backup(c, v, part, ref, h);
    return true;
}
