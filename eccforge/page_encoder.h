#pragma once
// The page encoder of eccforge: turns a raw NAND data image into programmer
// pages with spare areas.
//
// Input unit: 1024 data bytes, followed by 32 spare bytes when the input has
// them. Output unit (1056 bytes):
//
//   offset  size  meaning
//   0       1024  data (a last partial unit is padded with 0xFF)
//   1024    4     system bytes: the page counter (little-endian, 0, 4, 8, ...)
//                 in the first unit of a page, else the input's (0xFF when
//                 the input has no spare bytes)
//   1028    28    BCH parity, t = 16
//
// After the last unit of every page come the extra spare bytes (spare size
// minus 32 per unit) as 0xFF. A last page that the input does not fill ends
// after its last unit.
#include <cstdint>

#include "common/worker.h"

struct STRUCT_ECC_LAYOUT {
    int64_t llUnitsPerPage;   // page size / 1024; 0 or less: every unit is a page
    int64_t llExtraSpare;     // 0xFF bytes after each page
    uint32_t uiInputSpare;    // 0 or 32 bytes after each 1 KiB of input
};

// Encodes the whole input into the output; the parity is computed on a
// second thread when `threaded`, with the same result. The input length is taken from a
// regular file's size (a shorter read is a failure) or, for pipes and
// devices, from the end of the stream. Memory use is constant.
// Returns 0, or (after printing its message):
//   -1  "Read input file failed!"
//   -2  "write output file failed!"
//   -3  "malloc failed!"
int encode_image(int fd_in, int fd_out, const STRUCT_ECC_LAYOUT& layout, bool threaded = CWorker::parallel());
