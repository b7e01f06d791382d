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

constexpr size_t kOutBufferBytes = 1u << 20;      // one write per 1 MiB of output
constexpr size_t kMaxIov = 1024;                 // IOV_MAX on Linux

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

// Reads into the cnt areas of iov, retrying short reads; stops early only at
// end of stream. Returns the count, with *failed set when a read reported an
// error. iov is used up as it is filled.
size_t readv_full(int fd, iovec* iov, size_t cnt, bool* failed)
{
    size_t got = 0;
    size_t i = 0;
    *failed = false;
    while (i < cnt) {
        ssize_t r = ::readv(fd, iov + i, int(cnt - i));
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

// The output in pieces of 1 MiB: units are laid out (data, padding, counter)
// in one piece while the worker adds the parity to the piece before, which is
// then written. Each unit is encoded exactly as it would be at once, so the
// output is the same as with one thread.
class COutput {
public:
    COutput(int fd, Buffer bufs[2], bool threaded) : m_fd(fd), m_worker(threaded)
    {
        for (int i = 0; i < 2; ++i) {
            m_piece[i].buf = bufs[i].get();
            m_piece[i].units.reserve(kOutBufferBytes / BCH_UNIT_BYTES);
        }
    }
    ~COutput() { m_worker.wait(); }

    // Hands the piece on when it has no room for another unit.
    bool make_room() { return has_room() || flush(); }
    bool has_room() { return kOutBufferBytes - cur().used >= BCH_UNIT_BYTES; }

    // Room for one unit in the current piece (has_room() must hold); the
    // parity is added later.
    uint8_t* take_slot()
    {
        Piece& p = cur();
        p.units.push_back(static_cast<uint32_t>(p.used));
        uint8_t* slot = p.buf + p.used;
        p.used += BCH_UNIT_BYTES;
        return slot;
    }

    // 0xFF bytes as far as the current piece holds them; returns how many
    // did not fit.
    uint64_t fill_ff_here(uint64_t n)
    {
        Piece& p = cur();
        size_t chunk = kOutBufferBytes - p.used;
        if (chunk > n)
            chunk = size_t(n);
        std::memset(p.buf + p.used, 0xFF, chunk);
        p.used += chunk;
        return n - chunk;
    }

    // The layout of the current piece, to drop slots taken after it.
    struct Mark {
        size_t used;
        size_t units;
    };
    Mark mark() { return {cur().used, cur().units.size()}; }
    void rewind(const Mark& m)
    {
        cur().used = m.used;
        cur().units.resize(m.units);
    }

    bool fill_ff(uint64_t n)
    {
        while ((n = fill_ff_here(n)) > 0)
            if (!flush())
                return false;
        return true;
    }

    // Writes everything laid out so far.
    bool finish()
    {
        bool ok = flush();
        m_worker.wait();
        return write_piece(other()) && ok;
    }

private:
    struct Piece {
        uint8_t* buf = nullptr;
        size_t used = 0;
        std::vector<uint32_t> units;  // offsets of the units still to encode
    };

    Piece& cur() { return m_piece[m_cur]; }
    Piece& other() { return m_piece[1 - m_cur]; }

    // Starts the parity of the current piece and writes the one before,
    // whose parity is complete once the worker takes the new job.
    bool flush()
    {
        Piece& p = cur();
        m_worker.post([&p] {
            for (uint32_t off : p.units)
                bch_encode(p.buf + off, p.buf + off);
        });
        const bool ok = write_piece(other());
        m_cur = 1 - m_cur;
        return ok;
    }

    bool write_piece(Piece& p)
    {
        const bool ok = m_bOk && write_full(m_fd, p.buf, p.used);
        m_bOk = ok;  // after a failure nothing more is written
        p.used = 0;
        p.units.clear();
        return ok;
    }

    int m_fd;
    Piece m_piece[2];
    int m_cur = 0;
    bool m_bOk = true;
    CWorker m_worker;
};

} // namespace

int encode_image(int fd_in, int fd_out, const STRUCT_ECC_LAYOUT& layout, bool threaded)
{
    const size_t unit_in = BCH_DATA_BYTES + layout.uiInputSpare;
    Buffer outbufs[2] = {aligned_buffer(kOutBufferBytes), aligned_buffer(kOutBufferBytes)};
    if (!outbufs[0] || !outbufs[1]) {
        std::puts("malloc failed!");
        return -3;
    }

    struct stat st;
    const bool sized = fstat(fd_in, &st) == 0 && S_ISREG(st.st_mode);
    uint64_t remaining = sized ? uint64_t(st.st_size) : 0;

    CProgressLine progress("eccforge", remaining);
    COutput out(fd_out, outbufs, threaded);
    int64_t unit_no = 0;  // position within the page
    uint32_t counter = 0;
    bool done = false;

    // The input is read straight into the unit slots of the current piece,
    // one read for as many units as it holds.
    struct Slot {
        uint8_t* dst;
        size_t len;          // bytes asked for
        int64_t unit_no;     // position within the page
        COutput::Mark before;
    };
    std::vector<Slot> slots;
    slots.reserve(kMaxIov);
    std::vector<iovec> iov(kMaxIov);

    while (!done) {
        if (sized && remaining == 0)
            break;
        if (!out.make_room()) {
            std::puts("write output file failed!");
            return -2;
        }
        // Lay out the slots (and the extra spare after each page) that fit.
        const uint64_t limit = sized ? remaining : UINT64_MAX;
        uint64_t want = 0;
        uint64_t spare_left = 0;  // extra spare past the piece, after the last slot
        int64_t next_no = unit_no;
        slots.clear();
        while (slots.size() < kMaxIov && want < limit && out.has_room()) {
            Slot sl;
            sl.before = out.mark();
            sl.unit_no = next_no;
            sl.dst = out.take_slot();
            sl.len = limit - want < unit_in ? size_t(limit - want) : unit_in;
            iov[slots.size()] = {sl.dst, sl.len};
            slots.push_back(sl);
            want += sl.len;
            if (++next_no >= layout.llUnitsPerPage) {
                next_no = 0;
                if (layout.llExtraSpare > 0) {
                    spare_left = out.fill_ff_here(uint64_t(layout.llExtraSpare));
                    if (spare_left > 0)
                        break;
                }
            }
        }

        bool read_error = false;
        const size_t got = readv_full(fd_in, iov.data(), slots.size(), &read_error);
        // A sized input must deliver every byte it announced; a stream ends
        // where it ends.
        const bool short_read = read_error || (sized && got < want);
        size_t usable = got;
        if (short_read)
            usable = got - got % unit_in;  // whole units read before the failure
        else if (!sized && got < want)
            done = true;
        if (sized)
            remaining -= want;

        // Finish the units read; the slots after them are dropped.
        size_t kept = 0;
        size_t left = usable;
        while (kept < slots.size() && left > 0) {
            const size_t n = left < slots[kept].len ? left : slots[kept].len;
            Slot& sl = slots[kept];
            if (n < BCH_PROTECTED_BYTES)
                std::memset(sl.dst + n, 0xFF, BCH_PROTECTED_BYTES - n);
            if (sl.unit_no == 0) {
                std::memcpy(sl.dst + BCH_DATA_BYTES, &counter, 4);  // little-endian host
                counter += 4;
            }
            left -= n;
            ++kept;
        }
        if (kept < slots.size()) {
            out.rewind(slots[kept].before);
            unit_no = slots[kept].unit_no;
        } else {
            unit_no = next_no;
            if (spare_left > 0 && !out.fill_ff(spare_left)) {
                std::puts("write output file failed!");
                return -2;
            }
        }
        progress.add(usable);
        if (short_read) {
            progress.clear();
            if (!out.finish()) {
                std::puts("write output file failed!");
                return -2;
            }
            std::puts("Read input file failed!");
            return -1;
        }
    }
    if (!out.finish()) {
        std::puts("write output file failed!");
        return -2;
    }
    return 0;
}
