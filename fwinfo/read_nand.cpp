// Folders of SPI NAND and SLC NAND programmer files as ingot writes them:
// "idblock.img", "gpt.img" when the layout is GPT, and one file per
// partition, each padded to whole erase blocks. SLC NAND files hold pages
// of P data bytes and S spare bytes: 1056-byte units of 1024 data bytes,
// 4 system bytes (the page counter in the first unit) and 28 BCH parity
// bytes, 0xFF after the last unit. The geometry is found from the files
// themselves (the counters of the first pages and the parity), the start
// of each partition from the GPT in gpt.img.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "common/bch.h"
#include "common/bytes.h"
#include "common/formats/gpt.h"
#include "fwinfo/inspect.h"
#include "fwinfo/source.h"

namespace {

// Each 1 KiB of data sits in a unit of BCH_UNIT_BYTES with its spare bytes
// (system bytes and parity) behind it.
constexpr uint32_t kSpareUnit = BCH_UNIT_BYTES - BCH_DATA_BYTES;

struct Geometry {
    bool slc = false;
    uint32_t page = 2048;   // data bytes
    uint32_t spare = 0;     // spare bytes per page
    uint32_t step = 0;      // counter increment per page (SLC)
    uint64_t block = 0;     // data bytes per block
    uint32_t stride() const { return page + spare; }
};

void ensure_bch()
{
    static bool done = false;
    if (!done) {
        bch_init(16);
        done = true;
    }
}

bool unit_parity_ok(const uint8_t* unit)
{
    uint8_t buf[BCH_UNIT_BYTES];
    std::memcpy(buf, unit, BCH_PROTECTED_BYTES);
    bch_encode(buf, buf);
    return std::memcmp(buf + BCH_PROTECTED_BYTES, unit + BCH_PROTECTED_BYTES,
                       BCH_PARITY_BYTES_T16) == 0;
}

// An SLC page layout of the file: page 0 counter 0 and valid parity, page 1
// counter 1 or 4.
bool detect_slc(const Source& f, Geometry& g)
{
    ensure_bch();
    for (uint32_t page : {2048u, 4096u, 8192u, 16384u}) {
        uint32_t units = page / BCH_DATA_BYTES;
        std::vector<uint8_t> p0(BCH_UNIT_BYTES);
        if (!f.read(0, p0.data(), BCH_UNIT_BYTES) || get_le32(p0.data() + BCH_DATA_BYTES) != 0 || !unit_parity_ok(p0.data()))
            return false;
        for (uint32_t spare = units * kSpareUnit; spare <= page / 4; spare += 2) {
            uint32_t stride = page + spare;
            if (f.size() % stride)
                continue;
            uint8_t u[BCH_UNIT_BYTES];
            if (!f.read(stride, u, BCH_UNIT_BYTES))
                continue;
            uint32_t counter = get_le32(u + BCH_DATA_BYTES);
            if ((counter == 1 || counter == 4) && unit_parity_ok(u)) {
                g.slc = true;
                g.page = page;
                g.spare = spare;
                g.step = counter;
                return true;
            }
        }
    }
    return false;
}

// Reads n data bytes at data offset d of an SLC file.
bool slc_read(const Source& f, const Geometry& g, uint64_t d, uint8_t* out, size_t n)
{
    while (n) {
        uint64_t page = d / g.page, in_page = d % g.page;
        uint64_t unit = in_page / BCH_DATA_BYTES, in_unit = in_page % BCH_DATA_BYTES;
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, BCH_DATA_BYTES - in_unit));
        if (!f.read(page * g.stride() + unit * BCH_UNIT_BYTES + in_unit, out, take))
            return false;
        d += take;
        out += take;
        n -= take;
    }
    return true;
}

