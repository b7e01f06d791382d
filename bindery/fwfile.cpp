#include "bindery/fwfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <vector>

#include "common/os/linux/platform.h"
#include "common/progress.h"

namespace {

constexpr size_t kCopyPiece = 8u << 20;
constexpr size_t kHashPiece = 512u << 10;  // two of them: one read and written, one hashed; small enough to stay in the cache
constexpr size_t kKernelCopyPiece = 1u << 30;
constexpr size_t kDirectAlign = 4096;
constexpr uint64_t kDirectFrom = 32u << 20;  // shorter copies stay in the page cache

// Page-aligned memory for the copy pieces (writes that bypass the page
// cache need it).
class CAlignedBuffer {
public:
    explicit CAlignedBuffer(size_t n)
        : m_p(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign))),
          m_n(n)
    {
    }
    ~CAlignedBuffer() { std::free(m_p); }
    CAlignedBuffer(const CAlignedBuffer&) = delete;
    CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;
    uint8_t* data() { return m_p; }
    size_t size() const { return m_n; }

private:
    uint8_t* m_p;
    size_t m_n;
};

// The long copy into the image written past the page cache (O_DIRECT) while
// the pieces are whole aligned blocks: the data goes to the disk from the
// copy buffer, the kernel neither allocates nor clears cache pages for it,
// and the sync at the end has little left to do. Any other piece, a file
// system that refuses such writes, or the end of the copy goes back to
// ordinary writes.
class CDirectWrites {
public:
    CDirectWrites(int fd, uint64_t pos, bool wanted) : m_iFd(fd)
    {
        const int flags = wanted && pos % kDirectAlign == 0 ? fcntl(fd, F_GETFL) : -1;
        m_bOn = flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    }
    ~CDirectWrites() { off(); }
    CDirectWrites(const CDirectWrites&) = delete;
    CDirectWrites& operator=(const CDirectWrites&) = delete;

    bool write(const uint8_t* p, size_t n, uint64_t pos)
    {
        if (m_bOn && (n % kDirectAlign != 0 || pos % kDirectAlign != 0))
            off();
        if (m_bOn) {
            if (pwrite_full(m_iFd, p, n, pos))
                return true;
            if (errno != EINVAL)
                return false;
            off();  // not for this file system after all
        }
        return pwrite_full(m_iFd, p, n, pos);
    }

private:
    void off()
    {
        if (!m_bOn)
            return;
        m_bOn = false;
        const int flags = fcntl(m_iFd, F_GETFL);
        if (flags >= 0)
            (void)fcntl(m_iFd, F_SETFL, flags & ~O_DIRECT);
    }

    int m_iFd;
    bool m_bOn = false;
};

}  // namespace

bool CFirmwareFile::create(const std::string& path)
{
    ReplaceOptions options;
    options.mode = 0644;
    m_iFd = m_file.open(path, options) ? m_file.fd() : -1;
    m_iErrno = m_iFd < 0 ? errno : 0;
    m_ullPos = m_ullLength = 0;
    return m_iFd >= 0;
}

bool CFirmwareFile::fill_to(uint64_t pos)
{
    if (m_ullLength < pos) {
        if (pos > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(m_iFd, static_cast<off_t>(pos)) != 0) {
            m_iErrno = pos > static_cast<uint64_t>(INT64_MAX) ? EFBIG : errno;
            return false;
        }
        if (m_bDigest)
            m_md5.add_zeros(pos - m_ullLength);  // the extension reads as zeros
        m_ullLength = pos;
    }
    m_ullPos = pos;
    return true;
}

bool CFirmwareFile::write(const void* data, size_t size)
{
    if (appends(size)) {
        m_md5.add(data, size);
        m_md5.wait();  // the caller's memory is free again when this returns
    }
    if (!pwrite_full(m_iFd, data, size, m_ullPos)) {
        m_iErrno = errno;
        return false;
    }
    advance(size);
    return true;
}

bool CFirmwareFile::appends(uint64_t n)
{
    if (!m_bDigest || n == 0)
        return false;
    if (m_ullPos == m_ullLength)
        return true;
    m_bDigest = false;  // rewrites bytes already hashed
    return false;
}

