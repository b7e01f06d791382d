#include "eccforge/page_encoder.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "common/bch.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/worker.h"

namespace {

constexpr size_t kPieceBytes = 1u << 20;  // one write per 1 MiB of output
constexpr size_t kMaxIov = 1024;          // IOV_MAX on Linux
// Pieces in the ring: one being laid out, the ones the readers and encoders
// hold, one being written and some to spare, so that no stage waits on a
// piece another stage still holds.
constexpr size_t kPieces = 8;

// Page-aligned buffers: the kernel copies to and from user memory several
// times faster when the user side is cache-line aligned.
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

Buffer aligned_buffer(size_t n)
{
    const size_t rounded = (n + 4095) / 4096 * 4096;
    return Buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, rounded)));
}

// Reads into the cnt areas of iov (at offset, or at the file position when
// offset is negative), retrying short reads; stops early only at end of
// file. Returns the count, with *failed set when a read reported an error.
// iov is used up as it is filled.
size_t readv_full(int fd, iovec* iov, size_t cnt, int64_t offset, bool* failed)
{
    size_t got = 0;
    size_t i = 0;
    *failed = false;
    while (i < cnt) {
        ssize_t r = offset < 0 ? ::readv(fd, iov + i, int(cnt - i))
                               : ::preadv(fd, iov + i, int(cnt - i), off_t(offset + int64_t(got)));
        if (r > 0) {
            got += size_t(r);
            size_t left = size_t(r);
            while (left > 0) {
                if (left >= iov[i].iov_len) {
                    left -= iov[i].iov_len;
                    ++i;
                } else {
                    iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + left;
                    iov[i].iov_len -= left;
                    left = 0;
                }
            }
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            *failed = true;
            break;
        }
    }
    return got;
}

// One output unit of a piece: where it lies and the input bytes it takes.
struct STRUCT_UNIT_SLOT {
    uint32_t uiOffset;   // in the piece
    uint32_t uiLength;   // input bytes read into it (fewer for a last partial unit)
    bool bFirst;         // first unit of a page: it carries the counter
    uint32_t uiCounter;  // the page counter, when bFirst
};

// A piece of output, at most kPieceBytes: units, and the extra spare after
// each page, laid out by the caller. Its units are read (by the caller from a
// stream, else by the first stage from their offset), finished (padding,
// counter) and encoded in the first stage, and written in the second.
struct STRUCT_PIECE {
    Buffer buf;
    size_t used = 0;
    std::vector<STRUCT_UNIT_SLOT> units;
    std::vector<iovec> iov;
    int64_t inOffset = -1;  // where the first stage reads the units; -1: read already
    size_t inBytes = 0;     // input bytes the units take
    bool readFailed = false;

    void reset()
    {
        used = 0;
        units.clear();
        inOffset = -1;
        inBytes = 0;
        readFailed = false;
    }

    // Reads the units from fd (at inOffset, or at the file position); true
    // when every byte came. Otherwise the units after the last byte read are
    // dropped, and *error tells whether a read failed. After a failure, or
    // with whole_only, a unit read in part is dropped too.
    bool read_units(int fd, size_t unit_in, bool whole_only, bool* error)
    {
        for (size_t i = 0; i < units.size(); ++i)
            iov[i] = {buf.get() + units[i].uiOffset, units[i].uiLength};
        const size_t got = readv_full(fd, iov.data(), units.size(), inOffset, error);
        if (got == inBytes && !*error)
            return true;
        size_t left = *error || whole_only ? got - got % unit_in : got;
        size_t kept = 0;
        for (; kept < units.size() && left > 0; ++kept) {
            if (left < units[kept].uiLength)
                units[kept].uiLength = static_cast<uint32_t>(left);  // padded when encoded
            left -= units[kept].uiLength;
        }
        if (kept < units.size()) {
            used = units[kept].uiOffset;
            units.resize(kept);
        }
        return false;
    }

    // Padding, counters and parity of every unit.
    void encode()
    {
        for (const STRUCT_UNIT_SLOT& u : units) {
            uint8_t* unit = buf.get() + u.uiOffset;
            if (u.uiLength < BCH_PROTECTED_BYTES)
                std::memset(unit + u.uiLength, 0xFF, BCH_PROTECTED_BYTES - u.uiLength);
            if (u.bFirst)
                std::memcpy(unit + BCH_DATA_BYTES, &u.uiCounter, 4);  // little-endian host
            bch_encode(unit, unit);
        }
    }
};

