#pragma once
// Android sparse image.
//
//   file header, 28 bytes: 0 magic 0xED26FF3A, 4 major, 6 minor, 8 file header
//   size, 10 chunk header size (16 bits each), 12 block size, 16 total blocks,
//   20 total chunks, 24 checksum (32 bits each)
//   chunk header, 12 bytes: 0 type (16), 2 reserved (16), 4 chunk size in
//   blocks (32), 8 total size in bytes with the header (32)
//   types: 0xCAC1 raw (data follow), 0xCAC2 fill (4-byte value follows),
//          0xCAC3 don't care (nothing follows), 0xCAC4 CRC-32 (4 bytes follow)
#include <cstddef>
#include <cstdint>

constexpr uint32_t SPARSE_HEADER_MAGIC = 0xED26FF3A;
constexpr uint16_t CHUNK_TYPE_RAW = 0xCAC1;
constexpr uint16_t CHUNK_TYPE_FILL = 0xCAC2;
constexpr uint16_t CHUNK_TYPE_DONT_CARE = 0xCAC3;
constexpr uint16_t CHUNK_TYPE_CRC32 = 0xCAC4;

#pragma pack(push, 1)
struct STRUCT_SPARSE_HEADER {
    uint32_t magic;
    uint16_t major_version;
    uint16_t minor_version;
    uint16_t file_hdr_sz;
    uint16_t chunk_hdr_sz;
    uint32_t blk_sz;        // bytes per block
    uint32_t total_blks;    // blocks of the expanded image
    uint32_t total_chunks;
    uint32_t image_checksum;
};
struct STRUCT_SPARSE_CHUNK {
    uint16_t chunk_type;
    uint16_t reserved1;
    uint32_t chunk_sz;      // blocks
    uint32_t total_sz;      // bytes, header included
};
#pragma pack(pop)
static_assert(sizeof(STRUCT_SPARSE_HEADER) == 28 && sizeof(STRUCT_SPARSE_CHUNK) == 12, "packed");
static_assert(offsetof(STRUCT_SPARSE_HEADER, blk_sz) == 12);
static_assert(offsetof(STRUCT_SPARSE_HEADER, image_checksum) == 24);
static_assert(offsetof(STRUCT_SPARSE_CHUNK, total_sz) == 8);
