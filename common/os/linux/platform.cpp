// The file helpers of the platform layer: descriptors, whole-buffer and
// whole-file I/O, names and paths, folders and the program's own folder. The
// replacement of files, the end-signal cleanup and run_program have units of
// their own (replace.cpp, cleanup.cpp, process.cpp).
#include "common/os/linux/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Matches exactly "." and "..", while names such as ".x" or "..a" count as real entries. Without
// this test remove_dir() would descend into the folder itself and into its parent.
bool is_dot_entry(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// readlink into a buffer that grows until the whole target fits.
bool read_link(const std::string& link, std::string& target)
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0)
            return false;
        // readlink cuts a long target without an error, so only a count below the buffer size
        // proves that the whole target arrived. A target of 256 bytes fills the first buffer and
        // is read again with 512.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            target = std::move(buf);
            return true;
        }
        if (buf.size() >= (1u << 20))
            return false;
        buf.resize(buf.size() * 2);
    }
}

// ERANGE is the one error that a larger buffer cures, so the size doubles from 256 bytes up to 1
// MiB on it. Any other error gives an empty string.
std::string current_dir()
{
    std::string buf(256, '\0');
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            buf.resize(buf.find('\0'));
            return buf;
        }
        if (errno != ERANGE || buf.size() >= (1u << 20))
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

void CFd::reset(int fd)
{
    if (m_iFd >= 0)
        ::close(m_iFd);
    m_iFd = fd;
}

// The member is cleared before the close, because Linux releases the number even when close
// reports an error; a second close could hit another file.
bool CFd::close_checked()
{
    int fd = m_iFd;
    m_iFd = -1;
    return ::close(fd) == 0;
}

// Gives "a" for "a/b", "." for a bare "b" and "/" for "/b", so the result can be opened as a
// folder in each case.
std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Compares device and inode, so two names for one file match, be it through a hard link, a
// symbolic link or another spelling of the path. If either path cannot be examined, the answer is
// false.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool is_safe_name(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    // The bytes are taken as unsigned; as signed values those of UTF-8 letters would be negative
    // and fall below 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

// Reads exactly len bytes or fails, without moving the file position. The end of the file before
// that is a failure with EIO, so a caller does not mistake a short file for a full buffer.
bool pread_full(int fd, void* buf, size_t len, uint64_t off)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool preadv_full(int fd, const struct iovec* iov, size_t cnt, uint64_t off)
{
    // A copy of the areas not yet filled, advanced over each short read.
    struct iovec part[IOV_MAX];
    size_t next = 0;  // the first area of iov not copied into part
    size_t first = 0;
    size_t held = 0;
    for (;;) {
        while (first < held && part[first].iov_len == 0)
            ++first;
        if (first == held) {
            while (next < cnt && iov[next].iov_len == 0)
                ++next;
            if (next == cnt)
                return true;
            held = std::min<size_t>(IOV_MAX, cnt - next);
            std::copy(iov + next, iov + next + held, part);
            next += held;
            first = 0;
            continue;
        }
        ssize_t n = ::preadv(fd, part + first, static_cast<int>(held - first), static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        off += static_cast<uint64_t>(n);
        for (size_t left = static_cast<size_t>(n); left > 0; ++first) {
            const size_t take = std::min(left, part[first].iov_len);
            part[first].iov_base = static_cast<uint8_t*>(part[first].iov_base) + take;
            part[first].iov_len -= take;
            left -= take;
            if (part[first].iov_len > 0)
                break;
        }
    }
}

bool pwrite_full(int fd, const void* buf, size_t len, uint64_t off)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing is treated as a full disk, as retrying it could loop for
        // ever.
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool write_full(int fd, const void* buf, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void reserve_file_space(int fd, uint64_t offset, uint64_t length)
{
    struct stat st {};
    if (length == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset > uint64_t(INT64_MAX) ||
        length > uint64_t(INT64_MAX) - offset)
        return;
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length));
}

namespace {

// The body of the whole-file readers, for a byte vector or a string.
template <class Buffer>
bool read_file_into(const std::string& path, Buffer& data, uint64_t limit, bool whole,
                    bool* opened)
{
    // `opened` lets the caller tell a file that could not be opened from one that failed later.
    // When the open fails, the old content of data is left alone.
    if (opened)
        *opened = false;
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    if (opened)
        *opened = true;
    try {
        data.clear();
        if (whole) {
            struct stat st;
            if (fstat(fd.get(), &st) != 0)
                return false;
            if (!S_ISREG(st.st_mode)) {
                errno = EINVAL;
                return false;
            }
            // The size is checked before memory is taken, so a file over the limit fails with
            // EFBIG instead of being cut. Bytes added after this point are not read, and a file
            // that shrinks meanwhile fails with EIO.
            const auto size = static_cast<uint64_t>(st.st_size);
            if (size > limit || size > SIZE_MAX) {
                errno = EFBIG;
                return false;
            }
            data.resize(static_cast<size_t>(size));
            return pread_full(fd.get(), data.data(), data.size(), 0);
        }
        char buf[64 * 1024];
        // Here the limit cuts the content and is no error. With a limit of 100000 the first
        // request is for 65536 bytes and, if that is filled, the next for 34464. Pipes and devices
        // work too, since no size is needed beforehand.
        while (data.size() < limit) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - data.size()));
            const ssize_t n = ::read(fd.get(), buf, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            data.insert(data.end(), buf, buf + n);
        }
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    errno = ENOMEM;
    return false;
}

}  // namespace

