#pragma once
// The shared GPT reader over bytes in memory, for tests: notes every problem
// and used entry, and stops at the first problem when strict.
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/formats/gpt.h"

namespace testfix {

struct CBytesGptWalker : CGptWalker {
    std::vector<uint8_t> disk;
    bool strict = true;
    std::vector<ENUM_GPT_PROBLEM> problems;
    std::vector<STRUCT_GPT_SLOT> used;
    // What happened, in order: "problem N" (with " at I" for an entry) and "entry I".
    std::vector<std::string> seen;

    bool read(uint64_t off, void* buf, size_t n) override
    {
        if (!in_bounds(disk.size(), off, n))
            return false;
        std::memcpy(buf, disk.data() + off, n);
        return true;
    }
    bool problem(ENUM_GPT_PROBLEM what, const STRUCT_GPT_TABLE&, const STRUCT_GPT_SLOT* slot) override
    {
        problems.push_back(what);
        static const char* names[] = {"cut",          "signature", "header size", "header crc",
                                      "array outside", "array crc", "entry cut",   "range"};
        seen.push_back(std::string(names[what]) + (slot ? " " + std::to_string(slot->uiIndex) : ""));
        return strict;
    }
    bool entry(const STRUCT_GPT_SLOT& s) override
    {
        used.push_back(s);
        seen.push_back("entry " + std::to_string(s.uiIndex) + " " + gpt_entry_name(s.entry));
        return true;
    }
};

}  // namespace testfix
