#pragma once
// Checked access to little-endian file bytes. Every on-disk record is copied
// out of (or into) a buffer through these helpers, never cast over it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "file formats are little-endian and are read without swapping");

// The check is written "off <= size && n <= size - off" so that an offset taken
// from a file cannot wrap around and pass.
inline bool in_bounds(uint64_t size, uint64_t off, uint64_t n)
{
    return off <= size && n <= size - off;
}

template <typename T>
bool read_record(const uint8_t* buf, size_t size, size_t off, T* out)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (!in_bounds(size, off, sizeof(T)))
        return false;
    std::memcpy(out, buf + off, sizeof(T));
    return true;
}

template <typename T>
bool write_record(uint8_t* buf, size_t size, size_t off, const T& in)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (!in_bounds(size, off, sizeof(T)))
        return false;
    std::memcpy(buf + off, &in, sizeof(T));
    return true;
}

inline uint16_t get_le16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t get_le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t get_le64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void put_le16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// n bytes as 2n lower-case hexadecimal characters (no terminating NUL).
inline void to_hex_lower(const uint8_t* in, size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
}
