#pragma once
// What fwinfo finds in a file: a tree of parts (each with its offset and size
// in the file, its fields and, for containers, its own parts) and the checks
// made on it. Every printer (text, JSON, SVG) works from this tree alone.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Field {
    std::string key;
    std::string value;
    enum Kind { TEXT, NUMBER, BOOL } kind = TEXT;
};

struct Part {
    Part() = default;
    Part(std::string name, std::string what, std::string format, uint64_t offset, uint64_t size)
        : name(std::move(name)), what(std::move(what)), format(std::move(format)), offset(offset), size(size)
    {
    }

    std::string name;
    std::string what;      // one line saying what the part is
    std::string format;    // set when the part is a container fwinfo reads
    uint64_t offset = 0;   // from the start of the inspected file
    uint64_t size = 0;
    bool padding = false;  // free space or fill bytes
    bool failed = false;   // a check on this part failed
    // Bytes the part stands for once expanded, when that is not its own
    // size (a sparse fill chunk of 16 bytes that writes 1 MiB); else 0.
    uint64_t expands_to = 0;
    std::vector<Field> fields;
    std::vector<Part> parts;
};

// Path from the root part to a part: the index at each level.
using PartRef = std::vector<size_t>;

struct Check {
    std::string what;
    bool ok = false;
    std::string detail;
    PartRef part;          // the part the check is about (empty: the file)
    bool structural = false;  // the file itself is malformed or cut short
};

struct Report {
    std::string path;
    Part root;             // name = path, format, size = file size
    std::vector<Check> checks;
    std::string error;     // set when the file could not be read at all
    bool is_folder = false;
};

// Field helpers.
void add_text(std::vector<Field>& fields, const std::string& key, const std::string& value);
void add_number(std::vector<Field>& fields, const std::string& key, uint64_t value);
void add_bool(std::vector<Field>& fields, const std::string& key, bool value);
void add_hex(std::vector<Field>& fields, const std::string& key, uint64_t value, int digits = 8);

// "0x" + lower-case hex digits, at least digits of them.
std::string hex_text(uint64_t value, int digits = 8);
// Bytes as lower-case hex digits.
std::string hex_bytes(const uint8_t* p, size_t n);
// Bytes up to the first NUL (at most n), with anything outside printable
// ASCII shown as '?'.
std::string printable(const char* p, size_t n);
// "512 B", "1.5 KiB", "4.0 MiB": bytes below 1 KiB, else one decimal.
std::string size_text(uint64_t bytes);
// An inclusive range of count units from first: "16..31"; "none" when
// count is 0. Every range fwinfo prints is in this form.
std::string range_text(uint64_t first, uint64_t count);
// A stored date and time in ISO 8601 ("2023-11-14T22:13:20"). The formats
// record no time zone, so none is added.
std::string iso_time(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                     unsigned second);
// Canonical text of a mixed-endian GUID (GPT form).
std::string guid_text(const uint8_t* g);

// Appends a part and returns its index in parent.parts.
size_t add_part(Part& parent, Part part);
// The part a reference names, or null.
Part* part_at(Part& root, const PartRef& ref);
const Part* part_at(const Part& root, const PartRef& ref);
// Indexes of rep.checks in the order of the file: by the offset of the part
// each is about (the file itself counts as offset 0), made order kept on ties.
std::vector<size_t> checks_in_file_order(const Report& rep);
