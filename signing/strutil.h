#pragma once
// Small string helpers shared by the signing tool.
#include <string>

// Characters removed by the trim functions: space, LF, CR, tab, FF, VT.
extern const char* const WHITESPACE;

// True when every character of s (lower-cased; a leading "0x" skipped when s
// has at least 3 characters) is a hexadecimal digit. "" is a hex string,
// "0x" is not, "0x1F" is.
bool is_hex_string(const std::string& s);

// The path without everything from its last "." (searched over the whole
// path), then only what follows the last "/": "out/a.b.bin" gives "a.b",
// "a.d/fw" gives "a". Output names of the digest and signing commands.
std::string base_name(const std::string& path);

// Copies of s without leading / trailing / both WHITESPACE characters.
std::string ltrim(const std::string& s);
std::string rtrim(const std::string& s);
std::string trim(const std::string& s);
