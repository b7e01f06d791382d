#pragma once
// Checksums and the scrambler shared by every format of the tool set.
//
//  crc32       firmware CRC-32: polynomial 0x04C10DB7 (not 0x04C11DB7: every
//              stored loader, IDBlock and firmware package was made with this
//              one), MSB first, initial 0, no final XOR. "123456789" -> 0x889A9615.
//  crc32_le    standard reflected CRC-32 (0xEDB88320). "123456789" -> 0xCBF43926.
//  crc16       CRC-16 polynomial 0x8005, MSB first, initial 0. -> 0xFEE8.
//  crc_ccitt   CRC-16 polynomial 0x1021, initial 0xFFFF. -> 0x29B1.
//  rc4         RC4 keyed with the build's scrambler key, restarted on each call.
//  rc4_blocks  rc4 once per 512-byte sector, as loaders and IDBlocks store data.
//
// All routines are stateless and thread-safe; none allocates on the heap.
#include <cstddef>
#include <cstdint>
#include <string>

// MSB-first table of 0x04C10DB7 and the reflected table of 0xEDB88320.
extern const uint32_t (&gCrc32Table)[256];
extern const uint32_t (&crc32table_le)[256];

// Fills table[256] with the MSB-first 16-bit table of the polynomial.
void BuildCrc16Table(uint16_t poly, uint16_t* table);

uint16_t crc16(const uint8_t* buf, uint32_t len);

// Feeds one byte, most significant bit first, into the CCITT register.
uint16_t crc_calculate(uint16_t crc, uint8_t byte);
uint16_t crc_ccitt(const uint8_t* buf, uint32_t len);

// Firmware CRC-32. The register starts at *start (only read) or at 0 when
// start is null; an empty buffer yields the start value.
uint32_t crc32(const uint8_t* buf, uint32_t len, const uint32_t* start = nullptr);

// Standard CRC-32; pass 0 to start, or a previous result to continue it.
uint32_t crc32_le(const uint8_t* buf, uint32_t len, uint32_t prev = 0);

// The firmware CRC-32 trailer of a loader container: the last four bytes of
// buf[0, len) hold, little-endian, the CRC-32 of the bytes before them.
// crc32_trailer_ok is false for fewer than four bytes; put_crc32_trailer
// writes the trailer (len at least 4).
constexpr uint32_t CRC32_TRAILER_SIZE = sizeof(uint32_t);
bool crc32_trailer_ok(const uint8_t* buf, uint32_t len);
void put_crc32_trailer(uint8_t* buf, uint32_t len);

// Firmware CRC-32 of the first len bytes of a file. Returns 0 when the file
// cannot be opened, a read fails, the file holds fewer than len bytes, or
// len <= 0.
uint32_t CRC_32_File(const char* path, int64_t len);
inline uint32_t CRC_32_File(const std::string& path, int64_t len) { return CRC_32_File(path.c_str(), len); }

// Scrambles or unscrambles buf in place; the key stream restarts on every call.
void rc4(uint8_t* buf, uint32_t len);

// rc4 over len bytes in SECTOR_SIZE blocks, the key stream restarting at each
// block. A last block shorter than a sector is scrambled as far as it goes
// with RC4_TAIL::SCRAMBLE and left as it is with RC4_TAIL::KEEP_PLAIN: the
// loader container's entries keep a short tail plain, while ingot's IDBlock
// scrambles its images to their last byte (the same as scrambling the
// zero-padded sector and keeping the data's length).
enum class RC4_TAIL : bool { KEEP_PLAIN = false, SCRAMBLE = true };
void rc4_blocks(uint8_t* buf, size_t len, RC4_TAIL partial_last);

// Makes rc4 use the given 16-byte key instead of the build's scrambler key
// (for reading files scrambled with another key); null returns to the
// build's key. The copy is kept in the process only, never printed.
void use_scrambler_key(const uint8_t* key16);

// Size of a file in bytes, or -1 when it cannot be opened (or is a directory).
int64_t get_file_size(const char* path);
inline int64_t get_file_size(const std::string& path) { return get_file_size(path.c_str()); }
