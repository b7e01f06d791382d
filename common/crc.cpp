#include "common/crc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "common/scrambler_key.h"
#include "common/sector.h"

namespace {

constexpr uint32_t kFirmwarePoly = 0x04C10DB7u;  // not 0x04C11DB7: the stored images use this one
constexpr uint32_t kReflectedPoly = 0xEDB88320u;

// Slice-by-8 tables: t[0] is the plain byte table; t[k][i] is the register
// contribution of byte i followed by k more bytes, so eight bytes fold in
// eight independent lookups.
struct Tables {
    uint32_t t[8][256];
};

constexpr Tables make_msb_tables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int b = 0; b < 8; ++b)
            r = (r & 0x80000000u) ? (r << 1) ^ kFirmwarePoly : r << 1;
        t.t[0][i] = r;
    }
    // Each table extends the previous one by a zero byte, so t[k - 1] must be complete first. For
    // example, t[0][1] is 0x04C10DB7, so t[1][1] is 0xC10DB700 ^ t[0][4] = 0xD20981DC.
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t.t[k][i] = (t.t[k - 1][i] << 8) ^ t.t[0][t.t[k - 1][i] >> 24];
    return t;
}

constexpr Tables make_lsb_tables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int b = 0; b < 8; ++b)
            r = (r & 1u) ? (r >> 1) ^ kReflectedPoly : r >> 1;
        t.t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t.t[k][i] = (t.t[k - 1][i] >> 8) ^ t.t[0][t.t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kMsb = make_msb_tables();
constexpr Tables kLsb = make_lsb_tables();

inline uint32_t load_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// memcpy permits an unaligned p; the result is in host byte order, which the reflected CRC needs
// to be little-endian.
inline uint32_t load_le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t firmware_crc_update(uint32_t crc, const uint8_t* p, size_t len)
{
    const auto& t = kMsb.t;
    while (len >= 8) {
        // The register overlaps only the first four bytes. p[0] has seven bytes after it and so
        // uses t[7], down to p[7], which uses t[0].
        uint32_t a = crc ^ load_be32(p);
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    return crc;
}

uint32_t standard_crc_update(uint32_t reg, const uint8_t* p, size_t len)
{
    const auto& t = kLsb.t;
    while (len >= 8) {
        uint32_t a = reg ^ load_le32(p);
        reg = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        len -= 8;
    }
    while (len--)
        reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    return reg;
}

} // namespace

const uint32_t (&gCrc32Table)[256] = kMsb.t[0];
const uint32_t (&crc32table_le)[256] = kLsb.t[0];

void BuildCrc16Table(uint16_t poly, uint16_t* table)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t a = 0;
        uint16_t d = uint16_t(i << 8);
        for (int b = 0; b < 8; ++b) {
            // d supplies the index bits from the top while a is the register. For index 1 the set
            // bit reaches the top on the eighth step, so table[1] equals poly.
            if ((d ^ a) & 0x8000)
                a = uint16_t((a << 1) ^ poly);
            else
                a = uint16_t(a << 1);
            d = uint16_t(d << 1);
        }
        table[i] = a;
    }
}

uint16_t crc16(const uint8_t* buf, uint32_t len)
{
    uint16_t table[256];
    BuildCrc16Table(0x8005, table);
    uint16_t reg = 0;
    for (uint32_t i = 0; i < len; ++i)
        reg = uint16_t((reg << 8) ^ table[((reg >> 8) ^ buf[i]) & 0xFF]);
    return reg;
}

uint16_t crc_calculate(uint16_t crc, uint8_t byte)
{
    for (int bit = 7; bit >= 0; --bit) {
        crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        // The data bit is applied after the shift; if the bit shifted out was also 1, the two XORs
        // cancel, as if the data bit had been XORed into the top bit beforehand.
        if ((byte >> bit) & 1)
            crc ^= 0x1021;
    }
    return crc;
}

uint16_t crc_ccitt(const uint8_t* buf, uint32_t len)
{
    uint16_t reg = 0xFFFF;
    for (uint32_t i = 0; i < len; ++i)
        reg = crc_calculate(reg, buf[i]);
    return reg;
}

