#include "fwinfo/diff.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/formats/sparse.h"
#include "fwinfo/source.h"

namespace {

// Bytes each side is read in; two such buffers are all the memory a
// comparison takes, however large the files.
constexpr size_t kPiece = 1 << 20;

// The name a part is matched by inside its container. Loader entries of
// different tables may share a name, so theirs carries the table ("471:UsbHead").
std::string segment(const Part& parent, const Part& child)
{
    if (parent.format == "loader") {
        size_t e = child.what.find(" entry, ");
        if (e != std::string::npos && e > 0 && e <= 8)
            return child.what.substr(0, e) + ":" + child.name;
    }
    return child.name;
}

// Keys of a list of names: a repeated name gets "#2", "#3"... in order.
template <typename T, typename NameOf>
std::vector<std::string> keys_of(const std::vector<T>& items, NameOf name_of)
{
    std::map<std::string, size_t> seen;
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const T& it : items) {
        std::string n = name_of(it);
        size_t k = ++seen[n];
        keys.push_back(k == 1 ? n : n + "#" + std::to_string(k));
    }
    return keys;
}

std::string join(const std::string& path, const std::string& seg)
{
    return path.empty() ? seg : path + "/" + seg;
}

void match_fields(DiffResult& d, const std::string& path, const Part& o, const Part& n)
{
    auto key = [](const Field& f) { return f.key; };
    std::vector<std::string> ok = keys_of(o.fields, key), nk = keys_of(n.fields, key);
    std::map<std::string, size_t> in_new;
    for (size_t i = 0; i < nk.size(); ++i)
        in_new[nk[i]] = i;
    std::vector<bool> used(nk.size(), false);
    for (size_t i = 0; i < ok.size(); ++i) {
        auto it = in_new.find(ok[i]);
        if (it == in_new.end()) {
            d.fields.push_back({path, o.fields[i].key, true, false, o.fields[i], {}});
            continue;
        }
        used[it->second] = true;
        const Field& nf = n.fields[it->second];
        if (nf.value != o.fields[i].value || nf.kind != o.fields[i].kind)
            d.fields.push_back({path, o.fields[i].key, true, true, o.fields[i], nf});
    }
    for (size_t i = 0; i < nk.size(); ++i)
        if (!used[i])
            d.fields.push_back({path, n.fields[i].key, false, true, {}, n.fields[i]});
}

class Matcher {
public:
    explicit Matcher(DiffResult& d) : m_d(d) {}

    // The parts of a matched pair (parent: its index, -1 for the root).
    void level(int parent, const Part& o, const Part& n, const std::string& path, size_t depth)
    {
        auto seg_o = [&](const Part& c) { return segment(o, c); };
        auto seg_n = [&](const Part& c) { return segment(n, c); };
        std::vector<std::string> ok = keys_of(o.parts, seg_o), nk = keys_of(n.parts, seg_n);
        std::map<std::string, size_t> in_new;
        for (size_t i = 0; i < nk.size(); ++i)
            in_new[nk[i]] = i;
        struct Entry {
            uint64_t at;
            int order;  // a removed part before an added one at the same place
            const Part *op, *np;
            std::string key;
        };
        std::vector<Entry> entries;
        std::vector<bool> used(nk.size(), false);
        for (size_t i = 0; i < ok.size(); ++i) {
            auto it = in_new.find(ok[i]);
            if (it == in_new.end()) {
                entries.push_back({o.parts[i].offset, 0, &o.parts[i], nullptr, ok[i]});
            } else {
                used[it->second] = true;
                const Part& np = n.parts[it->second];
                entries.push_back({np.offset, 1, &o.parts[i], &np, ok[i]});
            }
        }
        for (size_t i = 0; i < nk.size(); ++i)
            if (!used[i])
                entries.push_back({n.parts[i].offset, 2, nullptr, &n.parts[i], nk[i]});
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        for (const Entry& e : entries) {
            size_t idx = m_d.parts.size();
            PartDiff pd;
            pd.path = join(path, e.key);
            pd.depth = depth;
            pd.old_part = e.op;
            pd.new_part = e.np;
            pd.parent = parent;
            pd.status = !e.op ? DiffStatus::ADDED : !e.np ? DiffStatus::REMOVED : DiffStatus::SAME;
            m_d.parts.push_back(std::move(pd));
            (parent < 0 ? m_d.root : m_d.parts[static_cast<size_t>(parent)]).children.push_back(idx);
            if (e.op && e.np) {
                // A copy: the entries grow (and move) while their parts are matched.
                std::string own_path = m_d.parts[idx].path;
                pair(static_cast<int>(idx), *e.op, *e.np, own_path, depth + 1);
            }
        }
    }

