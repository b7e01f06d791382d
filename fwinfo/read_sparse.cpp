// Android sparse image: the file header and the chunks (records in
// common/formats/sparse.h). The chunk headers are read one by one, skipping
// the data, so listing is quick however large the image is.
#include <cstring>

#include "common/bytes.h"
#include "common/formats/sparse.h"
#include "fwinfo/inspect.h"

namespace {

// Chunks listed one by one; the rest are summed up in one part.
constexpr uint32_t kListedChunks = 256;

// Gives a word for any value, so the texts built from it need no test for an unknown type first.
const char* chunk_kind(uint16_t type)
{
    switch (type) {
    case CHUNK_TYPE_RAW: return "raw";
    case CHUNK_TYPE_FILL: return "fill";
    case CHUNK_TYPE_DONT_CARE: return "don't care";
    case CHUNK_TYPE_CRC32: return "crc32";
    default: return "unknown";
    }
}

// fwinfo's side of the chunk walk: each chunk listed as a part (the first
// kListedChunks, the rest summed up), the first problem kept as its text.
struct CChunkList : CSparseWalker {
    // Keeps references only, so the context, view, part and header must outlive the list. The
    // header must already be filled, as pos takes its starting value from it.
    CChunkList(Ctx& c, const View& v, Part& part, const STRUCT_SPARSE_HEADER& h) : c(c), v(v), part(part), h(h) {}

    // Reads at pos, which only chunk() moves, so a chunk must be handed to chunk() before the next
    // header is asked for.
    bool next_header(STRUCT_SPARSE_CHUNK& ch) override { return v.record(pos, &ch); }
    bool body_in_file(const STRUCT_SPARSE_STEP& s) override { return in_bounds(v.size, pos, s.chunk.total_sz); }

    // Each case overwrites bad without looking at an earlier text. Keeping the first problem
    // therefore relies on the walk ending when this returns true.
    bool problem(ENUM_SPARSE_PROBLEM what, const STRUCT_SPARSE_STEP& s) override
    {
        const std::string n = std::to_string(s.index);
        const STRUCT_SPARSE_CHUNK& ch = s.chunk;
        switch (what) {
        case SPARSE_CHUNK_CUT: bad = "chunk " + n + ": the file ends inside its header"; break;
        case SPARSE_UNKNOWN_TYPE: bad = "chunk " + n + ": unknown type " + hex_text(ch.chunk_type, 4); break;
        // The expected size is the chunk header plus the body: a raw chunk of 2 blocks of 4096
        // bytes with a 12-byte header should say 8204.
        case SPARSE_TOTAL_SIZE:
            bad = "chunk " + n + " (" + chunk_kind(ch.chunk_type) + "): total size " + std::to_string(ch.total_sz) +
                  ", expected " + std::to_string(h.chunk_hdr_sz + s.body);
            break;
        case SPARSE_BODY_CUT: bad = "chunk " + n + ": the file ends inside its data"; break;
        case SPARSE_PAST_END:
            bad = "chunk " + n + " expands past the image's " + std::to_string(h.total_blks) + " blocks";
            break;
        }
        return true;
    }

    bool chunk(const STRUCT_SPARSE_STEP& s) override
    {
        const STRUCT_SPARSE_CHUNK& ch = s.chunk;
        const uint64_t out_blocks = s.blocks;
        // The index is tested first, so take_part is not asked about chunks from index 256 on. A
        // chunk it refuses earlier is summed up with the rest.
        if (s.index < kListedChunks && c.take_part()) {
            std::string kind = chunk_kind(ch.chunk_type);
            uint8_t fill[4] = {};
            // The pattern is the four bytes right behind the chunk header. It is read for fill
            // chunks only, and shown only if the read succeeds.
            bool has_fill = ch.chunk_type == CHUNK_TYPE_FILL && v.read(pos + h.chunk_hdr_sz, fill, 4);
            if (has_fill) {
                kind += ' ';
                kind += hex_text(get_le32(fill));
            }
            // Here blocks still counts the chunks before this one, so it is the first block of
            // this chunk. After 10 blocks, a chunk of 4 starts at block 10 and the next at 14.
            Part p{"chunk " + std::to_string(s.index),
                   kind + ", blocks " + range_text(blocks, out_blocks) + " (" + size_text(out_blocks * h.blk_sz) + ")",
                   "", v.base + pos, ch.total_sz};
            add_text(p.fields, "type", chunk_kind(ch.chunk_type));
            add_number(p.fields, "first_block", blocks);
            add_number(p.fields, "blocks", out_blocks);
            if (has_fill)
                add_hex(p.fields, "fill", get_le32(fill));
            // Raw data take the same room in the file and in the image, so only the other types
            // get an expanded size. A fill chunk of 1000 blocks of 4096 bytes expands to 4096000.
            if (ch.chunk_type != CHUNK_TYPE_RAW)
                p.expands_to = out_blocks * h.blk_sz;
            add_part(part, p);
        } else {
            // Tested before the count goes up, so the offset is that of the first summed-up chunk.
            if (rest_chunks == 0)
                rest_off = pos;
            ++rest_chunks;
            rest_blocks += out_blocks;
        }
        // Both totals advance for listed and summed-up chunks alike; the offsets of later chunks
        // and the final checks depend on them.
        blocks += out_blocks;
        pos += ch.total_sz;
        return true;
    }

