// The report of fwinfo --diff: text, JSON and the two layouts as a picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "fwinfo/diff.h"
#include "fwinfo/output.h"

namespace {

// The name an entry is shown by, its path up to the last '/' dropped: "firmware/uboot" gives
// "uboot". A path without '/' is already a name and comes back whole.
std::string last_segment(const std::string& path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// The caller passes both forms whole, verb included where there is one: (1, "byte differs", "bytes
// differ") gives "1 byte differs". Zero takes the plural.
std::string plural(size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string where(const Part& p)
{
    return hex_text(p.offset) + ", " + plural(p.size, "byte", "bytes");
}

// What the line of an entry says after its name.
std::string status_text(const PartDiff& pd)
{
    // Which pointer may be read depends on the status: an added part has no old side and a removed
    // one no new side, so only the cases for matched parts may use both.
    const Part *o = pd.old_part, *n = pd.new_part;
    switch (pd.status) {
    case DiffStatus::ADDED: return "added: " + where(*n);
    case DiffStatus::REMOVED: return "removed: " + where(*o);
    case DiffStatus::MOVED: return "moved: offset " + hex_text(o->offset) + " -> " + hex_text(n->offset);
    // The encoding flag is looked at only here, since a re-encoded image counts as the same part
    // although the stored bytes of its chunks differ.
    case DiffStatus::SAME:
        return pd.reencoded ? "same content, other encoding: " + plural(pd.differing, "byte", "bytes") +
                                  " of its chunks differ"
                            : "same";
    case DiffStatus::CHANGED: break;
    }
    // From here on both sides exist: the line starts with the bytes, then gains a size and an
    // offset clause only where the two sides disagree.
    std::string s = "changed: ";
    // pd.first means something only when bytes differ. With none differing, equal sizes leave only
    // the fields to explain the change; unequal sizes are explained by the size clause added next.
    if (pd.differing)
        s += plural(pd.differing, "byte differs", "bytes differ") + ", the first at +" + hex_text(pd.first, 1);
    else
        s += o->size == n->size ? "the same bytes, other fields" : "no byte differs";
    if (o->size != n->size)
        s += "; size " + std::to_string(o->size) + " -> " + std::to_string(n->size);
    if (o->offset != n->offset)
        s += "; offset " + hex_text(o->offset) + " -> " + hex_text(n->offset);
    return s;
}

// f is a default Field when that side lacks it, so its value must not be shown as if it had been
// read.
std::string field_value(bool present, const Field& f)
{
    return present ? f.value : "(none)";
}

// Only TEXT values are quoted and escaped; a value of another kind goes out bare and must
// therefore already be valid JSON. A missing field is null, which keeps it apart from an empty
// text.
std::string field_json(bool present, const Field& f)
{
    if (!present)
        return "null";
    return f.kind == Field::TEXT ? json_string(f.value) : f.value;
}

// The field differences of each path, in the order they were found.
std::map<std::string, std::vector<const FieldDiff*>> fields_by_path(const DiffResult& d)
{
    // The map holds pointers into d.fields, so d must outlive it and its field list must not grow
    // meanwhile. The file's own fields are under the key "".
    std::map<std::string, std::vector<const FieldDiff*>> m;
    for (const FieldDiff& f : d.fields)
        m[f.path].push_back(&f);
    return m;
}

void field_lines(std::string& out, const std::vector<const FieldDiff*>& fs, size_t indent)
{
    for (const FieldDiff* f : fs)
        out += std::string(indent, ' ') + f->name + ": " + field_value(f->in_old, f->old_field) + " -> " +
               field_value(f->in_new, f->new_field) + "\n";
}

// Checks of both sides, paired by what they check (the second check of the
// same name by its order).
struct CheckPair {
    // Pointers into the checks of the two reports; null on the side that lacks the check.
    // pair_checks never makes a pair with both null.
    const Check *o = nullptr, *n = nullptr;
};

std::vector<CheckPair> pair_checks(const Report& o, const Report& n)
{
    // Old checks come first, in their order, and take their partner from the new side where there
    // is one; checks only the new side has follow at the end.
    std::vector<CheckPair> out;
    // Key of a check to its index in out. An index stays good while out grows, where a pointer to
    // an element would not.
    std::map<std::string, size_t> at;
    std::map<std::string, size_t> seen;
    for (const Check& c : o.checks) {
        // Numbering starts at 1 for each name: two old checks "crc" become "crc#1" and "crc#2",
        // and a single new "crc" pairs with the first, leaving the second without a partner.
        std::string key = c.what + "#" + std::to_string(++seen[c.what]);
        at[key] = out.size();
        out.push_back({&c, nullptr});
    }
    // The new side must count from 1 again, or its first "crc" would look for "crc#2" or later.
    seen.clear();
    for (const Check& c : n.checks) {
        std::string key = c.what + "#" + std::to_string(++seen[c.what]);
        auto it = at.find(key);
        if (it != at.end())
            out[it->second].n = &c;
        else
            out.push_back({nullptr, &c});
    }
    return out;
}

// Reads for example "2 parts changed, 1 added, 0 removed, 1 moved; 17 bytes differ". The first
// three counts are given even when zero, the other two only when there are any. The parts counted
// are the shown ones, while the bytes are those of the whole file.
std::string summary(const DiffResult& d)
{
    DiffCounts c = count_shown(d);
    std::string s = plural(c.changed, "part changed", "parts changed") + ", " + std::to_string(c.added) +
                    " added, " + std::to_string(c.removed) + " removed";
    if (c.moved)
        s += ", " + std::to_string(c.moved) + " moved";
    if (c.reencoded)
        s += ", " + std::to_string(c.reencoded) + " re-encoded";
    return s + "; " + plural(d.root.differing, "byte differs", "bytes differ");
}

// Null stands for a side without the part, so a reader of the JSON can tell added from removed by
// the sides alone.
void side_json(std::string& out, const Part* p)
{
    if (!p) {
        out += "null";
        return;
    }
    out += "{\"offset\": " + std::to_string(p->offset) + ", \"size\": " + std::to_string(p->size) + "}";
}

void checks_json(std::string& out, const std::vector<Check>& cs)
{
    out += "[";
    for (size_t i = 0; i < cs.size(); ++i) {
        out += i ? ",\n    " : "\n    ";
        out += "{\"what\": " + json_string(cs[i].what) + ", \"ok\": " + (cs[i].ok ? "true" : "false") +
               ", \"detail\": " + json_string(cs[i].detail) + "}";
    }
    out += cs.empty() ? "]" : "\n  ]";
}

}  // namespace

std::string diff_text(const DiffResult& d, const Report& old_rep, const Report& new_rep, bool with_checks)
{
    std::string out = "old: " + old_rep.path + "\nnew: " + new_rep.path + "\nformat: " + old_rep.root.format + "\n";
    // Looked up by path below, so each part prints its own field differences right under its line.
    auto fields = fields_by_path(d);
    if (d.root.reencoded)
        out += "content: " + status_text(d.root) + "\n";
    auto root_fields = fields.find("");
    if (root_fields != fields.end()) {
        out += "fields:\n";
        field_lines(out, root_fields->second, 2);
    }
    std::vector<size_t> shown = shown_parts(d);
    if (!shown.empty())
        out += "parts:\n";
    for (size_t i : shown) {
        const PartDiff& pd = d.parts[i];
        // Two spaces more for each level: a part at depth 1 is indented by 4 and its fields by 8.
        std::string ind(2 + 2 * pd.depth, ' ');
        out += ind + last_segment(pd.path) + "  " + status_text(pd) + "\n";
        auto f = fields.find(pd.path);
        // Fields are listed for matched parts only; for an added or removed part each would just
        // repeat that one side is "(none)".
        if (f != fields.end() && pd.old_part && pd.new_part)
            field_lines(out, f->second, ind.size() + 4);
    }
    if (with_checks) {
        out += "checks:\n";
        std::vector<CheckPair> cs = pair_checks(old_rep, new_rep);
        if (cs.empty())
            out += "  (nothing to check)\n";
        for (const CheckPair& c : cs) {
            // All verdicts are four characters wide, so the columns line up whichever is printed.
            auto verdict = [](const Check* k) { return !k ? "-   " : k->ok ? "ok  " : "FAIL"; };
            // The new side is preferred for name and detail; the old one serves when the check is
            // gone. One of them is set in every pair.
            const Check* shown_check = c.n ? c.n : c.o;
            // A check only one side has is marked "<<" too, not just one whose verdict changed.
            bool flip = !c.o || !c.n || c.o->ok != c.n->ok;
            // Both details when they differ: the reason the verdict changed.
            std::string detail = c.o && c.n && c.o->detail != c.n->detail ? c.o->detail + " -> " + c.n->detail
                                                                          : shown_check->detail;
            out += std::string("  old ") + verdict(c.o) + "  new " + verdict(c.n) + (flip ? "  <<  " : "      ") +
                   shown_check->what + ": " + detail + "\n";
        }
    }
    return out + summary(d) + "\n";
}

std::string diff_json(const DiffResult& d, const Report& old_rep, const Report& new_rep, bool with_checks)
{
    std::string out = "{\"old\": " + json_string(old_rep.path) + ", \"new\": " + json_string(new_rep.path) +
                      ", \"format\": " + json_string(old_rep.root.format) +
                      ", \"equal\": " + (d.equal() ? "true" : "false") +
                      ", \"differing_bytes\": " + std::to_string(d.root.differing) + ",\n \"parts\": [";
    std::vector<size_t> shown = shown_parts(d);
    // Separators go before an entry, chosen by whether it is the first, so the list never ends in
    // a comma, which JSON forbids.
    for (size_t k = 0; k < shown.size(); ++k) {
        const PartDiff& pd = d.parts[shown[k]];
        out += k ? ",\n  " : "\n  ";
        out += "{\"path\": " + json_string(pd.path) + ", \"status\": " + json_string(status_name(pd.status)) +
               ", \"old\": ";
        side_json(out, pd.old_part);
        out += ", \"new\": ";
        side_json(out, pd.new_part);
        // The offset is null rather than 0 when nothing differs, because 0 is a real answer: the
        // very first byte.
        out += ", \"differing_bytes\": " + std::to_string(pd.differing) + ", \"first_difference\": " +
               (pd.differing ? std::to_string(pd.first) : "null");
        if (pd.reencoded)
            out += ", \"encoding_differs\": true";
        out += "}";
    }
    out += shown.empty() ? "],\n \"fields\": [" : "\n ],\n \"fields\": [";
    // Every field difference is listed here with its path, whereas the text report prints only
    // those of the file and of shown, matched parts.
    for (size_t k = 0; k < d.fields.size(); ++k) {
        const FieldDiff& f = d.fields[k];
        out += k ? ",\n  " : "\n  ";
        out += "{\"path\": " + json_string(f.path) + ", \"name\": " + json_string(f.name) +
               ", \"old\": " + field_json(f.in_old, f.old_field) + ", \"new\": " + field_json(f.in_new, f.new_field) +
               "}";
    }
    out += d.fields.empty() ? "],\n \"checks\": {\"old\": " : "\n ],\n \"checks\": {\"old\": ";
    // Without checks both lists are still written, as empty arrays, so the shape of the JSON does
    // not depend on the option. A const vector like the reports' own lets the choice below bind by
    // reference without copying.
    static const std::vector<Check> none;
    checks_json(out, with_checks ? old_rep.checks : none);
    out += ", \"new\": ";
    checks_json(out, with_checks ? new_rep.checks : none);
    return out + "}}\n";
}

namespace {

std::string xml_text(const std::string& s)
{
    std::string out;
    for (unsigned char ch : s) {
        if (ch == '&')
            out += "&amp;";
        else if (ch == '<')
            out += "&lt;";
        else if (ch == '>')
            out += "&gt;";
        else if (ch == '"')
            out += "&quot;";
        else
            out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    }
    return out;
}

// Numbers of the picture, to one decimal: 123.456 gives "123.5". The buffer is ample for
// coordinates of this drawing.
std::string fmt(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f", v);
    return buf;
}

// Re-encoding is tested before the status, or such a part would be drawn grey as the same. The
// colours are named in the legend diff_svg writes, so the two must be changed together.
const char* colour(const PartDiff& pd)
{
    if (pd.reencoded)
        return "#c9b3e6";
    switch (pd.status) {
    case DiffStatus::SAME: return "#dddddd";
    case DiffStatus::CHANGED: return "#f2a65a";
    case DiffStatus::MOVED: return "#8fb8de";
    case DiffStatus::ADDED: return "#9ccc65";
    case DiffStatus::REMOVED: return "#e57373";
    }
    return "#ffffff";
}

// In the picture's units: left margin, width of a bar, height of a bar, and the gap between the
// old and new bar that the joining shapes cross.
constexpr double kX = 20, kWidth = 960, kBar = 30, kBetween = 60;
// Containers drawn as a pair of bars of their own (the file first).
constexpr size_t kMaxPairs = 24;
// Segments one bar shows; the rest share the bar's last segment.
constexpr size_t kMaxSegments = 200;

// Left edge and width of one segment, in the picture's units and with the margin included.
struct Slot {
    double x = 0, w = 0;
};

// One side's segments of a container: each gets a share that grows with
// the logarithm of its size, in file order of that side.
std::map<size_t, Slot> layout(const DiffResult& d, const std::vector<size_t>& kids, bool old_side)
{
    // Pairs of offset and index into d.parts. Parts missing on this side are left out, and the two
    // sides are sorted apart because a moved part has a different place on each.
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t c : kids) {
        const Part* p = old_side ? d.parts[c].old_part : d.parts[c].new_part;
        if (p)
            order.emplace_back(p->offset, c);
    }
    // Stable, so parts at the same offset keep the order they have in kids.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (order.size() > kMaxSegments)
        order.resize(kMaxSegments);
    double total = 0;
    std::vector<double> w;
    for (const auto& o : order) {
        const Part* p = old_side ? d.parts[o.second].old_part : d.parts[o.second].new_part;
        // Even an empty part weighs 1 + log2(2) = 2, so it stays visible and the total cannot be
        // zero when there is a segment. Sizes 2 and 14 weigh 3 and 5, which share the 960 as 360
        // and 600.
        w.push_back(1 + std::log2(2.0 + static_cast<double>(p->size)));
        total += w.back();
    }
    // Keyed by the index into d.parts, which is the same for both sides of a match; that is how
    // diff_svg finds the partner of a segment.
    std::map<size_t, Slot> out;
    double x = kX;
    for (size_t i = 0; i < order.size(); ++i) {
        double ww = total > 0 ? w[i] / total * kWidth : 0;
        out[order[i].second] = {x, ww};
        x += ww;
    }
    return out;
}

// old_side must be the side slots was laid out for: the part is read without a null test, and
// layout only gives slots to parts that side has.
void bar(std::string& out, const DiffResult& d, const std::map<size_t, Slot>& slots, double y, bool old_side)
{
    out += "<rect x=\"" + fmt(kX) + "\" y=\"" + fmt(y) + "\" width=\"" + fmt(kWidth) + "\" height=\"" + fmt(kBar) +
           "\" fill=\"none\" stroke=\"#555555\"/>\n";
    for (const auto& s : slots) {
        const PartDiff& pd = d.parts[s.first];
        const Part* p = old_side ? pd.old_part : pd.new_part;
        out += "<rect x=\"" + fmt(s.second.x) + "\" y=\"" + fmt(y) + "\" width=\"" + fmt(s.second.w) +
               "\" height=\"" + fmt(kBar) + "\" fill=\"" + colour(pd) +
               "\" stroke=\"#555555\" stroke-width=\"0.5\"><title>" + xml_text(pd.path) + ": " +
               status_name(pd.status) + ", " + xml_text(where(*p)) + "</title></rect>\n";
        std::string label = last_segment(pd.path);
        // Allows about 6 units a character after a margin of 4: a slot 40 wide has room for 6. The
        // max matters for slots narrower than 4, as converting a negative double to size_t is
        // undefined.
        size_t room = static_cast<size_t>(std::max(0.0, (s.second.w - 4) / 6.0));
        // Below three characters a label would say nothing; the title on the segment still names
        // the part. With room for 6, "bootloader" becomes "bootl~". The cut is made before
        // escaping, so no entity is split.
        if (room >= 3) {
            if (label.size() > room)
                label = label.substr(0, room - 1) + "~";
            out += "<text x=\"" + fmt(s.second.x + 2) + "\" y=\"" + fmt(y + kBar / 2 + 4) +
                   "\" font-size=\"10\">" + xml_text(label) + "</text>\n";
        }
    }
}

}  // namespace

std::string diff_svg(const DiffResult& d, const Report& old_rep, const Report& new_rep)
{
    // The file, then every changed container, in file order.
    std::vector<const PartDiff*> pairs{&d.root};
    for (size_t i : shown_parts(d))
        if (d.parts[i].status == DiffStatus::CHANGED && !d.parts[i].children.empty() && pairs.size() < kMaxPairs)
            pairs.push_back(&d.parts[i]);
    // Heading, old bar, gap, new bar and the space below: 174 for each pair. Two pairs give a
    // height of 60 + 348 + 30 = 438, the 60 being the two header lines.
    const double block = 24 + kBar + kBetween + kBar + 30;
    double height = 60 + block * static_cast<double>(pairs.size()) + 30;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + fmt(kWidth + 2 * kX) +
        "\" height=\"" + fmt(height) + "\" font-family=\"sans-serif\">\n"
        "<title>" + xml_text(old_rep.path) + " against " + xml_text(new_rep.path) + "</title>\n"
        "<text x=\"" + fmt(kX) + "\" y=\"24\" font-size=\"14\">" + xml_text(old_rep.path) + " (above) against " +
        xml_text(new_rep.path) + " (below), " + xml_text(old_rep.root.format) + "</text>\n"
        "<text x=\"" + fmt(kX) + "\" y=\"42\" font-size=\"11\">" + xml_text(summary(d)) +
        "; grey same, orange changed, blue moved, green added, red removed, violet re-encoded; not to scale</text>\n";
    double y = 60;
    for (const PartDiff* pd : pairs) {
        out += "<text x=\"" + fmt(kX) + "\" y=\"" + fmt(y + 14) + "\" font-size=\"12\">" +
               xml_text(pd == &d.root ? std::string("the file") : pd->path) + "</text>\n";
        // The old side's bar is on top, the new one's below it; the heading line takes the 24
        // above.
        double top = y + 24, bottom = top + kBar + kBetween;
        std::map<size_t, Slot> so = layout(d, pd->children, true), sn = layout(d, pd->children, false);
        // Matched parts joined from their place above to their place below.
        for (const auto& s : so) {
            // A part without a slot below, such as a removed one, gets no joining shape; an added
            // one is not in so and never comes up here.
            auto t = sn.find(s.first);
            if (t == sn.end())
                continue;
            // Corners run round the shape: top left, top right, bottom right, bottom left.
            // Swapping the last two would cross its sides.
            out += "<polygon points=\"" + fmt(s.second.x) + "," + fmt(top + kBar) + " " +
                   fmt(s.second.x + s.second.w) + "," + fmt(top + kBar) + " " + fmt(t->second.x + t->second.w) +
                   "," + fmt(bottom) + " " + fmt(t->second.x) + "," + fmt(bottom) + "\" fill=\"" +
                   colour(d.parts[s.first]) + "\" fill-opacity=\"0.45\" stroke=\"#888888\" stroke-width=\"0.3\"/>\n";
        }
        // Drawn after the joining shapes, since later SVG elements lie on top and the bars'
        // outlines and labels must stay readable.
        bar(out, d, so, top, true);
        bar(out, d, sn, bottom, false);
        y += block;
    }
    return out + "</svg>\n";
}
