#include "bindery/fwfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/os/linux/platform.h"

namespace {

constexpr size_t kCopyPiece = 8u << 20;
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
        m_ullLength = pos;
    }
    m_ullPos = pos;
    return true;
}

bool CFirmwareFile::write(const void* data, size_t size)
{
    if (!pwrite_full(m_iFd, data, size, m_ullPos)) {
        m_iErrno = errno;
        return false;
    }
    advance(size);
    return true;
}

int CFirmwareFile::copy_from(int src, uint64_t size)
{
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

void CFirmwareFile::advance(uint64_t n)
{
    m_ullPos += n;
    m_ullLength = std::max(m_ullLength, m_ullPos);
}
