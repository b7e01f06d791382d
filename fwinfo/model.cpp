/*
 * Turns raw values into the text that the report tree stores, and adds and finds parts in that
 * tree. Every field value is kept as a string, and its kind records whether a printer may emit it
 * bare or has to quote it.
 */
#include "fwinfo/model.h"

#include <cstdio>

#include "common/bytes.h"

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
    // Stops at the last unit, so 2^50 bytes show as 1024 TiB. 1536 is divided once and becomes 1.5
    // KiB.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (v == static_cast<double>(static_cast<uint64_t>(v)))
        std::snprintf(buf, sizeof(buf), "%llu %s", static_cast<unsigned long long>(v), units[u]);
    else
        std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
    return buf;
}

std::string guid_text(const uint8_t* g)
{
    char buf[40];
    // The first three groups are little-endian and the other bytes stay in order: 28 73 2a c1 at
    // the start prints as c12a7328.
    std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  get_le32(g), get_le16(g + 4), get_le16(g + 6), g[8], g[9], g[10], g[11], g[12],
                  g[13], g[14], g[15]);
    return buf;
}

size_t add_part(Part& parent, Part part)
{
    // May reallocate the vector, so pointers to earlier siblings are invalid afterwards; the
    // returned index stays good.
    parent.parts.push_back(std::move(part));
    return parent.parts.size() - 1;
}

Part* part_at(Part& root, const PartRef& ref)
{
    // An empty reference yields the root itself.
    Part* p = &root;
    for (size_t i : ref) {
        if (i >= p->parts.size())
            return nullptr;
        p = &p->parts[i];
    }
    return p;
}