    // A matched pair: its fields, and its parts when both sides are read as
    // the same kind of container.
    void pair(int idx, const Part& o, const Part& n, const std::string& path, size_t depth)
    {
        if (o.format != n.format) {
            // Read as different formats: the format is the field that differs,
            // and their parts are not matched.
            m_d.fields.push_back({path, "format", !o.format.empty(), !n.format.empty(),
                                  {"format", o.format, Field::TEXT}, {"format", n.format, Field::TEXT}});
            (idx < 0 ? m_d.root : m_d.parts[static_cast<size_t>(idx)]).fields_differ = 1;
            return;
        }
        size_t before = m_d.fields.size();
        match_fields(m_d, path, o, n);
        (idx < 0 ? m_d.root : m_d.parts[static_cast<size_t>(idx)]).fields_differ = m_d.fields.size() - before;
        if (!o.parts.empty() || !n.parts.empty())
            level(idx, o, n, path, depth);
    }

private:
    DiffResult& m_d;
};

// The bytes of a part the file holds (a GPT partition may run past its end).
uint64_t held(const Part* p, uint64_t file_size)
{
    if (!p || p->offset >= file_size)
        return 0;
    return std::min(p->size, file_size - p->offset);
}

// Differing bytes between two equal-length byte runs, and the first of them
// (SIZE_MAX when none). Runs of equal bytes are passed over 64 at a time.
uint64_t count_differing(const uint8_t* a, const uint8_t* b, size_t n, size_t& first)
{
    uint64_t count = 0;
    size_t i = 0;
    first = SIZE_MAX;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
        __m128i e2 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 32)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 32)));
        __m128i e3 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 48)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 48)));
        __m128i all = _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
        if (_mm_movemask_epi8(all) == 0xFFFF)
            continue;
        // One bit per equal byte, 64 of them.
        uint64_t same = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e0))) |
                        static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e1))) << 16 |
                        static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e2))) << 32 |
                        static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(e3))) << 48;
        uint64_t differ = ~same;
        if (first == SIZE_MAX)
            first = i + static_cast<size_t>(__builtin_ctzll(differ));
        count += static_cast<uint64_t>(__builtin_popcountll(differ));
    }
#endif
    for (; i < n; ++i)
        if (a[i] != b[i]) {
            if (first == SIZE_MAX)
                first = i;
            ++count;
        }
    return count;
}

// One run compared side by side: [o_off, o_off + len) of the old file with
// [n_off, n_off + len) of the new one.
struct Segment {
    uint64_t o_off, n_off, len;
    uint64_t rel;   // its start inside the part that owns it
    int owner;      // index into DiffResult::parts, -1 the root
    uint64_t differing = 0, first = 0;
};

class Comparer {
public:
    Comparer(const Source& o, const Source& n)
        : m_o(o), m_n(n), m_a(new uint8_t[kPiece]), m_b(new uint8_t[kPiece])
    {
    }

    bool run(Segment& s)
    {
        uint64_t done = 0;
        bool have_first = false;
        while (done < s.len) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, s.len - done));
            if (!m_o.read(s.o_off + done, m_a.get(), n) || !m_n.read(s.n_off + done, m_b.get(), n))
                return false;
            if (std::memcmp(m_a.get(), m_b.get(), n) != 0) {
                size_t first;
                s.differing += count_differing(m_a.get(), m_b.get(), n, first);
                if (!have_first) {
                    s.first = done + first;
                    have_first = true;
                }
            }
            done += n;
        }
        return true;
    }

    // Sparse images: whether both expand to the same blocks.
    bool same_expansion(const Part& o, const Part& n);

