/*
 * Expands a sparse image by letting sparse_walk drive a CExpander, which reads chunk headers and
 * bodies from the source and passes the expanded bytes to the sink. The first failure prints its
 * line, unless the sink has already reported, and stores a code that sparse_expand returns once
 * the walk ends. Byte count and code live in the expander, so both remain available after a
 * failure.
 */
#include "ingot/sparse_expand.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The expander's side of the chunk walk: chunk headers taken as 12 bytes
// from the source, each chunk's body copied to the sink.
class CExpander : public CSparseWalker {
public:
    CExpander(const STRUCT_SPARSE_HEADER& header, CSparseSource& source, CSparseSink& sink,
              const std::function<void(uint64_t)>& progress)
        : m_header(header), m_source(source), m_sink(sink), m_progress(progress)
    {
    }
    int result() const { return m_result; }
    uint64_t done() const { return m_done; }

    // The bytes land directly in the packed struct, so its layout must match the 12-byte header on
    // disk.
    bool next_header(STRUCT_SPARSE_CHUNK& chunk) override { return m_source.read(&chunk, sizeof(chunk)); }

    // Returns false for a mismatch that is tolerated, and true once an error code has been
    // recorded.
    bool problem(ENUM_SPARSE_PROBLEM what, const STRUCT_SPARSE_STEP& step) override
    {
        // Only a raw chunk's total size matters here: the other bodies have
        // a fixed length.
        if (what == SPARSE_TOTAL_SIZE && step.chunk.chunk_type != CHUNK_TYPE_RAW)
            return false;
        if (what == SPARSE_CHUNK_CUT)
            fail("failed to get sparse chunk", -4);
        else
            fail("invalid sparse chunk", -7);
        return true;
    }

    bool chunk(const STRUCT_SPARSE_STEP& step) override
    {
        // Size after expansion, not the body's size in the source: a fill chunk of 3 blocks of
        // 4096 bytes reads 4 bytes and yields 12288.
        const uint64_t bytes = step.blocks * m_header.blk_sz;
        switch (step.chunk.chunk_type) {
        case CHUNK_TYPE_RAW: return raw(bytes);
        case CHUNK_TYPE_FILL: {
            uint32_t value = 0;
            if (!m_source.read(&value, sizeof(value)))
                return fail("failed to get fill chunk data", -6);
            if (!m_sink.fill(value, bytes))
                return fail(nullptr, -8);
            return expanded(bytes);
        }
        case CHUNK_TYPE_DONT_CARE:
            if (!m_sink.dont_care(bytes))
                return fail(nullptr, -8);
            return expanded(bytes);
        default:  // CRC-32: the value is not checked
            // The 4 checksum bytes must still be consumed, or the next header would be read from
            // the wrong place. They add nothing to the expanded count.
            if (!m_source.skip(4))
                return fail("failed to get sparse chunk", -4);
            return true;
        }
    }

private:
    // Copies through a 1 MiB buffer, allocated at the first raw chunk, so memory use does not grow
    // with the chunk. A chunk of 2.5 MiB takes three pieces, the last of 524288 bytes, and
    // progress is reported after each. If the third fails, the first two remain counted.
    bool raw(uint64_t bytes)
    {
        constexpr size_t kPiece = 1u << 20;
        if (m_buffer.empty())
            m_buffer.resize(kPiece);
        for (uint64_t left = bytes; left > 0;) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
            if (!m_source.read(m_buffer.data(), piece))
                return fail("failed to get raw chunk data", -5);
            if (!m_sink.data(m_buffer.data(), piece))
                return fail(nullptr, -8);
            left -= piece;
            expanded(piece);
        }
        return true;
    }
    // Called only after the sink has accepted the bytes. It returns true so that chunk() can end
    // with it.
    bool expanded(uint64_t n)
    {
        m_done += n;
        if (m_progress)
            m_progress(m_done);
        return true;
    }
    // Prints the line (none where the sink has reported) and keeps the
    // code; false, to stop the walk.
    bool fail(const char* line, int code)
    {
        if (line)
            std::printf("%s\n", line);
        m_result = code;
        return false;
    }

    // These are references, not copies, so the caller's objects must outlive the expander.
    const STRUCT_SPARSE_HEADER& m_header;
    CSparseSource& m_source;
    CSparseSink& m_sink;
    const std::function<void(uint64_t)>& m_progress;
    std::vector<uint8_t> m_buffer;
    uint64_t m_done = 0;
    int m_result = 0;
};

}  // namespace

int sparse_expand(const STRUCT_SPARSE_HEADER& header, CSparseSource& source, CSparseSink& sink,
                  const std::function<void(uint64_t)>& progress, uint64_t* expanded)
{
    CExpander expander(header, source, sink, progress);
    // Passes the fixed 12-byte size rather than the header's chunk_hdr_sz, matching what
    // next_header reads. The outcome is taken from the expander afterwards.
    sparse_walk(header, sizeof(STRUCT_SPARSE_CHUNK), expander);
    if (expanded)
        *expanded = expander.done();
    return expander.result();
}
