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

// ---- the chunk walk -----------------------------------------------------------
//
// One walk of the chunks for every reader (ingot's expander, fwinfo's
// listing). For each chunk it reads the header through the walker, then
// checks, in this order: the type is known; the total size is the chunk
// header plus the body its type has (raw: the blocks' bytes; fill and CRC-32:
// 4; don't care: nothing); the body is in the file, where the walker knows
// the file; the chunk does not expand past the declared blocks. Each failed
// check goes to problem(); a reader that stops at the first problem answers
// true, one that tolerates it answers false and the walk goes on with the
// chunk. A chunk header that cannot be read and an unknown type end the walk
// whatever problem() answers. Then chunk() takes the chunk and leaves the
// walker behind its body.

enum ENUM_SPARSE_PROBLEM {
    SPARSE_CHUNK_CUT,      // the chunk header cannot be read
    SPARSE_UNKNOWN_TYPE,   // not one of the four chunk types
    SPARSE_TOTAL_SIZE,     // the total size disagrees with the type
    SPARSE_BODY_CUT,       // the file ends inside the body
    SPARSE_PAST_END,       // the chunk expands past the declared blocks
};

// A chunk as the walk sees it.
struct STRUCT_SPARSE_STEP {
    uint32_t index = 0;
    STRUCT_SPARSE_CHUNK chunk{};
    uint64_t first_block = 0;  // of the expanded image
    uint64_t blocks = 0;       // blocks it expands to (0 for CRC-32)
    uint64_t body = 0;         // bytes its type has after the header
};

class CSparseWalker {
public:
    virtual ~CSparseWalker() = default;
    // Reads the next chunk header; false when the file ends inside it.
    virtual bool next_header(STRUCT_SPARSE_CHUNK& chunk) = 0;
    // Whether the chunk's body is in the file (true where that is not known
    // before it is read).
    virtual bool body_in_file(const STRUCT_SPARSE_STEP&) { return true; }
    // A failed check; true stops the walk.
    virtual bool problem(ENUM_SPARSE_PROBLEM what, const STRUCT_SPARSE_STEP& step) = 0;
    // Takes the chunk; false stops the walk (the walker has reported why).
    virtual bool chunk(const STRUCT_SPARSE_STEP& step) = 0;
};

// Walks header.total_chunks chunks whose headers are chunkHeaderSize bytes
// long (the size the body is counted from). Returns true when every chunk
// was walked, false when the walk stopped.
bool sparse_walk(const STRUCT_SPARSE_HEADER& header, uint32_t chunkHeaderSize, CSparseWalker& walker);