private:
    struct Run {
        uint16_t kind;
        uint64_t first_block, blocks;
        uint64_t data;   // raw: offset of the data in the file
        uint32_t fill;
    };
    bool runs_of(const Part& p, const Source& src, std::vector<Run>& runs, uint64_t& blk_sz, uint64_t& total);
    // n bytes of a run's expansion from its byte `at`, read or filled into buf.
    bool expand(const Run& r, const Source& src, uint64_t at, uint8_t* buf, size_t n);

    const Source& m_o;
    const Source& m_n;
    std::unique_ptr<uint8_t[]> m_a, m_b;
};

uint64_t field_number(const Part& p, const char* key, bool& ok)
{
    for (const Field& f : p.fields)
        if (f.key == key && f.kind == Field::NUMBER)
            return std::stoull(f.value);
    ok = false;
    return 0;
}

const char* field_text(const Part& p, const char* key)
{
    for (const Field& f : p.fields)
        if (f.key == key)
            return f.value.c_str();
    return "";
}

// The chunks as the sparse reader listed them; false when it did not list
// them all or they do not cover the image block after block.
bool Comparer::runs_of(const Part& p, const Source& src, std::vector<Run>& runs, uint64_t& blk_sz,
                       uint64_t& total)
{
    bool ok = true;
    blk_sz = field_number(p, "block_size", ok);
    total = field_number(p, "total_blocks", ok);
    uint64_t hdr = field_number(p, "chunk_header_size", ok);
    if (!ok || blk_sz == 0 || blk_sz % 4)
        return false;
    uint64_t next = 0;
    for (const Part& c : p.parts) {
        if (c.name == "header")
            continue;
        if (c.name.compare(0, 6, "chunk ") != 0)
            return false;  // the chunks the reader summed up
        std::string type = field_text(c, "type");
        Run r{0, field_number(c, "first_block", ok), field_number(c, "blocks", ok), c.offset + hdr, 0};
        if (!ok || r.first_block != next || c.size < hdr)
            return false;
        if (type == "raw") {
            r.kind = CHUNK_TYPE_RAW;
            if (c.size - hdr != r.blocks * blk_sz)
                return false;
        } else if (type == "fill") {
            r.kind = CHUNK_TYPE_FILL;
            uint8_t v[4];
            if (!src.read(c.offset + hdr, v, 4))
                return false;
            std::memcpy(&r.fill, v, 4);
        } else if (type == "don't care") {
            r.kind = CHUNK_TYPE_DONT_CARE;
        } else if (type == "crc32") {
            continue;
        } else {
            return false;
        }
        if (r.blocks)
            runs.push_back(r);
        next += r.blocks;
    }
    return next == total;
}

bool Comparer::expand(const Run& r, const Source& src, uint64_t at, uint8_t* buf, size_t n)
{
    if (r.kind == CHUNK_TYPE_RAW)
        return src.read(r.data + at, buf, n);
    uint8_t v[4];
    std::memcpy(v, &r.fill, 4);
    for (size_t i = 0; i < n; ++i)
        buf[i] = v[(at + i) % 4];
    return true;
}

