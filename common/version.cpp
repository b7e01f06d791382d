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

std::string key_line()
{
    if (std::memcmp(g_scrambler_key, kTestKey, sizeof(kTestKey)) == 0)
        return "test key";
    uint8_t digest[32];
    unsigned len = 0;
    if (EVP_Digest(g_scrambler_key, sizeof(g_scrambler_key), digest, &len, EVP_sha256(), nullptr) != 1 ||
        len != sizeof(digest))
        return "unknown";
    char hex[16];
    to_hex_lower(digest, 8, hex);
    return std::string(hex, sizeof(hex));
}

}  // namespace

std::string version_text(const char* program)
{
    return std::string(program) + " (fwtools) " FWTOOLS_VERSION "\nscrambler key: " + key_line() + "\n";
}

bool print_version(const char* program, std::FILE* out)
{
    std::string text = version_text(program);
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}
