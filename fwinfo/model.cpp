#include "fwinfo/model.h"

#include <algorithm>
#include <cstdio>

#include "common/bytes.h"
#include "common/formats/guid.h"

void add_text(std::vector<Field>& fields, const std::string& key, const std::string& value)
{
    fields.push_back({key, value, Field::TEXT});
}

void add_number(std::vector<Field>& fields, const std::string& key, uint64_t value)
{
    fields.push_back({key, std::to_string(value), Field::NUMBER});
}

void add_bool(std::vector<Field>& fields, const std::string& key, bool value)
{
    fields.push_back({key, value ? "true" : "false", Field::BOOL});
}

void add_hex(std::vector<Field>& fields, const std::string& key, uint64_t value, int digits)
{
    // Stored as TEXT because JSON has no hexadecimal number literals.
    fields.push_back({key, hex_text(value, digits), Field::TEXT});
}

std::string hex_text(uint64_t value, int digits)
{
    char buf[32];
    // digits is a minimum and does not count the "0x": 0x1a2b with 8 digits gives 0x00001a2b, and
    // a longer value keeps all its digits.
    std::snprintf(buf, sizeof(buf), "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return buf;
}

std::string hex_bytes(const uint8_t* p, size_t n)
{
    // Sized beforehand because to_hex_lower writes straight into the buffer, two characters per
    // byte.
    std::string out(2 * n, '0');
    to_hex_lower(p, n, out.data());
    return out;
}

std::string printable(const char* p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n && p[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string size_text(uint64_t bytes)
{
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // Rounding may reach 1024.0 of a unit: show it as 1.0 of the next one.
    if (v >= 1023.95 && u < 4) {
        v /= 1024;
        ++u;
    }
    std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
    return buf;
}

std::string range_text(uint64_t first, uint64_t count)
{
    if (count == 0)
        return "none";
    return std::to_string(first) + ".." + std::to_string(first + (count - 1));
}

std::string iso_time(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                     unsigned second)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute, second);
    return buf;
}

std::string guid_text(const uint8_t* g)
{
    return guid_text(guid_load(g));
}

size_t add_part(Part& parent, Part part)
{
    // May reallocate the vector, so pointers to earlier siblings are invalid afterwards; the
    // returned index stays good.
    parent.parts.push_back(std::move(part));
    return parent.parts.size() - 1;
}

const Part* part_at(const Part& root, const PartRef& ref)
{
    const Part* p = &root;
    for (size_t i : ref) {
        if (i >= p->parts.size())
            return nullptr;
        p = &p->parts[i];
    }
    return p;
}

std::vector<size_t> checks_in_file_order(const Report& rep)
{
    std::vector<uint64_t> at(rep.checks.size(), 0);
    for (size_t i = 0; i < rep.checks.size(); ++i) {
        const Part* p = part_at(rep.root, rep.checks[i].part);
        at[i] = p && !rep.checks[i].part.empty() ? p->offset : 0;
    }
    std::vector<size_t> order(rep.checks.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&at](size_t a, size_t b) { return at[a] < at[b]; });
    return order;
}

Part* part_at(Part& root, const PartRef& ref)
{
    return const_cast<Part*>(part_at(static_cast<const Part&>(root), ref));
}
