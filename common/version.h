#pragma once
// The --version text every program prints:
//   NAME (fwtools) X.Y.Z
//   scrambler key: test key            (the build's key is the test key)
//   scrambler key: <16 hex digits>     (otherwise: the start of the SHA-256
//                                       of the 16 key bytes, never the key)
#include <cstdint>
#include <cstdio>
#include <string>

// What the second line says of a key: "test key", or the 16 hex digits.
std::string scrambler_key_text(const uint8_t* key16);
// The lines above, each ending in a newline.
std::string version_text(const char* program);
// Writes version_text to out; false when the write fails.
bool print_version(const char* program, std::FILE* out = stdout);
