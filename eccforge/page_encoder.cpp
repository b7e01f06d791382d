#include "eccforge/page_encoder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/bch.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/worker.h"

namespace {

constexpr size_t kBlockUnits = 256;              // about 256 KiB of input per read
constexpr size_t kOutBufferBytes = 1u << 20;      // one write per 1 MiB of output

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

// Reads up to n bytes, retrying short reads; stops early only at end of
// stream. Returns the count, with *failed set when a read reported an error.
size_t read_full(int fd, uint8_t* buf, size_t n, bool* failed)
{
    size_t got = 0;
    *failed = false;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r > 0) {
            got += size_t(r);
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

    // Room for one unit, handing the piece on first when needed; the parity
    // is added later.
    uint8_t* unit_slot()
    {
        if (kOutBufferBytes - cur().used < BCH_UNIT_BYTES && !flush())
            return nullptr;
        Piece& p = cur();
        p.units.push_back(static_cast<uint32_t>(p.used));
        uint8_t* slot = p.buf + p.used;
        p.used += BCH_UNIT_BYTES;
        return slot;
    }

    bool fill_ff(uint64_t n)
    {
        while (n > 0) {
            if (cur().used == kOutBufferBytes && !flush())
                return false;
            Piece& p = cur();
            size_t chunk = kOutBufferBytes - p.used;
            if (chunk > n)
                chunk = size_t(n);
            std::memset(p.buf + p.used, 0xFF, chunk);
            p.used += chunk;
            n -= chunk;
        }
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
    const size_t block = kBlockUnits * unit_in;
    Buffer inbuf = aligned_buffer(block);
    Buffer outbufs[2] = {aligned_buffer(kOutBufferBytes), aligned_buffer(kOutBufferBytes)};
    if (!inbuf || !outbufs[0] || !outbufs[1]) {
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

    while (!done) {
        size_t want = block;
        if (sized) {
            if (remaining == 0)
                break;
            if (remaining < want)
                want = size_t(remaining);
        }
        bool read_error = false;
        const size_t got = read_full(fd_in, inbuf.get(), want, &read_error);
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

        for (size_t off = 0; off < usable; off += unit_in) {
            const size_t n = usable - off < unit_in ? usable - off : unit_in;
            uint8_t* dst = out.unit_slot();
            if (!dst) {
                std::puts("write output file failed!");
                return -2;
            }
            std::memcpy(dst, inbuf.get() + off, n);
            if (n < BCH_PROTECTED_BYTES)
                std::memset(dst + n, 0xFF, BCH_PROTECTED_BYTES - n);
            if (unit_no == 0) {
                std::memcpy(dst + BCH_DATA_BYTES, &counter, 4);  // little-endian host
                counter += 4;
            }
            ++unit_no;
            if (unit_no >= layout.llUnitsPerPage) {
                unit_no = 0;
                if (layout.llExtraSpare > 0 && !out.fill_ff(uint64_t(layout.llExtraSpare))) {
                    std::puts("write output file failed!");
                    return -2;
                }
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
