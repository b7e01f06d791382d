/*
 * Identifies a build by its version and its scrambler key, composing the whole text in memory
 * before a single write.
 */
#include "common/version.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/bytes.h"
#include "common/scrambler_key.h"

#ifndef FWTOOLS_VERSION
#error "FWTOOLS_VERSION must come from the build (the project version)"
#endif

namespace {

// The key the test suites and the demo build with.
const uint8_t kTestKey[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

}  // namespace

std::string scrambler_key_text(const uint8_t* key16)
{
    if (std::memcmp(key16, kTestKey, sizeof(kTestKey)) == 0)
        return "test key";
    uint8_t digest[32];
    unsigned len = 0;
    if (EVP_Digest(key16, 16, digest, &len, EVP_sha256(), nullptr) != 1 ||
        len != sizeof(digest))
        return "unknown";
    // Eight digest bytes fill all 16 characters, leaving no room for a terminator, so the string
    // is built with an explicit length.
    char hex[16];
    to_hex_lower(digest, 8, hex);
    return std::string(hex, sizeof(hex));
}

std::string version_text(const char* program)
{
    return std::string(program) + " (fwtools) " FWTOOLS_VERSION "\nscrambler key: " + scrambler_key_text(g_scrambler_key) + "\n";
}

bool print_version(const char* program, std::FILE* out)
{
    std::string text = version_text(program);
    // The flush matters because fwrite may only fill the buffer; a full disk can first show up
    // there.
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}