// First sector of every GPT partition of gpt.img, by name. The table is read
// as fwinfo lists one: a CRC or a partition outside the usable sectors does
// not hide the partitions.
class CGptStarts : public CGptWalker {
public:
    CGptStarts(const Source& f, const Geometry& g) : m_file(f), m_geometry(g) {}
    bool read(uint64_t off, void* buf, size_t n) override
    {
        return m_geometry.slc ? slc_read(m_file, m_geometry, off, static_cast<uint8_t*>(buf), n)
                              : m_file.read(off, buf, n);
    }
    bool problem(ENUM_GPT_PROBLEM, const STRUCT_GPT_TABLE&, const STRUCT_GPT_SLOT*) override { return false; }
    bool entry(const STRUCT_GPT_SLOT& s) override
    {
        std::string name = gpt_entry_name(s.entry);
        if (!name.empty())
            starts[name] = s.entry.ullFirstLba;
        return true;
    }

    std::map<std::string, uint64_t> starts;

private:
    const Source& m_file;
    const Geometry& m_geometry;
};

std::map<std::string, uint64_t> gpt_starts(const Source& f, const Geometry& g)
{
    CGptStarts w(f, g);
    STRUCT_GPT_TABLE t;
    const uint64_t medium = g.slc ? f.size() / g.stride() * g.page : f.size();
    if (gpt_read_header(medium, GPT_PRIMARY_HEADER_LBA, w, t))
        gpt_walk_entries(t, w);
    return w.starts;
}

// Every page's parity and counter, in one pass over the file.
void verify_slc(Ctx& c, const Source& f, const Geometry& g, const std::string& name, const PartRef& ref)
{
    uint32_t stride = g.stride(), units = g.page / BCH_DATA_BYTES;
    uint64_t pages = f.size() / stride;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[stride]);
    uint64_t bad_parity = 0, bad_counter = 0, first_parity = 0, first_counter = 0;
    for (uint64_t p = 0; p < pages; ++p) {
        if (!f.read(p * stride, buf.get(), stride)) {
            c.check(name + ": BCH parity", false, "read failed at page " + std::to_string(p), ref);
            return;
        }
        for (uint32_t u = 0; u < units; ++u)
            if (!unit_parity_ok(buf.get() + u * BCH_UNIT_BYTES)) {
                if (!bad_parity++)
                    first_parity = p;
                break;
            }
        uint32_t want = static_cast<uint32_t>(p * g.step);
        if (get_le32(buf.get() + BCH_DATA_BYTES) != want && !bad_counter++)
            first_counter = p;
    }
    c.check(name + ": BCH parity", bad_parity == 0,
            bad_parity ? std::to_string(bad_parity) + " of " + std::to_string(pages) +
                             " pages have wrong parity, the first is page " + std::to_string(first_parity)
                       : std::to_string(pages) + " pages",
            ref);
    c.check(name + ": page counter", bad_counter == 0,
            bad_counter ? "page " + std::to_string(first_counter) + " does not hold " +
                              std::to_string(first_counter * g.step)
                        : "0, " + std::to_string(g.step) + ", " + std::to_string(2 * g.step) + ", ... in every page",
            ref);
}

// The ".img" files of the folder, sorted; false when it cannot be read.
bool image_names(const std::string& dir, std::vector<std::string>& names)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".img") == 0)
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

// Every file is padded to whole blocks: the block is the largest power of
// two that divides every file's data length. Also gives each file's data
// length.
uint64_t block_size(const std::string& base, const std::vector<std::string>& names, const Geometry& g,
                    std::vector<uint64_t>& data_len)
{
    uint64_t block = 0;
    for (const std::string& n : names) {
        Source f;
        uint64_t len = f.open(base + n) ? f.size() : 0;
        if (g.slc)
            len = len / g.stride() * g.page;
        data_len.push_back(len);
        uint64_t p2 = len ? len & (~len + 1) : 0;
        if (p2)
            block = block ? std::min(block, p2) : p2;
    }
    return std::max<uint64_t>(block, g.page);
}