bool Comparer::same_expansion(const Part& o, const Part& n)
{
    std::vector<Run> ro, rn;
    uint64_t bo, bn, to, tn;
    if (!runs_of(o, m_o, ro, bo, to) || !runs_of(n, m_n, rn, bn, tn) || bo != bn || to != tn)
        return false;
    size_t i = 0, j = 0;
    uint64_t block = 0;
    while (i < ro.size() && j < rn.size()) {
        const Run &a = ro[i], &b = rn[j];
        uint64_t end = std::min(a.first_block + a.blocks, b.first_block + b.blocks);
        if ((a.kind == CHUNK_TYPE_DONT_CARE) != (b.kind == CHUNK_TYPE_DONT_CARE))
            return false;
        if (a.kind == CHUNK_TYPE_FILL && b.kind == CHUNK_TYPE_FILL) {
            if (a.fill != b.fill)
                return false;
        } else if (a.kind != CHUNK_TYPE_DONT_CARE) {
            uint64_t from = (block - a.first_block) * bo, to_b = (block - b.first_block) * bo;
            uint64_t len = (end - block) * bo;
            for (uint64_t k = 0; k < len;) {
                size_t m = static_cast<size_t>(std::min<uint64_t>(kPiece, len - k));
                if (!expand(a, m_o, from + k, m_a.get(), m) || !expand(b, m_n, to_b + k, m_b.get(), m) ||
                    std::memcmp(m_a.get(), m_b.get(), m) != 0)
                    return false;
                k += m;
            }
        }
        block = end;
        if (block == a.first_block + a.blocks)
            ++i;
        if (block == b.first_block + b.blocks)
            ++j;
    }
    return block == to;
}

// Half-open intervals, merged.
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

void add_span(Spans& s, uint64_t a, uint64_t b)
{
    if (a < b)
        s.emplace_back(a, b);
}

Spans merged(Spans s)
{
    std::sort(s.begin(), s.end());
    Spans out;
    for (const auto& x : s) {
        if (!out.empty() && x.first <= out.back().second)
            out.back().second = std::max(out.back().second, x.second);
        else
            out.push_back(x);
    }
    return out;
}

// [from, to) without the spans (merged).
Spans uncovered(const Spans& cover, uint64_t from, uint64_t to)
{
    Spans out;
    uint64_t pos = from;
    for (const auto& c : cover) {
        if (c.second <= pos)
            continue;
        if (c.first >= to)
            break;
        if (c.first > pos)
            out.emplace_back(pos, c.first);
        pos = std::max(pos, c.second);
        if (pos >= to)
            break;
    }
    if (pos < to)
        out.emplace_back(pos, to);
    return out;
}

// The part's parts on one side, relative to the part and cut to what it holds.
Spans cover_of(const DiffResult& d, const PartDiff& pd, bool old_side, uint64_t held_bytes)
{
    const Part* self = old_side ? pd.old_part : pd.new_part;
    Spans s;
    for (size_t c : pd.children) {
        const Part* p = old_side ? d.parts[c].old_part : d.parts[c].new_part;
        if (!p || p->offset < self->offset)
            continue;
        uint64_t a = p->offset - self->offset;
        if (a >= held_bytes)
            continue;
        add_span(s, a, a + std::min(p->size, held_bytes - a));
    }
    return merged(s);
}

// The segments of one distance between the two files, cut where any of
// them starts or ends.
struct Group {
    size_t from, to;             // in idx
    std::vector<uint64_t> cuts;  // piece k is [cuts[k], cuts[k + 1])
    std::vector<bool> covered;
};

uint64_t distance(const Segment& s)
{
    return s.n_off - s.o_off;  // modulo 2^64
}

// Groups idx (sorted by distance, then by offset) by distance; total is the
// number of bytes the groups' covered pieces hold.
std::vector<Group> group_by_distance(const std::vector<Segment>& segs, const std::vector<size_t>& idx,
                                     uint64_t& total)
{
    std::vector<Group> groups;
    total = 0;
    for (size_t g = 0; g < idx.size();) {
        size_t e = g;
        while (e < idx.size() && distance(segs[idx[e]]) == distance(segs[idx[g]]))
            ++e;
        Group gr{g, e, {}, {}};
        for (size_t k = g; k < e; ++k) {
            gr.cuts.push_back(segs[idx[k]].o_off);
            gr.cuts.push_back(segs[idx[k]].o_off + segs[idx[k]].len);
        }
        std::sort(gr.cuts.begin(), gr.cuts.end());
        gr.cuts.erase(std::unique(gr.cuts.begin(), gr.cuts.end()), gr.cuts.end());
        // No cut lies inside a piece: a piece is covered when a segment that
        // starts at or before it reaches past its start.
        uint64_t reach = 0;
        size_t next = g;
        for (size_t k = 0; k + 1 < gr.cuts.size(); ++k) {
            while (next < e && segs[idx[next]].o_off <= gr.cuts[k]) {
                reach = std::max(reach, segs[idx[next]].o_off + segs[idx[next]].len);
                ++next;
            }
            gr.covered.push_back(reach > gr.cuts[k]);
            if (gr.covered.back())
                total += gr.cuts[k + 1] - gr.cuts[k];
        }
        groups.push_back(std::move(gr));
        g = e;
    }
    return groups;
}

