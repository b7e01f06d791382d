/*
 * Walks the chunk records of a sparse image in order and turns each into calls on the sink. The
 * source supplies chunk headers and payloads, and the running count of expanded bytes is checked
 * against the size declared in the header. A nonzero result ends the walk, since a break inside
 * the switch leaves only the switch or the inner loop.
 */
#include "ingot/sparse.h"

#include <algorithm>
#include <cstdio>
#include <vector>

int sparse_expand(const STRUCT_SPARSE_HEADER& header, CSparseSource& source, CSparseSink& sink,
                  const std::function<void(uint64_t)>& progress, uint64_t* expanded)
{
    constexpr size_t kPiece = 1u << 20;
    // Widened before multiplying, because 4096-byte blocks times 1048576 blocks is already 4 GiB,
    // one more than 32 bits can hold.
    const uint64_t limit = static_cast<uint64_t>(header.blk_sz) * header.total_blks;
    uint64_t done = 0;
    std::vector<uint8_t> buffer;
    int result = 0;

    for (uint32_t c = 0; c < header.total_chunks && result == 0; ++c) {
        STRUCT_SPARSE_CHUNK chunk{};
        if (!source.read(&chunk, sizeof(chunk))) {
            std::printf("failed to get sparse chunk\n");
            result = -4;
            break;
        }
        const uint64_t bytes = static_cast<uint64_t>(chunk.chunk_sz) * header.blk_sz;
        const bool expands = chunk.chunk_type == CHUNK_TYPE_RAW ||
                             chunk.chunk_type == CHUNK_TYPE_FILL ||
                             chunk.chunk_type == CHUNK_TYPE_DONT_CARE;
        // Comparing with the room left avoids an overflowing sum, and done never exceeds limit, so
        // the subtraction cannot wrap.
        if (expands && bytes > limit - done) {
            std::printf("invalid sparse chunk\n");
            result = -7;
            break;
        }
        switch (chunk.chunk_type) {
        case CHUNK_TYPE_RAW: {
            // The first test keeps the unsigned subtraction from wrapping. Two blocks of 4096
            // bytes need a total_sz of 8204: 8192 data bytes plus the 12-byte header.
            if (chunk.total_sz < sizeof(chunk) || chunk.total_sz - sizeof(chunk) != bytes) {
                std::printf("invalid sparse chunk\n");
                result = -7;
                break;
            }
            if (buffer.empty())
                buffer.resize(kPiece);
            uint64_t left = bytes;
            while (left > 0) {
                size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
                if (!source.read(buffer.data(), piece)) {
                    std::printf("failed to get raw chunk data\n");
                    result = -5;
                    break;
                }
                if (!sink.data(buffer.data(), piece)) {
                    result = -8;
                    break;
                }
                // Counted only after the sink took the piece, so on failure done covers the
                // delivered pieces of a partly expanded chunk.
                left -= piece;
                done += piece;
                if (progress)
                    progress(done);
            }
            break;
        }
        case CHUNK_TYPE_FILL: {
            uint32_t value = 0;
            if (!source.read(&value, sizeof(value))) {
                std::printf("failed to get fill chunk data\n");
                result = -6;
                break;
            }
            if (!sink.fill(value, bytes)) {
                result = -8;
                break;
            }
            done += bytes;
            if (progress)
                progress(done);
            break;
        }
        case CHUNK_TYPE_DONT_CARE:
            if (!sink.dont_care(bytes)) {
                result = -8;
                break;
            }
            done += bytes;
            if (progress)
                progress(done);
            break;
        case CHUNK_TYPE_CRC32:
            // The 4-byte checksum is passed over without being compared, and it adds nothing to
            // done.
            if (!source.skip(4)) {
                std::printf("failed to get sparse chunk\n");
                result = -4;
            }
            break;
        default:
            std::printf("invalid sparse chunk\n");
            result = -7;
            break;
        }
    }
    // A result of 0 means that all chunks were processed, not that done reached limit.
    if (expanded)
        *expanded = done;
    return result;
}
