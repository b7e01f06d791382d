#pragma once
// Small pieces the test fixtures are made of: byte buffers whose content
// differs from position to position, and little-endian fields written into a
// buffer (the field helpers of common/bytes.h, plus one that grows the buffer).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"

namespace testfix {

using Bytes = std::vector<uint8_t>;

// n bytes of seed + i * step + (i >> shift): no two neighbours equal, and no
// 256-byte block equal to the next one, so a misplaced or lost block shows.
inline Bytes pattern(size_t n, uint8_t seed, unsigned step = 7, unsigned shift = 8)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * step + (i >> shift));
    return b;
}

// Copies n bytes to b at off, growing b (with zeros) when it is shorter.
inline void put_at(Bytes& b, size_t off, const void* p, size_t n)
{
    if (b.size() < off + n)
        b.resize(off + n, 0);
    if (n)
        std::memcpy(b.data() + off, p, n);
}
inline void put_le32_at(Bytes& b, size_t off, uint32_t v)
{
    uint8_t f[4];
    put_le32(f, v);
    put_at(b, off, f, 4);
}
inline void put_le16_at(Bytes& b, size_t off, uint16_t v)
{
    uint8_t f[2];
    put_le16(f, v);
    put_at(b, off, f, 2);
}

}  // namespace testfix
