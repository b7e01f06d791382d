/*
 * Turns a finished report into plain text, built in one string that is returned to the caller.
 * After the summary lines and the root's own fields, the part tree is walked depth first, a parent
 * before its children, with offsets and sizes in fixed columns. A report with an error ends after
 * the error line, and the list of checks is added on request.
 */
#include <cstdio>

#include "fwinfo/output.h"

namespace {

std::string pad(const std::string& s, size_t w)
{
    // A text as wide as its column still gets one space, so neighbours do not run together; the
    // columns after it just move right.
    return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' ');
}

void fields_line(std::string& out, const std::vector<Field>& fields, size_t indent)
{
    if (fields.empty())
        return;
    std::string line(indent, ' ');
    line += "  ";
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string kv = fields[i].key + "=" + fields[i].value;
        // The second test stops an empty line from being written when a single pair is longer than
        // the limit by itself.
        if (line.size() + kv.size() > 110 && line.find_first_not_of(' ') != std::string::npos) {
            out += line + "\n";
            line = std::string(indent + 2, ' ');
        }
        line += kv + (i + 1 < fields.size() ? "  " : "");
    }
    out += line + "\n";
}

void parts(std::string& out, const Part& p, size_t depth)
{
    for (const Part& c : p.parts) {
        char head[64];
        // Even 16 hex digits and 20 decimal digits need 42 characters, so head cannot be cut
        // short.
        std::snprintf(head, sizeof(head), "0x%010llx  %12llu  ", static_cast<unsigned long long>(c.offset),
                      static_cast<unsigned long long>(c.size));
        std::string what = c.what;
        if (!c.format.empty())
            what += " [" + c.format + "]";
        // Indent and name width add up to 22 down to depth 10, which keeps the last column
        // straight: depth 3 gives 6 + 16.
        out += "  " + std::string(head) + std::string(2 * depth, ' ') + pad(c.name, 20 - std::min<size_t>(20, 2 * depth) + 2) +
               what + (c.failed ? "  << FAILED" : "") + "\n";
        // Fields of a part without a format are left out of the text.
        if (!c.format.empty() && !c.fields.empty())
            fields_line(out, c.fields, 30 + 2 * depth);
        parts(out, c, depth + 1);
    }
}

}  // namespace

std::string text_report(const Report& rep, bool with_checks)
{
    std::string out = "file: " + rep.path + "\n";
    if (!rep.error.empty())
        return out + "error: " + rep.error + "\n";
    out += "format: " + rep.root.format + "\n";
    out += "size: " + std::to_string(rep.root.size) + " (" + size_text(rep.root.size) + ")\n";
    if (!rep.root.what.empty())
        out += "what: " + rep.root.what + "\n";
    if (!rep.root.fields.empty()) {
        out += "fields:\n";
        size_t w = 0;
        // The longest key sets the column: with keys of 4 and 7 characters both are padded to 8.
        for (const Field& f : rep.root.fields)
            w = std::max(w, f.key.size());
        for (const Field& f : rep.root.fields)
            out += "  " + pad(f.key, w + 1) + f.value + "\n";
    }
    if (!rep.root.parts.empty()) {
        out += "parts:\n";
        out += "  offset        " "        size  name                  what\n";
        parts(out, rep.root, 0);
    }
    if (with_checks) {
        out += "checks:\n";
        if (rep.checks.empty())
            out += "  (nothing to check)\n";
        for (const Check& c : rep.checks)
            out += std::string(c.ok ? "  ok    " : "  FAIL  ") + c.what + ": " + c.detail + "\n";
    }
    return out;
}
