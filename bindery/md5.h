#pragma once
// MD5 digest (RFC 1321) of a whole file, through OpenSSL.
#include <cstdint>
#include <string>

constexpr size_t MD5_DIGEST_BYTES = 16;

// Reads the file in large pieces and stores its digest in `digest`.
// Returns false when the file cannot be opened or read to its end, or the
// digest cannot be computed; `err` then holds the errno of the failing call
// (0 when the failure is not a system error).
bool md5_file(const std::string& path, uint8_t digest[MD5_DIGEST_BYTES], int* err = nullptr);