// Reads each covered piece of a group once, then gives every segment of the
// group the sum of its pieces and its first differing byte.
bool compare_group(Comparer& cmp, const Group& gr, std::vector<Segment>& segs, const std::vector<size_t>& idx,
                   std::string& err)
{
    const uint64_t dist = distance(segs[idx[gr.from]]);
    size_t n = gr.covered.size();
    std::vector<uint64_t> before(n + 1, 0), first(n, 0);  // differing bytes before piece k; first in k
    for (size_t k = 0; k < n; ++k) {
        before[k + 1] = before[k];
        if (!gr.covered[k])
            continue;
        Segment piece{gr.cuts[k], gr.cuts[k] + dist, gr.cuts[k + 1] - gr.cuts[k], 0, -1};
        if (!cmp.run(piece)) {
            err = "a read failed part way";
            return false;
        }
        before[k + 1] += piece.differing;
        first[k] = piece.first;
    }
    // The first piece at or after k with a differing byte (n: none).
    std::vector<size_t> next_diff(n + 1, n);
    for (size_t k = n; k-- > 0;)
        next_diff[k] = before[k + 1] > before[k] ? k : next_diff[k + 1];
    for (size_t k = gr.from; k < gr.to; ++k) {
        Segment& s = segs[idx[k]];
        size_t a = static_cast<size_t>(std::lower_bound(gr.cuts.begin(), gr.cuts.end(), s.o_off) - gr.cuts.begin());
        size_t b = static_cast<size_t>(
            std::lower_bound(gr.cuts.begin(), gr.cuts.end(), s.o_off + s.len) - gr.cuts.begin());
        s.differing = before[b] - before[a];
        size_t j = next_diff[a];
        if (s.differing && j < b)
            s.first = gr.cuts[j] - s.o_off + first[j];
    }
    return true;
}

// Compares every segment, each byte once per distance between the two
// files: the segments of one distance are cut where any of them starts or
// ends, each piece is read once, and a segment sums the pieces it covers.
// Parts that overlap at other distances are read once per distance; budget
// bounds those reads, for a hostile file can make them without end.
bool compare_segments(Comparer& cmp, std::vector<Segment>& segs, uint64_t budget, std::string& err)
{
    std::vector<size_t> idx;
    for (size_t i = 0; i < segs.size(); ++i)
        if (segs[i].o_off != UINT64_MAX && segs[i].len)
            idx.push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        uint64_t da = distance(segs[a]), db = distance(segs[b]);
        return da != db ? da < db : segs[a].o_off < segs[b].o_off;
    });
    uint64_t total = 0;
    std::vector<Group> groups = group_by_distance(segs, idx, total);
    if (total > budget) {
        err = "the parts overlap too much to be compared";
        return false;
    }
    for (const Group& gr : groups)
        if (!compare_group(cmp, gr, segs, idx, err))
            return false;
    return true;
}

