#pragma once
// The three ways fwinfo shows its reports.
#include <string>
#include <vector>

#include "common/json.h"
#include "fwinfo/model.h"

// Readable report of one file. Every name and value in it goes through
// text_escape, so a file cannot put control bytes on the terminal.
std::string text_report(const Report& rep, bool with_checks);
// s with backslash escapes for everything outside printable ASCII: \a \b
// \t \n \v \f \r \e by name, other bytes as \xHH, and \\ for a backslash.
std::string text_escape(const std::string& s);

// {"files": [ ... ]}: the document --json prints (schema in the README).
std::string json_document(const std::vector<Report>& reps, bool with_checks);
// The layout picture of --svg: SVG 1.1, no scripts, no external references.
std::string svg_document(const std::vector<Report>& reps);

