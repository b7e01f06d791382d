/*
 * Gives bounds-checked reads at absolute offsets, from a descriptor or from memory. A View adds
 * its base and checks its own window before Source checks the whole file, so nested windows cannot
 * read past their container. Reads do not move a shared file position.
 */
#include "fwinfo/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bytes.h"

Source::~Source()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Source::open(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close() may change errno, and the caller is to see why fstat failed.
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // st_size does not give a block device's capacity, so the end is found by seeking.
    if (S_ISBLK(st.st_mode)) {
        off_t end = lseek(fd, 0, SEEK_END);
        size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    m_fd = fd;
    m_size = size;
    return true;
}

void Source::assign(const uint8_t* data, size_t size)
{
    // The pointer is kept without a copy: the bytes must outlive the source.
    m_mem = data;
    m_size = size;
}

bool Source::read(uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(m_size, off, n))
        return false;
    m_read += n;
    if (m_mem) {
        if (n)
            std::memcpy(buf, m_mem + off, n);
        return true;
    }
    auto* p = static_cast<uint8_t*>(buf);
    // pread may return fewer bytes than asked for, so the rest is fetched in turn; 0 means the
    // file ended early.
    while (n > 0) {
        ssize_t got = pread(m_fd, p, n, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        off += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

View View::sub(uint64_t off, uint64_t n) const
{
    View v{src, base, 0};
    if (off > size)
        off = size;
    v.base = base + off;
    // Comparing with size - off avoids an overflow in off + n. In a window of 100 bytes, 50 bytes
    // at 90 are cut to 10.
    v.size = n < size - off ? n : size - off;
    return v;
}

bool View::read(uint64_t off, void* buf, size_t n) const
{
    return src && in_bounds(size, off, n) && src->read(base + off, buf, n);
}

std::vector<uint8_t> View::bytes(uint64_t off, size_t n) const
{
    std::vector<uint8_t> out(n);
    if (!read(off, out.data(), n))
        out.clear();
    return out;
}
