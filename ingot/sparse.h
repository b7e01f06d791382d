#pragma once
// Android sparse image, as read by the partition writers.
//
//   file header, 28 bytes: 0 magic 0xED26FF3A, 4 major, 6 minor, 8 file header
//   size, 10 chunk header size (16 bits each), 12 block size, 16 total blocks,
//   20 total chunks, 24 checksum (32 bits each)
//   chunk header, 12 bytes: 0 type (16), 2 reserved (16), 4 chunk size in
//   blocks (32), 8 total size in bytes with the header (32)
//   types: 0xCAC1 raw (data follow), 0xCAC2 fill (4-byte value follows),
//          0xCAC3 don't care (nothing follows), 0xCAC4 CRC-32 (4 bytes follow)
//
// The header is taken as 28 bytes and every chunk header as 12, whatever the
// size fields say. A chunk that expands past the declared image size, a raw
// chunk whose length disagrees with its block count, and an unknown chunk
// type make the image malformed.
#include <cstddef>
#include <cstdint>
#include <functional>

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

// Sequential reader of the bytes after the file header.
class CSparseSource {
public:
    virtual ~CSparseSource() = default;
    // Reads exactly n bytes; false when they are not all there.
    virtual bool read(void* buffer, size_t n) = 0;
    virtual bool skip(uint64_t n) = 0;
};

// Receiver of the expanded bytes, in order.
class CSparseSink {
public:
    virtual ~CSparseSink() = default;
    virtual bool data(const uint8_t* p, size_t n) = 0;
    // n bytes of the 32-bit little-endian value repeated; when n is not a
    // multiple of 4 the sink decides what the last bytes are.
    virtual bool fill(uint32_t value, uint64_t n) = 0;
    // n bytes of unspecified content.
    virtual bool dont_care(uint64_t n) = 0;
};

// Expands the chunks that follow the header. progress (may be empty) gets
// the count of bytes expanded so far. Returns 0, or
//  -4 a chunk header cannot be read ("failed to get sparse chunk"),
//  -5 raw data cannot be read ("failed to get raw chunk data"),
//  -6 a fill value cannot be read ("failed to get fill chunk data"),
//  -7 the image is malformed ("invalid sparse chunk"),
//  -8 the sink failed (it has reported).
// *expanded receives the byte count expanded, also on failure.
int sparse_expand(const STRUCT_SPARSE_HEADER& header, CSparseSource& source, CSparseSink& sink,
                  const std::function<void(uint64_t)>& progress, uint64_t* expanded);