uint32_t crc32(const uint8_t* buf, uint32_t len, const uint32_t* start)
{
    // With no final XOR, a result can be passed back through start to continue over the next
    // buffer.
    uint32_t reg = start ? *start : 0;
    if (len == 0)
        return reg;
    return firmware_crc_update(reg, buf, len);
}

uint32_t crc32_le(const uint8_t* buf, uint32_t len, uint32_t prev)
{
    if (len == 0)
        return prev;
    // The first inversion undoes the final one of the previous call, so prev 0 starts the register
    // at 0xFFFFFFFF and chained calls match one call over the joined data.
    return ~standard_crc_update(~prev, buf, len);
}

uint32_t CRC_32_File(const char* path, int64_t len)
{
    if (len <= 0 || path == nullptr)
        return 0;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return 0;
    uint8_t chunk[16384];
    uint32_t reg = 0;
    int64_t remaining = len;
    while (remaining > 0) {
        // A len of 20000 is read as 16384 and then 3616 bytes. Zero bytes leave a zero register
        // unchanged, so a result of 0 can also be a real CRC.
        size_t want = remaining < int64_t(sizeof chunk) ? size_t(remaining) : sizeof chunk;
        size_t got = std::fread(chunk, 1, want, f.get());
        reg = firmware_crc_update(reg, chunk, got);
        remaining -= int64_t(got);
        if (got < want) {
            // A read error, or the file ends before len bytes: there is no CRC
            // of the requested range, so report the same 0 as a failed open.
            return 0;
        }
    }
    return reg;
}

namespace {
// The key rc4 uses: the build's, unless a program chose another one.
uint8_t g_active_key[16];
bool g_other_key = false;
}  // namespace

void use_scrambler_key(const uint8_t* key16)
{
    g_other_key = key16 != nullptr;
    if (key16)
        std::memcpy(g_active_key, key16, sizeof(g_active_key));
    else
        std::memset(g_active_key, 0, sizeof(g_active_key));
}

void rc4(uint8_t* buf, uint32_t len)
{
    if (len == 0)
        return;
    const uint8_t* key = g_other_key ? g_active_key : g_scrambler_key;
    uint8_t s[256];
    uint8_t k[256];
    for (int i = 0; i < 256; ++i) {
        s[i] = uint8_t(i);
        k[i] = key[i % 16];
    }
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = uint8_t(j + s[i] + k[i]);
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    // The state is rebuilt on each call, so a second call with the same key restores the data, but
    // splitting a buffer over two calls gives different bytes than one call.
    uint8_t i = 0;
    j = 0;
    for (uint32_t n = 0; n < len; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + s[i]);
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        buf[n] ^= s[uint8_t(s[i] + s[j])];
    }
}

int64_t get_file_size(const char* path)
{
    if (path == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return -1;
    struct stat st;
    // On Linux, fopen can open a directory for reading, so it has to be excluded here.
    if (fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode))
        return -1;
    // Seeking to the end also measures block devices, whose st_size is 0.
    if (fseeko(f.get(), 0, SEEK_END) != 0)
        return -1;
    off_t pos = ftello(f.get());
    return pos < 0 ? -1 : int64_t(pos);
}

void rc4_blocks(uint8_t* buf, size_t len, RC4_TAIL partial_last)
{
    size_t off = 0;
    // off never exceeds len, so the subtraction cannot wrap. With 512-byte sectors, 1300 bytes
    // give two full blocks and a 276-byte tail.
    for (; len - off >= SECTOR_SIZE; off += SECTOR_SIZE)
        rc4(buf + off, SECTOR_SIZE);
    if (off < len && partial_last == RC4_TAIL::SCRAMBLE)
        rc4(buf + off, static_cast<uint32_t>(len - off));
}

bool crc32_trailer_ok(const uint8_t* buf, uint32_t len)
{
    if (!buf || len < CRC32_TRAILER_SIZE)
        return false;
    const uint32_t body = len - CRC32_TRAILER_SIZE;
    return crc32(buf, body, nullptr) == get_le32(buf + body);
}

void put_crc32_trailer(uint8_t* buf, uint32_t len)
{
    put_le32(buf + len - CRC32_TRAILER_SIZE, crc32(buf, len - CRC32_TRAILER_SIZE, nullptr));
}