// The direct bytes of an entry (those outside its parts) as segments; an
// entry's parts count for it afterwards. An added or removed entry differs
// in all it holds.
void plan_segments(const DiffResult& d, PartDiff& pd, int idx, uint64_t osz, uint64_t nsz, std::vector<Segment>& segs)
{
    if (pd.status == DiffStatus::ADDED || pd.status == DiffStatus::REMOVED) {
        pd.differing = pd.old_part ? held(pd.old_part, osz) : held(pd.new_part, nsz);
        pd.first = 0;
        return;
    }
    uint64_t ho = held(pd.old_part, osz), hn = held(pd.new_part, nsz);
    uint64_t common = std::min(ho, hn);
    pd.sizes_differ = pd.old_part->size != pd.new_part->size;
    Spans co = cover_of(d, pd, true, ho), cn = cover_of(d, pd, false, hn);
    Spans both = co;
    both.insert(both.end(), cn.begin(), cn.end());
    both = merged(both);
    for (const auto& u : uncovered(both, 0, common))
        segs.push_back({pd.old_part->offset + u.first, pd.new_part->offset + u.first, u.second - u.first, u.first,
                        idx});
    // Bytes past the end of the shorter side, outside the longer side's parts.
    for (const auto& u : uncovered(ho > hn ? co : cn, common, std::max(ho, hn)))
        segs.push_back({UINT64_MAX, UINT64_MAX, u.second - u.first, u.first, idx, u.second - u.first, 0});
}

void add_difference(PartDiff& pd, bool& have, uint64_t count, uint64_t at)
{
    if (!count)
        return;
    pd.differing += count;
    if (!have || at < pd.first)
        pd.first = at;
    have = true;
}

// An entry's differing bytes (its own segments and its parts') and its
// status; its parts must be settled before it.
void settle(Comparer& cmp, DiffResult& d, PartDiff& pd, const std::vector<size_t>& own_segs,
            const std::vector<Segment>& segs)
{
    if (pd.status == DiffStatus::ADDED || pd.status == DiffStatus::REMOVED)
        return;
    bool have = false;
    bool inner_change = false;
    const int64_t delta = static_cast<int64_t>(pd.new_part->offset - pd.old_part->offset);
    for (size_t si : own_segs)
        add_difference(pd, have, segs[si].differing, segs[si].rel + segs[si].first);
    for (size_t c : pd.children) {
        const PartDiff& cd = d.parts[c];
        const Part* side = cd.old_part ? cd.old_part : cd.new_part;
        const Part* self = cd.old_part ? pd.old_part : pd.new_part;
        uint64_t rel = side->offset >= self->offset ? side->offset - self->offset : 0;
        add_difference(pd, have, cd.differing, rel + cd.first);
        if (cd.status == DiffStatus::ADDED || cd.status == DiffStatus::REMOVED || cd.status == DiffStatus::CHANGED ||
            cd.sizes_differ)
            inner_change = true;
        else if (cd.old_part && cd.new_part &&
                 static_cast<int64_t>(cd.new_part->offset - cd.old_part->offset) != delta)
            inner_change = true;
    }
    if (pd.differing || pd.sizes_differ || inner_change || pd.fields_differ)
        pd.status = DiffStatus::CHANGED;
    else
        pd.status = pd.old_part->offset == pd.new_part->offset ? DiffStatus::SAME : DiffStatus::MOVED;
    if (pd.status == DiffStatus::CHANGED && pd.old_part->format == "sparse" && pd.new_part->format == "sparse" &&
        cmp.same_expansion(*pd.old_part, *pd.new_part)) {
        pd.status = DiffStatus::SAME;
        pd.reencoded = true;
    }
}

}  // namespace

const char* status_name(DiffStatus s)
{
    switch (s) {
    case DiffStatus::SAME: return "same";
    case DiffStatus::CHANGED: return "changed";
    case DiffStatus::MOVED: return "moved";
    case DiffStatus::ADDED: return "added";
    case DiffStatus::REMOVED: return "removed";
    }
    return "?";
}

void match_reports(const Report& old_rep, const Report& new_rep, DiffResult& d)
{
    d = DiffResult();
    d.root.path = "";
    d.root.old_part = &old_rep.root;
    d.root.new_part = &new_rep.root;
    Matcher m(d);
    m.pair(-1, old_rep.root, new_rep.root, "", 0);
}

