#pragma once
// The three ways fwinfo shows its reports.
#include <string>
#include <vector>

#include "fwinfo/model.h"

// Readable report of one file.
std::string text_report(const Report& rep, bool with_checks);
// {"files": [ ... ]}: the document --json prints (schema in the README).
std::string json_document(const std::vector<Report>& reps, bool with_checks);
// The layout picture of --svg: SVG 1.1, no scripts, no external references.
std::string svg_document(const std::vector<Report>& reps);

// JSON string literal of s (quotes included; bytes outside printable ASCII
// escaped as \u00XX).
std::string json_string(const std::string& s);