bool read_whole_file(const std::string& path, std::vector<uint8_t>& data, uint64_t limit,
                     bool* opened)
{
    return read_file_into(path, data, limit, true, opened);
}

bool read_whole_file(const std::string& path, std::string& data, uint64_t limit, bool* opened)
{
    return read_file_into(path, data, limit, true, opened);
}

bool read_file_upto(const std::string& path, std::vector<uint8_t>& data, size_t limit,
                    bool* opened)
{
    return read_file_into(path, data, limit, false, opened);
}

bool read_file_upto(const std::string& path, std::string& data, size_t limit, bool* opened)
{
    return read_file_into(path, data, limit, false, opened);
}

// Overwrites the file in place: the old content is gone once the file is open, and a failed write
// leaves a partial file behind. The mode matters only when the file is created.
bool write_whole_file(const std::string& path, const void* data, size_t len, mode_t mode,
                      bool* opened)
{
    if (opened)
        *opened = false;
    CFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return false;
    if (opened)
        *opened = true;
    if (!write_full(fd.get(), data, len)) {
        const int e = errno;
        fd.reset();
        errno = e;
        return false;
    }
    // Some file systems report a failed write only at close, so its result is part of the answer.
    return fd.close_checked();
}

// Takes the stream away from f and closes it on success and failure alike, so f is empty
// afterwards; it must hold an open stream on entry. Buffered data may fail only at the flush or
// close, so both are checked, and errno tells of the first failure.
bool write_and_close(FilePtr& f, const void* data, size_t len)
{
    std::FILE* stream = f.release();
    bool ok = len == 0 || std::fwrite(data, 1, len, stream) == len;
    int err = ok ? 0 : errno;
    if (std::fflush(stream) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        errno = err;
    return ok;
}

bool exist_file(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool exist_dir(const std::string& path)
{
    DirPtr d(opendir(path.c_str()));
    if (d)
        return true;
    return errno != ENOENT;
}

int create_dir(const std::string& path)
{
    return mkdir(path.c_str(), 0755) == 0 ? 0 : -1;
}

// Resolves the link to the running executable, so "/opt/app/tool" gives "/opt/app" whatever the
// current folder is. That folder is used only if the link cannot be read.
std::string get_program_dir()
{
    std::string target;
    if (!read_link("/proc/" + std::to_string(getpid()) + "/exe", target))
        return current_dir();
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(0, slash);
}

// Empties the folder depth first, as rmdir accepts only empty folders. It stops at the first
// failure, and what was deleted by then stays deleted.
bool remove_dir(const std::string& path, bool remove_self)
{
    {
        DirPtr d(opendir(path.c_str()));
        if (!d)
            return false;
        while (struct dirent* e = readdir(d.get())) {
            if (is_dot_entry(e->d_name))
                continue;
            const std::string child = path + "/" + e->d_name;
            struct stat st;
            // lstat does not follow links, so a link to a folder is itself unlinked and the folder
            // behind it keeps its content.
            if (lstat(child.c_str(), &st) != 0)
                return false;
            if (S_ISDIR(st.st_mode)) {
                if (!remove_dir(child, true))
                    return false;
            } else if (unlink(child.c_str()) != 0) {
                return false;
            }
        }
    }
    if (remove_self)
        return rmdir(path.c_str()) == 0;
    return true;
}

// The filter is a plain substring, without wildcards, and is sought in the full path, folder part
// included. Links are followed, so a link to a folder is left out. The order is the one readdir
// gives, and a folder that cannot be opened yields an empty list.
void get_filter_files(std::vector<std::string>& files, const std::string& dir,
                      const std::string& filter)
{
    files.clear();
    DirPtr d(opendir(dir.c_str()));
    if (!d)
        return;
    while (struct dirent* e = readdir(d.get())) {
        if (is_dot_entry(e->d_name))
            continue;
        std::string full = dir + "/" + e->d_name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (full.find(filter) != std::string::npos)
            files.push_back(std::move(full));
    }
}
