/*
 * Collects output in one contiguous run of buffered bytes and writes that run at its file
 * position, m_bufStart. write() and fill() append to the run, flush() empties it and moves
 * m_bufStart past it, and seek() flushes before moving. m_size includes holes at the end while
 * m_diskSize stops at the furthest byte written, and close() uses the difference to set the final
 * length. Completed files gather in m_closed until commit().
 */
#include "ingot/outfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/os/linux/platform.h"

namespace {
constexpr size_t kBufferSize = 1u << 20;
// A piece this large gains nothing from a copy into the buffer.
constexpr size_t kStraightBytes = 256u << 10;
}

bool COutFile::open(const std::string& path)
{
    // Closing here queues the previous file in m_closed, so one object can produce several outputs
    // for a single commit().
    if (m_fd >= 0)
        close();
    m_path = path;
    m_bufStart = m_size = m_diskSize = 0;
    m_bufLen = 0;
    m_failed = false;
    ReplaceOptions options;
    options.mode = 0644;
    if (!m_file.open(path, options))
        return false;
    m_fd = m_file.fd();
    // The buffer is allocated at the first successful open and reused for later files.
    if (m_buf.size() != kBufferSize)
        m_buf.assign(kBufferSize, 0);
    return true;
}

bool COutFile::fail(int err)
{
    if (!m_failed)
        std::printf("failed to write %s,err=%d\n", m_path.c_str(), err);
    m_failed = true;
    return false;
}

uint64_t COutFile::size() const
{
    // m_size lags behind bytes still in the buffer, so the end of the buffered run counts too.
    return std::max(m_size, m_bufStart + m_bufLen);
}

bool COutFile::flush()
{
    if (m_failed)
        return false;
    if (!pwrite_full(m_fd, m_buf.data(), m_bufLen, m_bufStart))
        return fail(errno);
    if (m_bufLen == 0)
        return true;
    m_bufStart += m_bufLen;
    m_bufLen = 0;
    m_size = std::max(m_size, m_bufStart);
    m_diskSize = std::max(m_diskSize, m_bufStart);
    return true;
}

bool COutFile::write(const void* data, uint64_t length)
{
    if (m_fd < 0 || m_failed)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // Only an empty buffer permits the direct write, since bytes already buffered belong
        // before these. With 100 bytes buffered, a 1.5 MiB write first tops up and flushes the
        // buffer, then sends the remaining 524388 bytes directly.
        if (m_bufLen == 0 && length >= kStraightBytes) {
            // Large pieces go straight to the file.
            if (!pwrite_full(m_fd, p, static_cast<size_t>(length), m_bufStart))
                return fail(errno);
            m_bufStart += length;
            m_size = std::max(m_size, m_bufStart);
            m_diskSize = std::max(m_diskSize, m_bufStart);
            return true;
        }
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, m_buf.size() - m_bufLen));
        std::memcpy(m_buf.data() + m_bufLen, p, piece);
        m_bufLen += piece;
        p += piece;
        length -= piece;
        if (m_bufLen == m_buf.size() && !flush())
            return false;
    }
    return true;
}

bool COutFile::fill(uint8_t byte, uint64_t length)
{
    if (m_fd < 0 || m_failed)
        return false;
    if (byte == 0) {
        // Zeros beyond the current end become a hole.
        uint64_t end = size();
        uint64_t pos = tell();
        uint64_t inside = pos < end ? std::min(length, end - pos) : 0;
        // Zeros over existing data must really be written, as old bytes would otherwise show
        // through. With size 100 and position 60, filling 100 zeros writes 40, flushes, then moves
        // m_bufStart from 100 to 160, leaving m_diskSize at 100.
        if (inside < length) {
            if (!fill_explicit(byte, inside))
                return false;
            if (!flush())
                return false;
            m_bufStart += length - inside;
            m_size = std::max(m_size, m_bufStart);
            return true;
        }
    }
    return fill_explicit(byte, length);
}

bool COutFile::fill_explicit(uint8_t byte, uint64_t length)
{
    while (length > 0) {
        if (m_bufLen == m_buf.size() && !flush())
            return false;
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, m_buf.size() - m_bufLen));
        std::memset(m_buf.data() + m_bufLen, byte, piece);
        m_bufLen += piece;
        length -= piece;
    }
    // A buffer filled exactly is flushed now, so the next write finds it empty and may go direct.
    if (m_bufLen == m_buf.size())
        return flush();
    return true;
}

bool COutFile::seek(uint64_t position)
{
    // Buffered bytes belong at the old position and must leave before m_bufStart changes.
    if (m_fd < 0 || !flush())
        return false;
    m_bufStart = position;
    return true;
}

bool COutFile::close()
{
    if (m_fd < 0)
        return true;
    bool ok = flush();
    if (ok && m_size > m_diskSize) {
        // The file ends in a hole: give it its full length.
        if (::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0)
            ok = fail(errno);
    }
    // The descriptor came from m_file, which is still needed below to finish or abort, so it is
    // only forgotten here.
    m_fd = -1;
    if (!ok || m_failed) {
        m_file.abort();
        return false;
    }
    if (!m_file.finish())
        return fail(errno);
    m_closed.push_back(std::move(m_file));
    return true;
}

bool COutFile::commit()
{
    bool ok = close();
    for (CReplaceFile& file : m_closed) {
        // After one failure the remaining files are only aborted, while those already committed
        // stay in place.
        if (ok && !file.commit()) {
            std::printf("failed to write %s,err=%d\n", file.target().c_str(), errno);
            ok = false;
        }
        file.abort();
    }
    m_closed.clear();
    return ok;
}
