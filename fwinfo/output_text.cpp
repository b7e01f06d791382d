// The text report: the file's header fields, a table of its parts (offset,
// size in bytes and in a readable unit, name, what) with the fields of each
// part below it, and the checks in the order of the file with a count.
// Columns are as wide as the widest entry of the report, so a long size
// moves no other column. Names and values come from the file and pass
// through text_escape; no line ends in blanks.
#include <algorithm>
#include <cstdio>

#include "fwinfo/output.h"

namespace {

// Fields are wrapped before this column (a single field may go past it).
constexpr size_t kLineWidth = 110;
// The name column: at least this wide, and no wider than kMaxName for the
// sake of one long name (which then moves only its own row).
constexpr size_t kMinName = 20, kMaxName = 40;

void line(std::string& out, std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    out += s;
    out += '\n';
}

std::string left(const std::string& s, size_t w)
{
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

std::string right(const std::string& s, size_t w)
{
    return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

struct Row {
    const Part* part;
    size_t depth;
    std::string offset, size, human, name;
};

void collect(const Part& p, size_t depth, std::vector<Row>& rows)
{
    for (const Part& c : p.parts) {
        char off[32];
        std::snprintf(off, sizeof(off), "0x%010llx", static_cast<unsigned long long>(c.offset));
        std::string human = "(";
        human.append(size_text(c.size)).push_back(')');
        rows.push_back({&c, depth, off, std::to_string(c.size), human, text_escape(c.name)});
        collect(c, depth + 1, rows);
    }
}

// key=value pairs from column indent on, wrapped at kLineWidth.
void fields_lines(std::string& out, const std::vector<Field>& fields, size_t indent)
{
    std::string cur;
    for (const Field& f : fields) {
        std::string kv = text_escape(f.key) + "=" + text_escape(f.value);
        if (!cur.empty() && indent + cur.size() + 2 + kv.size() > kLineWidth) {
            line(out, std::string(indent, ' ') + cur);
            cur.clear();
        }
        cur += (cur.empty() ? "" : "  ") + kv;
    }
    if (!cur.empty())
        line(out, std::string(indent, ' ') + cur);
}

void parts_table(std::string& out, const Part& root)
{
    std::vector<Row> rows;
    collect(root, 0, rows);
    size_t w_off = 6, w_size = 4, w_human = 0, w_name = kMinName;
    for (const Row& r : rows) {
        w_off = std::max(w_off, r.offset.size());
        w_size = std::max(w_size, r.size.size());
        w_human = std::max(w_human, r.human.size());
        w_name = std::max(w_name, std::min(kMaxName, 2 * r.depth + r.name.size() + 2));
    }
    // Where the name column starts.
    const size_t name_col = 2 + w_off + 2 + w_size + 1 + w_human + 2;
    line(out, "  " + left("offset", w_off) + "  " + right("size", w_size) + " " + left("", w_human) + "  " +
                  left("name", w_name) + "what");
    for (const Row& r : rows) {
        const Part& c = *r.part;
        std::string what = text_escape(c.what);
        if (!c.format.empty())
            what += " [" + text_escape(c.format) + "]";
        if (c.failed)
            what += "  << FAILED";
        std::string indent(2 * r.depth, ' ');
        std::string name = indent + r.name;
        // A name too long for its column still keeps two blanks before what.
        name = name.size() + 2 > w_name ? name + "  " : left(name, w_name);
        line(out, "  " + left(r.offset, w_off) + "  " + right(r.size, w_size) + " " + left(r.human, w_human) + "  " +
                      name + what);
        fields_lines(out, c.fields, name_col + 2 * r.depth + 2);
    }
}

}  // namespace

std::string text_escape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char ch : s) {
        const char* named = nullptr;
        switch (ch) {
        case '\\': named = "\\\\"; break;
        case '\a': named = "\\a"; break;
        case '\b': named = "\\b"; break;
        case '\t': named = "\\t"; break;
        case '\n': named = "\\n"; break;
        case '\v': named = "\\v"; break;
        case '\f': named = "\\f"; break;
        case '\r': named = "\\r"; break;
        case 0x1B: named = "\\e"; break;
        default: break;
        }
        if (named) {
            out += named;
        } else if (ch < 0x20 || ch >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

std::string text_report(const Report& rep, bool with_checks)
{
    std::string out;
    line(out, "file: " + text_escape(rep.path));
    if (!rep.error.empty()) {
        line(out, "error: " + text_escape(rep.error));
        return out;
    }
    line(out, "format: " + text_escape(rep.root.format));
    line(out, "size: " + std::to_string(rep.root.size) + " (" + size_text(rep.root.size) + ")");
    if (!rep.root.what.empty())
        line(out, "what: " + text_escape(rep.root.what));
    if (!rep.root.fields.empty()) {
        line(out, "fields:");
        size_t w = 0;
        for (const Field& f : rep.root.fields)
            w = std::max(w, text_escape(f.key).size());
        for (const Field& f : rep.root.fields)
            line(out, "  " + left(text_escape(f.key), w + 1) + text_escape(f.value));
    }
    if (!rep.root.parts.empty()) {
        line(out, "parts:");
        parts_table(out, rep.root);
    }
    if (with_checks) {
        line(out, "checks:");
        if (rep.checks.empty())
            line(out, "  (nothing to check)");
        size_t failed = 0;
        for (size_t i : checks_in_file_order(rep)) {
            const Check& c = rep.checks[i];
            failed += c.ok ? 0 : 1;
            line(out, std::string(c.ok ? "  ok    " : "  FAIL  ") + text_escape(c.what) + ": " + text_escape(c.detail));
        }
        line(out, "  " + std::to_string(rep.checks.size()) + (rep.checks.size() == 1 ? " check, " : " checks, ") +
                      std::to_string(failed) + " failed");
    }
    return out;
}