// The output in pieces: the caller lays out units (and reads them from a
// stream) in one piece while first-stage threads read (a regular file, from
// the units' offsets) and encode the pieces before, and another thread writes
// the pieces before those, in order. Each unit is encoded exactly as it would
// be at once, so the output is the same as with one thread.
class COutput {
public:
    COutput(int fd_in, int fd_out, size_t unit_in, bool threaded)
        : m_in(fd_in), m_out(fd_out), m_unitIn(unit_in),
          m_pipe(
              kPieces, [this](size_t slot) { return first_stage(m_piece[slot]); },
              [this](size_t slot) { return second_stage(m_piece[slot]); },
              std::min(3u, std::max(1u, CWorker::cores() - 1)), threaded)
    {
        for (STRUCT_PIECE& p : m_piece) {
            p.buf = aligned_buffer(kPieceBytes);
            p.units.reserve(kMaxIov);
            p.iov.resize(kMaxIov);
        }
        m_cur = m_pipe.acquire();
    }

    bool allocated() const
    {
        for (const STRUCT_PIECE& p : m_piece)
            if (!p.buf)
                return false;
        return true;
    }

    STRUCT_PIECE& cur() { return m_piece[m_cur]; }
    // Room for one more unit in the current piece.
    bool has_room() { return kPieceBytes - cur().used >= BCH_UNIT_BYTES && cur().units.size() < kMaxIov; }

    // A slot for a unit of len input bytes in the current piece (has_room()
    // must hold).
    void take_slot(uint32_t len, bool first, uint32_t counter)
    {
        STRUCT_PIECE& p = cur();
        p.units.push_back({static_cast<uint32_t>(p.used), len, first, counter});
        p.used += BCH_UNIT_BYTES;
        p.inBytes += len;
    }

    // 0xFF bytes as far as the current piece holds them; returns how many
    // did not fit.
    uint64_t fill_ff_here(uint64_t n)
    {
        STRUCT_PIECE& p = cur();
        size_t chunk = kPieceBytes - p.used;
        if (chunk > n)
            chunk = size_t(n);
        std::memset(p.buf.get() + p.used, 0xFF, chunk);
        p.used += chunk;
        return n - chunk;
    }

    // Hands the current piece to the stages and takes the next free one;
    // false once a stage has failed.
    bool flush()
    {
        if (cur().used > 0) {
            m_pipe.submit();
            m_cur = m_pipe.acquire();
            cur().reset();
        }
        return !m_pipe.failed();
    }

    // Writes everything handed over and laid out so far. 0, -1 a read of
    // the first stage failed (the whole units before it are written), -2 a
    // write failed.
    int finish()
    {
        flush();
        m_pipe.finish();
        return m_bWriteFailed ? -2 : m_bReadFailed ? -1 : 0;
    }

private:
    bool first_stage(STRUCT_PIECE& p)
    {
        // A regular file must deliver every byte its size announced.
        bool error = false;
        if (p.inOffset >= 0 && !p.read_units(m_in, m_unitIn, true, &error))
            p.readFailed = true;
        p.encode();
        return true;
    }

    // After a failure nothing more is written (the pipeline skips the rest).
    bool second_stage(const STRUCT_PIECE& p)
    {
        if (!write_full(m_out, p.buf.get(), p.used)) {
            m_bWriteFailed = true;
            return false;
        }
        if (p.readFailed) {
            m_bReadFailed = true;
            return false;
        }
        return true;
    }

    int m_in;
    int m_out;
    size_t m_unitIn;
    STRUCT_PIECE m_piece[kPieces];
    size_t m_cur = 0;
    bool m_bWriteFailed = false;  // set by the second stage, read after finish
    bool m_bReadFailed = false;
    CPipeline m_pipe;  // last: its threads stop before the pieces go
};

// Where the input stands: a regular file is read by the first stage from
// each unit's offset (its size says where the units are); a stream by the
// encode loop, in order.
struct STRUCT_INPUT_CURSOR {
    bool positioned = false;
    uint64_t remaining = 0;   // input bytes not yet laid out (positioned only)
    uint64_t inPos = 0;       // file offset of the next unit (positioned only)
    int64_t unit_no = 0;      // position within the page
    uint32_t counter = 0;
    uint64_t spare_left = 0;  // extra spare still to lay out
    bool ended = false;       // no more units: the input is used up
};