    Ctx& c;
    const View& v;
    Part& part;
    const STRUCT_SPARSE_HEADER& h;
    // Must stay declared after h: members are initialised in the order of declaration.
    uint64_t pos = h.file_hdr_sz, blocks = 0;
    std::string bad;
    uint64_t rest_off = 0, rest_blocks = 0;
    uint32_t rest_chunks = 0;
};

}  // namespace

bool describe_sparse(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "Android sparse image";
    STRUCT_SPARSE_HEADER h;
    if (!v.record(0, &h)) {
        c.problem("sparse header", "the file ends inside the 28-byte header", ref);
        return true;
    }
    // Widened before multiplying: 2097152 blocks of 4096 bytes are 8 GiB, which would wrap to 0 in
    // 32 bits.
    uint64_t expanded = uint64_t(h.total_blks) * h.blk_sz;
    add_text(part.fields, "version", std::to_string(h.major_version) + "." + std::to_string(h.minor_version));
    add_number(part.fields, "file_header_size", h.file_hdr_sz);
    add_number(part.fields, "chunk_header_size", h.chunk_hdr_sz);
    add_number(part.fields, "block_size", h.blk_sz);
    add_number(part.fields, "total_blocks", h.total_blks);
    add_number(part.fields, "total_chunks", h.total_chunks);
    add_hex(part.fields, "image_checksum", h.image_checksum);
    add_number(part.fields, "expanded_size", expanded);
    add_part(part, {"header", "sparse file header", "", v.base, h.file_hdr_sz >= 28 ? h.file_hdr_sz : 28u});
    // Checked after the fields are added, so the report still shows the refused values, and before
    // the walk, which relies on these sizes. A block size of 4096 passes, 4098 does not.
    if (h.file_hdr_sz < sizeof(h) || h.chunk_hdr_sz < sizeof(STRUCT_SPARSE_CHUNK) || h.blk_sz == 0 ||
        h.blk_sz % 4) {
        c.problem("sparse chunk sizes", "the header's sizes are not those of a sparse image", ref);
        return true;
    }
    CChunkList list(c, v, part, h);
    sparse_walk(h, h.chunk_hdr_sz, list);
    const uint64_t pos = list.pos, blocks = list.blocks;
    std::string bad = list.bad;
    const uint32_t rest_chunks = list.rest_chunks;
    const uint64_t rest_off = list.rest_off, rest_blocks = list.rest_blocks;
    if (rest_chunks)
        add_part(part, {"chunks " + std::to_string(kListedChunks) + ".." +
                            std::to_string(kListedChunks + rest_chunks - 1),
                        std::to_string(rest_chunks) + " more chunks, " + std::to_string(rest_blocks) + " blocks",
                        "", v.base + rest_off, pos - rest_off});
    // The totals are compared only if the walk found no problem, so its more exact text is not
    // replaced.
    if (bad.empty() && blocks != h.total_blks)
        bad = "the chunks expand to " + std::to_string(blocks) + " blocks, the header says " +
              std::to_string(h.total_blks);
    // The last chunk must end exactly at the end of the view; trailing bytes are a problem too.
    if (bad.empty() && pos != v.size)
        bad = "the chunks end at " + std::to_string(pos) + ", the file holds " + std::to_string(v.size);
    if (!bad.empty())
        c.problem("sparse chunk sizes", bad, ref);
    else if (c.verify())
        c.check("sparse chunk sizes", true,
                std::to_string(h.total_chunks) + " chunks expand to " + std::to_string(blocks) + " blocks", ref);
    return true;
}
