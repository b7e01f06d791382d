#pragma once
// fwinfo --record: the lines of a signing record (JSON Lines, one per vellum
// command) whose output digest is the SHA-256 of an inspected file: who
// made this file, when, with which key, and how the command ended.
#include <cstdint>
#include <string>
#include <vector>

struct RecordMatch {
    std::string time, user, host, command, key_kind, key_sha256, key_source, status, message;
};

// SHA-256 of the whole file as 64 lower-case hexadecimal digits; false when
// it is not a regular file that can be read.
bool file_sha256(const std::string& path, std::string& hex);

// Every line of the record naming a file of role "output" whose
// sha256_after is sha256. False, with err set, when the record cannot be read.
bool find_record_lines(const std::string& record, const std::string& sha256, std::vector<RecordMatch>& out,
                       std::string& err);

// The text lines fwinfo prints for one file, and its JSON array.
std::string record_text(const std::vector<RecordMatch>& matches, const std::string& sha256);
std::string record_json(const std::vector<RecordMatch>& matches);
