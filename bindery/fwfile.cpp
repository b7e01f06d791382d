#include "bindery/fwfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/os/linux/platform.h"
#include "common/progress.h"

namespace {

constexpr size_t kCopyPiece = 8u << 20;
constexpr size_t kHashPiece = 512u << 10;  // two of them: one read and written, one hashed; small enough to stay in the cache
constexpr size_t kKernelCopyPiece = 1u << 30;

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
    std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(static_cast<size_t>(std::min<uint64_t>(size, kHashPiece))),
                                    std::vector<uint8_t>(static_cast<size_t>(std::min<uint64_t>(size, kHashPiece)))};
    int rc = 0;
    for (uint64_t done = 0; done < size;) {
        std::vector<uint8_t>& buf = bufs[(done / kHashPiece) & 1];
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
        if (!pwrite_full(m_iFd, buf.data(), static_cast<size_t>(n), m_ullPos)) {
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