bool compare_contents(const Source& old_src, const Source& new_src, DiffResult& d, std::string& err)
{
    const uint64_t osz = old_src.size(), nsz = new_src.size();
    std::vector<Segment> segs;
    plan_segments(d, d.root, -1, osz, nsz, segs);
    for (size_t i = 0; i < d.parts.size(); ++i)
        plan_segments(d, d.parts[i], static_cast<int>(i), osz, nsz, segs);

    Comparer cmp(old_src, new_src);
    if (!compare_segments(cmp, segs, 2 * std::max(osz, nsz) + (16u << 20), err))
        return false;

    // Sums from the innermost parts outwards: parts follow their container.
    std::vector<std::vector<size_t>> own(d.parts.size() + 1);
    for (size_t i = 0; i < segs.size(); ++i)
        own[static_cast<size_t>(segs[i].owner + 1)].push_back(i);
    for (size_t i = d.parts.size(); i-- > 0;)
        settle(cmp, d, d.parts[i], own[i + 1], segs);
    settle(cmp, d, d.root, own[0], segs);
    return true;
}

std::vector<size_t> shown_parts(const DiffResult& d)
{
    std::vector<size_t> out;
    if (d.root.status != DiffStatus::CHANGED)
        return out;
    std::vector<size_t> todo(d.root.children.rbegin(), d.root.children.rend());
    while (!todo.empty()) {
        size_t i = todo.back();
        todo.pop_back();
        const PartDiff& pd = d.parts[i];
        if (pd.status != DiffStatus::SAME || pd.reencoded)
            out.push_back(i);
        if (pd.status == DiffStatus::CHANGED)
            todo.insert(todo.end(), pd.children.rbegin(), pd.children.rend());
    }
    return out;
}

DiffCounts count_shown(const DiffResult& d)
{
    DiffCounts c;
    c.reencoded = d.root.reencoded ? 1 : 0;
    for (size_t i : shown_parts(d)) {
        const PartDiff& pd = d.parts[i];
        if (pd.reencoded)
            ++c.reencoded;
        else if (pd.status == DiffStatus::CHANGED)
            ++c.changed;
        else if (pd.status == DiffStatus::ADDED)
            ++c.added;
        else if (pd.status == DiffStatus::REMOVED)
            ++c.removed;
        else if (pd.status == DiffStatus::MOVED)
            ++c.moved;
    }
    return c;
}

int diff_reports(const Report& old_rep, const Report& new_rep, bool json, bool with_checks, std::string& out,
                 std::string* picture)
{
    for (const Report* r : {&old_rep, &new_rep})
        if (r->is_folder) {
            std::fprintf(stderr, "fwinfo: %s: --diff compares files; this is a folder\n", r->path.c_str());
            return 2;
        }
    if (old_rep.root.format != new_rep.root.format) {
        std::fprintf(stderr, "fwinfo: %s is %s, %s is %s: only files of one format are compared\n",
                     old_rep.path.c_str(), old_rep.root.format.c_str(), new_rep.path.c_str(),
                     new_rep.root.format.c_str());
        return 2;
    }
    Source o, n;
    for (auto side : {std::make_pair(&o, &old_rep), std::make_pair(&n, &new_rep)}) {
        if (!side.first->open(side.second->path)) {
            std::fprintf(stderr, "fwinfo: %s: cannot open: %s\n", side.second->path.c_str(), std::strerror(errno));
            return 2;
        }
        if (side.first->size() != side.second->root.size) {
            std::fprintf(stderr, "fwinfo: %s: the file changed while it was read\n", side.second->path.c_str());
            return 2;
        }
    }
    DiffResult d;
    match_reports(old_rep, new_rep, d);
    std::string err;
    if (!compare_contents(o, n, d, err)) {
        std::fprintf(stderr, "fwinfo: %s against %s: %s\n", old_rep.path.c_str(), new_rep.path.c_str(), err.c_str());
        return 2;
    }
    out = json ? diff_json(d, old_rep, new_rep, with_checks) : diff_text(d, old_rep, new_rep, with_checks);
    if (picture)
        *picture = diff_svg(d, old_rep, new_rep);
    return d.equal() ? 0 : 1;
}