void add_geometry_fields(Part& root, const Geometry& g, size_t files)
{
    add_text(root.fields, "flash", g.slc ? "slc-nand" : "spi-nand");
    add_number(root.fields, "page_size", g.page);
    // SPI NAND files hold no spare areas to find the page size from.
    add_bool(root.fields, "page_size_detected", g.slc);
    add_number(root.fields, "spare_size", g.spare);
    add_number(root.fields, "block_size", g.block);
    add_number(root.fields, "pages_per_block", g.block / g.page);
    if (g.slc)
        add_number(root.fields, "counter_step", g.step);
    add_number(root.fields, "files", files);
}

// Byte offset of each file in the flash (-1 where the GPT does not record
// it), and the order to list them in: idblock.img first, then the
// partitions in flash order, then those without a recorded start.
std::vector<int64_t> file_starts(const std::vector<std::string>& names, const std::map<std::string, uint64_t>& starts,
                                 std::vector<size_t>& order)
{
    std::vector<int64_t> start(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        auto it = starts.find(names[i].substr(0, names[i].size() - 4));
        start[i] = names[i] == "idblock.img" ? 0
                   : it == starts.end()      ? -1
                                             : static_cast<int64_t>(it->second * SECTOR_SIZE);
    }
    order.resize(names.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        int64_t sa = start[a], sb = start[b];
        return (sa < 0 ? INT64_MAX : sa) < (sb < 0 ? INT64_MAX : sb);
    });
    return start;
}

}  // namespace

void describe_nand_folder(const std::string& dir, const Options& opt, Report& rep)
{
    rep.path = dir;
    std::vector<std::string> names;
    if (!image_names(dir, names)) {
        rep.error = "cannot open the folder";
        return;
    }
    if (std::find(names.begin(), names.end(), "idblock.img") == names.end()) {
        rep.error = "no idblock.img: not a SPI NAND or SLC NAND programmer folder";
        return;
    }
    std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    Source idb;
    if (!idb.open(base + "idblock.img")) {
        rep.error = "cannot open idblock.img";
        return;
    }
    Geometry g;
    detect_slc(idb, g);
    std::vector<uint64_t> data_len;
    g.block = block_size(base, names, g, data_len);
    std::map<std::string, uint64_t> starts;
    if (std::find(names.begin(), names.end(), "gpt.img") != names.end()) {
        Source gf;
        if (gf.open(base + "gpt.img"))
            starts = gpt_starts(gf, g);
    }
    Scan scan;
    Ctx c(opt, rep, scan);
    Part& root = rep.root;
    root.name = dir;
    root.format = g.slc ? "slc-nand" : "spi-nand";
    root.what = g.slc ? "SLC NAND programmer files" : "SPI NAND programmer files";
    add_geometry_fields(root, g, names.size());
    uint64_t end = 0;
    std::vector<size_t> order;
    std::vector<int64_t> start_of = file_starts(names, starts, order);
    for (size_t i : order) {
        int64_t start = start_of[i];
        Part p{names[i], g.slc ? "pages with spare areas" : "pages", "", start >= 0 ? uint64_t(start) : 0,
               data_len[i]};
        add_text(p.fields, "file", names[i]);
        if (start >= 0) {
            add_number(p.fields, "start_block", uint64_t(start) / g.block);
            add_number(p.fields, "start_page", uint64_t(start) % g.block / g.page);
        } else {
            p.what += ", start not recorded";
        }
        add_number(p.fields, "pages", data_len[i] / g.page);
        add_number(p.fields, "page_size", g.page);
        add_number(p.fields, "spare_size", g.spare);
        if (start >= 0)
            end = std::max(end, uint64_t(start) + data_len[i]);
        size_t idx = add_part(root, p);
        if (g.slc && opt.verify) {
            Source f;
            if (f.open(base + names[i]))
                verify_slc(c, f, g, names[i], child_ref({}, idx));
            else
                c.check(names[i] + ": BCH parity", false, "cannot open the file", child_ref({}, idx));
        }
    }
    // Files without a recorded start are listed after the known layout.
    for (Part& p : root.parts)
        if (p.what.find("start not recorded") != std::string::npos) {
            p.offset = end;
            end += p.size;
        }
    root.size = end;
}
