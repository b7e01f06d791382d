#pragma once
#include <cstdint>

// The chip family's 16-byte scrambler key, given to the build as SCRAMBLER_KEY.
extern const uint8_t g_scrambler_key[16];
