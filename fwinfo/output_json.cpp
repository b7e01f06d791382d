#include <cstdio>

#include "fwinfo/output.h"

namespace {

void fields(std::string& out, const std::vector<Field>& fs)
{
    out += "{";
    for (size_t i = 0; i < fs.size(); ++i) {
        if (i)
            out += ", ";
        out += json_string(fs[i].key) + ": ";
        // NUMBER and BOOL values are already valid JSON literals, such as 42 or true, and go out
        // bare; quoting them would change their type for the consumer.
        out += fs[i].kind == Field::TEXT ? json_string(fs[i].value) : fs[i].value;
    }
    out += "}";
}

void part(std::string& out, const Part& p, const std::string& ind)
{
    out += ind + "{\"name\": " + json_string(p.name) + ", \"offset\": " + std::to_string(p.offset) +
           ", \"size\": " + std::to_string(p.size) + ", \"what\": " + json_string(p.what);
    // Optional keys are left out when empty or false, so a missing "failed" means that the flag is
    // not set.
    if (!p.format.empty())
        out += ", \"format\": " + json_string(p.format);
    if (p.padding)
        out += ", \"padding\": true";
    if (p.failed)
        out += ", \"failed\": true";
    if (!p.fields.empty()) {
        out += ", \"fields\": ";
        fields(out, p.fields);
    }
    if (!p.parts.empty()) {
        out += ", \"parts\": [\n";
        for (size_t i = 0; i < p.parts.size(); ++i) {
            // The nested call ends without a newline, which lets this loop decide between a comma
            // and the end of the list.
            part(out, p.parts[i], ind + "  ");
            out += i + 1 < p.parts.size() ? ",\n" : "\n";
        }
        out += ind + "]";
    }
    out += "}";
}

}  // namespace

std::string json_document(const std::vector<Report>& reps, bool with_checks)
{
    std::string out = "{\"files\": [\n";
    for (size_t r = 0; r < reps.size(); ++r) {
        const Report& rep = reps[r];
        out += "  {\"path\": " + json_string(rep.path);
        if (!rep.error.empty()) {
            out += ", \"format\": \"unknown\", \"size\": 0, \"what\": \"file that cannot be read\", \"fields\": {}, "
                   "\"parts\": [], \"error\": " + json_string(rep.error);
        } else {
            out += ", \"format\": " + json_string(rep.root.format) + ", \"size\": " + std::to_string(rep.root.size) +
                   ", \"what\": " + json_string(rep.root.what) + ",\n   \"fields\": ";
            fields(out, rep.root.fields);
            out += ",\n   \"parts\": [\n";
            for (size_t i = 0; i < rep.root.parts.size(); ++i) {
                part(out, rep.root.parts[i], "    ");
                out += i + 1 < rep.root.parts.size() ? ",\n" : "\n";
            }
            out += "   ]";
        }
        if (with_checks) {
            out += ",\n   \"checks\": [";
            const std::vector<size_t> order = checks_in_file_order(rep);
            for (size_t i = 0; i < order.size(); ++i) {
                const Check& c = rep.checks[order[i]];
                out += std::string(i ? ",\n" : "\n") + "    {\"what\": " + json_string(c.what) +
                       ", \"ok\": " + (c.ok ? "true" : "false") + ", \"detail\": " + json_string(c.detail) + "}";
            }
            out += rep.checks.empty() ? "]" : "\n   ]";
        }
        out += "}";
        out += r + 1 < reps.size() ? ",\n" : "\n";
    }
    return out + "]}\n";
}
