// The chunk walk shared by ingot's expander and fwinfo's listing: the order
// of its checks, what a reader that goes on sees, and the byte arithmetic of
// the expansion limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/formats/sparse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Chunk headers (and bodies) in memory, read in order; every problem and
// chunk is noted as text.
struct CMemoryWalker : CSparseWalker {
    Bytes bytes;
    size_t pos = 0;
    bool tolerate_sizes = false;
    std::vector<std::string> seen;

    bool next_header(STRUCT_SPARSE_CHUNK& c) override
    {
        if (bytes.size() - pos < sizeof(c))
            return false;
        std::memcpy(&c, bytes.data() + pos, sizeof(c));
        return true;
    }
    bool body_in_file(const STRUCT_SPARSE_STEP& s) override { return s.chunk.total_sz <= bytes.size() - pos; }
    bool problem(ENUM_SPARSE_PROBLEM what, const STRUCT_SPARSE_STEP& s) override
    {
        static const char* names[] = {"cut", "type", "size", "body", "past"};
        seen.push_back(std::string(names[what]) + " " + std::to_string(s.index));
        return !(tolerate_sizes && what == SPARSE_TOTAL_SIZE);
    }
    bool chunk(const STRUCT_SPARSE_STEP& s) override
    {
        seen.push_back("chunk " + std::to_string(s.index) + " at " + std::to_string(s.first_block) + " +" +
                       std::to_string(s.blocks));
        pos += sizeof(STRUCT_SPARSE_CHUNK) + s.body;
        return true;
    }
    void add(uint16_t type, uint32_t blocks, uint32_t total, size_t body)
    {
        STRUCT_SPARSE_CHUNK c{type, 0, blocks, total};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&c);
        bytes.insert(bytes.end(), p, p + sizeof(c));
        bytes.resize(bytes.size() + body, 0xA5);
    }
};

STRUCT_SPARSE_HEADER header(uint32_t blockSize, uint32_t blocks, uint32_t chunks)
{
    return {SPARSE_HEADER_MAGIC, 1, 0, 28, 12, blockSize, blocks, chunks, 0};
}

TEST(SparseWalk, ChecksInOrderAndStopsAtTheFirstProblem)
{
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> chunks;  // type, blocks, total size, body bytes
        uint32_t totalBlocks;
        uint32_t totalChunks;
        bool tolerateSizes;
        std::vector<std::string> seen;
        bool complete;
    } cases[] = {
        {"every type", {{CHUNK_TYPE_RAW, 1, 12 + 8, 8}, {CHUNK_TYPE_FILL, 2, 16, 4}, {CHUNK_TYPE_CRC32, 9, 16, 4},
                        {CHUNK_TYPE_DONT_CARE, 1, 12, 0}},
         4, 4, false, {"chunk 0 at 0 +1", "chunk 1 at 1 +2", "chunk 2 at 3 +0", "chunk 3 at 3 +1"}, true},
        {"header cut", {{CHUNK_TYPE_DONT_CARE, 1, 12, 0}}, 4, 2, false, {"chunk 0 at 0 +1", "cut 1"}, false},
        {"unknown type ends the walk even when tolerated", {{0xCAC5, 1, 12, 0}}, 4, 1, true, {"type 0"}, false},
        // Size before body before the limit: a raw chunk too big in every way
        // is reported for its size.
        {"size first", {{CHUNK_TYPE_RAW, 9, 12 + 8, 8}}, 4, 1, false, {"size 0"}, false},
        {"body past the file", {{CHUNK_TYPE_RAW, 9, 12 + 72, 8}}, 4, 1, false, {"body 0"}, false},
        {"past the blocks", {{CHUNK_TYPE_DONT_CARE, 5, 12, 0}}, 4, 1, false, {"past 0"}, false},
        {"exactly the blocks", {{CHUNK_TYPE_DONT_CARE, 4, 12, 0}}, 4, 1, false, {"chunk 0 at 0 +4"}, true},
        {"a tolerated size goes on", {{CHUNK_TYPE_FILL, 1, 20, 4}, {CHUNK_TYPE_DONT_CARE, 1, 12, 0}}, 4, 2, true,
         {"size 0", "chunk 0 at 0 +1", "chunk 1 at 1 +1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMemoryWalker w;
        w.tolerate_sizes = c.tolerateSizes;
        for (const auto& k : c.chunks)
            w.add(static_cast<uint16_t>(k[0]), k[1], k[2], k[3]);
        EXPECT_EQ(sparse_walk(header(8, c.totalBlocks, c.totalChunks), 12, w), c.complete);
        EXPECT_EQ(w.seen, c.seen);
    }
}

// The limit is counted in bytes: with a block size of 0 nothing expands, so
// no chunk ends past the image; blocks near 2^32 do not wrap.
TEST(SparseWalk, ExpansionLimitInBytes)
{
    CMemoryWalker zero;
    zero.add(CHUNK_TYPE_DONT_CARE, 0xFFFFFFFF, 12, 0);
    EXPECT_TRUE(sparse_walk(header(0, 0, 1), 12, zero));

    CMemoryWalker large;
    large.add(CHUNK_TYPE_DONT_CARE, 0xFFFFFFFF, 12, 0);
    large.add(CHUNK_TYPE_DONT_CARE, 1, 12, 0);
    EXPECT_FALSE(sparse_walk(header(4096, 0xFFFFFFFF, 2), 12, large));
    EXPECT_EQ(large.seen, (std::vector<std::string>{"chunk 0 at 0 +4294967295", "past 1"}));
}

}  // namespace
