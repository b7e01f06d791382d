#pragma once
// Android sparse image, as expanded by the partition writers: the records and
// the chunk walk are those of common/formats/sparse.h.
//
// The header is taken as 28 bytes and every chunk header as 12, whatever the
// size fields say. A chunk that expands past the declared image size, a raw
// chunk whose length disagrees with its block count, and an unknown chunk
// type make the image malformed.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/formats/sparse.h"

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