int CFirmwareFile::copy_hashed(int src, uint64_t size)
{
    // One buffer is read and written while the other is hashed; posting a
    // piece waits for the one before, so a buffer is free when it is read
    // into again.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, kHashPiece));
    CAlignedBuffer bufs[2] = {CAlignedBuffer(piece), CAlignedBuffer(piece)};
    if (!bufs[0].data() || !bufs[1].data()) {
        m_iErrno = ENOMEM;
        return 2;
    }
    CDirectWrites direct(m_iFd, m_ullPos, size >= kDirectFrom);
    int rc = 0;
    for (uint64_t done = 0; done < size;) {
        CAlignedBuffer& buf = bufs[(done / kHashPiece) & 1];
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size()));
        ssize_t n = ::pread(src, buf.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_iErrno = n < 0 ? errno : 0;
            rc = 1;
            break;
        }
        if (static_cast<size_t>(n) < want) {
            // Keep the pieces aligned to the buffer size: finish this one.
            size_t got = static_cast<size_t>(n);
            while (got < want) {
                ssize_t r = ::pread(src, buf.data() + got, want - got, static_cast<off_t>(done + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                got += static_cast<size_t>(r);
            }
            n = static_cast<ssize_t>(got);
        }
        m_md5.add(buf.data(), static_cast<size_t>(n));
        if (!direct.write(buf.data(), static_cast<size_t>(n), m_ullPos)) {
            m_iErrno = errno;
            rc = 2;
            break;
        }
        advance(static_cast<uint64_t>(n));
        done += static_cast<uint64_t>(n);
        progress_add(static_cast<uint64_t>(n));
        if (static_cast<size_t>(n) < want) {
            m_iErrno = 0;  // the source ended early
            rc = 1;
            break;
        }
    }
    m_md5.wait();
    return rc;
}

int CFirmwareFile::copy_from(int src, uint64_t size)
{
    if (appends(size))
        return copy_hashed(src, size);
    // The kernel copies without passing the data through this process; where
    // it cannot (other file systems, special files), plain reads take over.
    uint64_t done = 0;
    while (done < size) {
        loff_t in = static_cast<loff_t>(done);
        loff_t out = static_cast<loff_t>(m_ullPos);
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, kKernelCopyPiece));
        ssize_t n = ::copy_file_range(src, &in, m_iFd, &out, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == ENOSPC || errno == EIO || errno == EDQUOT || errno == EFBIG)) {
            m_iErrno = errno;
            return 2;
        }
        if (n <= 0)
            break;
        advance(static_cast<uint64_t>(n));
        done += static_cast<uint64_t>(n);
        progress_add(static_cast<uint64_t>(n));
    }
    if (done == size)
        return 0;

    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size - done, kCopyPiece)));
    while (done < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size()));
        ssize_t n = ::pread(src, buf.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_iErrno = n < 0 ? errno : 0;
            return 1;
        }
        if (!write(buf.data(), static_cast<size_t>(n)))
            return 2;
        done += static_cast<uint64_t>(n);
        progress_add(static_cast<uint64_t>(n));
    }
    return 0;
}

bool CFirmwareFile::close()
{
    const bool was_open = m_iFd >= 0;
    m_iFd = -1;
    if (was_open && !m_file.finish()) {
        m_iErrno = errno;
        return false;
    }
    return true;
}

bool CFirmwareFile::commit()
{
    m_iFd = -1;
    if (!m_file.commit()) {
        m_iErrno = errno;
        return false;
    }
    return true;
}

bool CFirmwareFile::start_digest()
{
    if (m_bStarted)
        return m_bDigest;
    m_bStarted = true;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(m_ullLength, kHashPiece)));
    for (uint64_t off = 0; off < m_ullLength;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(m_ullLength - off, buf.size()));
        if (!pread_full(m_iFd, buf.data(), n, off))
            return false;
        m_md5.add(buf.data(), n);
        m_md5.wait();
        off += n;
    }
    m_bDigest = true;
    return true;
}

bool CFirmwareFile::digest(uint8_t md[MD5_DIGEST_BYTES])
{
    if (m_bDigest)
        return m_md5.final(md);
    m_md5.wait();
    CFd f(::open(temp_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0)
        return false;
    ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return md5_fd_range(f.get(), 0, m_ullLength, md);
}

void CFirmwareFile::advance(uint64_t n)
{
    m_ullPos += n;
    m_ullLength = std::max(m_ullLength, m_ullPos);
    m_file.written_to(m_ullPos);
}