STRUCT_INPUT_CURSOR start_input(int fd_in)
{
    STRUCT_INPUT_CURSOR c;
    struct stat st;
    const bool sized = fstat(fd_in, &st) == 0 && S_ISREG(st.st_mode);
    const off_t start = sized ? ::lseek(fd_in, 0, SEEK_CUR) : -1;
    c.positioned = sized && start >= 0 && start <= st.st_size;
    c.remaining = c.positioned ? uint64_t(st.st_size - start) : 0;
    c.inPos = c.positioned ? uint64_t(start) : 0;
    return c;
}

// The whole output allocated at once: the writes then skip the file
// system's reservation of every block.
void reserve_output(int fd_out, const STRUCT_ECC_LAYOUT& layout, size_t unit_in, uint64_t remaining)
{
    const uint64_t units = (remaining + unit_in - 1) / unit_in;
    const uint64_t per_page = layout.llUnitsPerPage > 0 ? uint64_t(layout.llUnitsPerPage) : 1;
    const uint64_t spare = layout.llExtraSpare > 0 ? uint64_t(layout.llExtraSpare) : 0;
    const off_t at = ::lseek(fd_out, 0, SEEK_CUR);
    if (at >= 0)
        reserve_file_space(fd_out, uint64_t(at), units * BCH_UNIT_BYTES + units / per_page * spare);
}

// Lays out the slots (and the extra spare after each page) that fit the
// current piece.
void lay_out_slots(COutput& out, const STRUCT_ECC_LAYOUT& layout, size_t unit_in, STRUCT_INPUT_CURSOR& c)
{
    while ((c.spare_left = out.fill_ff_here(c.spare_left)) == 0 && out.has_room() && !c.ended &&
           (!c.positioned || c.remaining > 0)) {
        const uint32_t len = c.positioned && c.remaining < unit_in ? uint32_t(c.remaining) : uint32_t(unit_in);
        // The counter of the page is taken by its first unit.
        out.take_slot(len, c.unit_no == 0, c.counter);
        if (c.unit_no == 0)
            c.counter += 4;
        if (c.positioned) {
            c.remaining -= len;
            c.inPos += len;
        }
        if (++c.unit_no >= layout.llUnitsPerPage) {
            c.unit_no = 0;
            c.spare_left = layout.llExtraSpare > 0 ? uint64_t(layout.llExtraSpare) : 0;
        }
    }
}

// Reads the laid-out units of a stream into the piece; returns the input
// bytes they took. A stream ends where it ends: the slots after its last
// byte are dropped, and with them the page counters they took.
uint64_t read_stream_units(STRUCT_PIECE& p, int fd_in, size_t unit_in, STRUCT_INPUT_CURSOR& c, int& ret)
{
    bool error = false;
    const size_t laid = p.units.size();
    if (p.read_units(fd_in, unit_in, false, &error))
        return p.inBytes;
    const size_t kept = p.units.size();
    // The extra spare of the last page still due stays only when that page's
    // last unit was read (in part, at least).
    if (kept < laid)
        c.spare_left = 0;
    c.ended = true;
    if (error)
        ret = -1;
    return kept * unit_in;
}

} // namespace

int encode_image(int fd_in, int fd_out, const STRUCT_ECC_LAYOUT& layout, bool threaded)
{
    const size_t unit_in = BCH_DATA_BYTES + layout.uiInputSpare;
    COutput out(fd_in, fd_out, unit_in, threaded);
    if (!out.allocated()) {
        std::puts("malloc failed!");
        return -3;
    }

    STRUCT_INPUT_CURSOR c = start_input(fd_in);
    if (c.positioned && c.remaining > 0)
        reserve_output(fd_out, layout, unit_in, c.remaining);

    CProgressLine progress("eccforge", c.remaining);
    int ret = 0;
    for (;;) {
        c.ended = c.ended || (c.positioned && c.remaining == 0);
        if (c.ended && c.spare_left == 0)
            break;
        STRUCT_PIECE& p = out.cur();
        if (c.positioned)
            p.inOffset = int64_t(c.inPos);
        lay_out_slots(out, layout, unit_in, c);
        if (!c.positioned && !p.units.empty())
            progress.add(read_stream_units(p, fd_in, unit_in, c, ret));
        else
            progress.add(p.inBytes);
        if (!out.flush())
            break;  // a stage failed: finish() tells which
    }
    progress.clear();
    const int staged = out.finish();
    if (staged == -2) {
        std::puts("write output file failed!");
        return -2;
    }
    if (staged == -1 || ret == -1) {
        std::puts("Read input file failed!");
        return -1;
    }
    return 0;
}
