#include "common/formats/sparse.h"

bool sparse_walk(const STRUCT_SPARSE_HEADER& header, uint32_t chunkHeaderSize, CSparseWalker& walker)
{
    // Both sides in bytes: a block size of 0 expands nothing and never ends
    // past the image.
    const uint64_t limit = static_cast<uint64_t>(header.blk_sz) * header.total_blks;
    uint64_t block = 0, done = 0;
    for (uint32_t c = 0; c < header.total_chunks; ++c) {
        STRUCT_SPARSE_STEP s;
        s.index = c;
        s.first_block = block;
        if (!walker.next_header(s.chunk)) {
            walker.problem(SPARSE_CHUNK_CUT, s);
            return false;
        }
        const uint16_t type = s.chunk.chunk_type;
        const uint64_t bytes = static_cast<uint64_t>(s.chunk.chunk_sz) * header.blk_sz;
        switch (type) {
        case CHUNK_TYPE_RAW: s.body = bytes; break;
        case CHUNK_TYPE_FILL:
        case CHUNK_TYPE_CRC32: s.body = 4; break;
        case CHUNK_TYPE_DONT_CARE: s.body = 0; break;
        default:
            walker.problem(SPARSE_UNKNOWN_TYPE, s);
            return false;
        }
        s.blocks = type == CHUNK_TYPE_CRC32 ? 0 : s.chunk.chunk_sz;
        if ((s.chunk.total_sz < chunkHeaderSize || s.chunk.total_sz - chunkHeaderSize != s.body) &&
            walker.problem(SPARSE_TOTAL_SIZE, s))
            return false;
        if (!walker.body_in_file(s) && walker.problem(SPARSE_BODY_CUT, s))
            return false;
        const uint64_t out = type == CHUNK_TYPE_CRC32 ? 0 : bytes;
        if ((done > limit || out > limit - done) && walker.problem(SPARSE_PAST_END, s))
            return false;
        if (!walker.chunk(s))
            return false;
        block += s.blocks;
        done += out;
    }
    return true;
}
