#pragma once
// fwinfo --diff: two reports matched part by part, then the two files read
// side by side over the matched parts.
//
// Matching needs no data: a part is known by its path of names from the root
// ("firmware/uboot", a loader entry by its table and name, "loader/471:UsbHead";
// the second part of the same name in a container is "name#2"). Comparing
// reads each file once: a part without parts of its own is compared byte by
// byte against its match (at the offsets of each side); a container's count
// is that of its parts, the bytes of parts only one side has, and its own
// bytes outside its parts. Both files are read in bounded pieces, so memory
// does not grow with them.
#include <cstdint>
#include <string>
#include <vector>

#include "fwinfo/model.h"

class Source;

enum class DiffStatus { SAME, CHANGED, MOVED, ADDED, REMOVED };

struct PartDiff {
    std::string path;          // names from the root, joined by '/'
    size_t depth = 0;          // 0: a part of the root
    DiffStatus status = DiffStatus::SAME;
    const Part* old_part = nullptr;  // null: added
    const Part* new_part = nullptr;  // null: removed
    int parent = -1;           // index of the enclosing pair in DiffResult::parts; -1: the root
    std::vector<size_t> children;  // indices of its parts' entries, in file order
    uint64_t differing = 0;    // bytes that differ (for added/removed: the part's bytes)
    uint64_t first = 0;        // first differing byte, from the start of the part (when differing)
    bool reencoded = false;    // sparse images: other chunks, the same expanded content
    bool sizes_differ = false;
    size_t fields_differ = 0;  // its own fields that differ (entries in DiffResult::fields)
};

struct FieldDiff {
    std::string path;          // of the part; "" for the file itself
    std::string name;
    bool in_old = false, in_new = false;  // a field only one side has
    Field old_field, new_field;
};

struct DiffResult {
    PartDiff root;                 // the files themselves
    std::vector<PartDiff> parts;   // every matched or unmatched part; a part's entries follow it
    std::vector<FieldDiff> fields;
    // Equal in every part and field.
    bool equal() const { return root.status == DiffStatus::SAME && !root.reencoded && fields.empty(); }
};

// Matches the part trees of two reports of the same format; the reports must
// outlive the result.
void match_reports(const Report& old_rep, const Report& new_rep, DiffResult& d);

// Reads both sources side by side over the matched parts and sets every
// status and count. False (with err) when a read fails, or when the parts of
// a hostile file overlap so much that the comparison would read either file
// many times over.
bool compare_contents(const Source& old_src, const Source& new_src, DiffResult& d, std::string& err);

// The lines an entry is shown in, in file order: the parts that are not the
// same, without the parts of a part that was moved, added, removed or is
// re-encoded (they go with it).
std::vector<size_t> shown_parts(const DiffResult& d);

struct DiffCounts {
    size_t changed = 0, added = 0, removed = 0, moved = 0, reencoded = 0;
};
DiffCounts count_shown(const DiffResult& d);

// The three forms of the report (text, JSON, SVG).
std::string diff_text(const DiffResult& d, const Report& old_rep, const Report& new_rep, bool with_checks);
std::string diff_json(const DiffResult& d, const Report& old_rep, const Report& new_rep, bool with_checks);
std::string diff_svg(const DiffResult& d, const Report& old_rep, const Report& new_rep);

const char* status_name(DiffStatus s);

// fwinfo --diff over the two reports (inspected as a plain run would, with
// the checks named): prints the report into out and, when picture is given,
// draws it there. Returns 0 equal, 1 different, 2 trouble (its line printed
// on standard error).
int diff_reports(const Report& old_rep, const Report& new_rep, bool json, bool with_checks, std::string& out,
                 std::string* picture);
