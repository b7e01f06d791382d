/*
 * Supports packing and unpacking: bounded reads from memory or files, outputs that take their
 * final name on commit, and folder creation for unpacked trees. Data goes from a CSource through
 * copy_range in blocks to CAtomicFile::Write, with an optional digest seeing the same blocks. An
 * output has to be opened, written and then committed. CUnpackDir reaches each folder through the
 * descriptor of its parent, which it caches by relative path. Failures come back as false, -1 or
 * null with a message in err, usually built from errno right after the failing call.
 */
#include "packers/pack_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/ZTBoot.h"
#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/source_date.h"

namespace packers {

namespace {

constexpr size_t kCopyBlock = 1 << 20;

// New outputs get the mode a plain create gives them (the umask applies); one
// that replaces an existing file keeps that file's mode, as writing over it
// would, and is synced before the rename.
ReplaceOptions output_options()
{
    ReplaceOptions o;
    o.links = LinkPolicy::kReplaceLink;
    o.sync = SyncPolicy::kIfReplacing;
    o.keep_mode = true;
    return o;
}

// Fills seven bytes at p. struct tm counts years from 1900 and months from 0, so March 2024
// arrives as 124 and 2 and is stored as E8 07 03 (2024 is 0x07E8, low byte first).
void put_tm(const struct tm& t, uint8_t* p)
{
    put_le16(p, static_cast<uint16_t>(t.tm_year + 1900));
    p[2] = static_cast<uint8_t>(t.tm_mon + 1);
    p[3] = static_cast<uint8_t>(t.tm_mday);
    p[4] = static_cast<uint8_t>(t.tm_hour);
    p[5] = static_cast<uint8_t>(t.tm_min);
    p[6] = static_cast<uint8_t>(t.tm_sec);
}

}  // namespace

// Meant for failure codes only: ZTBOOT_OK has no case and would get the default text.
const char* ztboot_error_text(int code)
{
    switch (code) {
    case ZTBOOT_ERR_NO_BUFFER: return "empty file";
    case ZTBOOT_ERR_CRC: return "checksum mismatch";
    case ZTBOOT_ERR_TAG: return "not a loader container (wrong tag)";
    case ZTBOOT_ERR_MERGE_VERSION: return "merge version out of range";
    case ZTBOOT_ERR_BOUNDS: return "header, table or entry outside the file";
    default: return "not a valid loader container";
    }
}

// Reads errno at the moment of the call, so use it before any cleanup, such as close(), that may
// change errno.
std::string errno_text()
{
    return std::strerror(errno);
}

bool CMemSource::Read(uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(m_uiSize, off, n))
        return false;
    // memcpy must not be given a null pointer even for zero bytes, and an empty source or buffer
    // may have one.
    if (n)
        std::memcpy(buf, m_pData + off, n);
    return true;
}

CFileSource::~CFileSource()
{
    if (m_iFd >= 0)
        close(m_iFd);
}

std::unique_ptr<CFileSource> CFileSource::Open(const std::string& path, std::string& err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = path + ": cannot open: " + errno_text();
        return nullptr;
    }
    struct stat st {};
    // The size from fstat bounds every later Read, and only a regular file has a size that can
    // serve for this.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + ": not a regular file";
        close(fd);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<CFileSource>(new CFileSource(fd, static_cast<uint64_t>(st.st_size)));
}

bool CFileSource::Read(uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(m_uiSize, off, n))
        return false;
    // The offset is passed with each read, so callers may read ranges in any order and more than
    // once.
    return pread_full(m_iFd, buf, n, off);
}

// Target() and Written() keep their values afterwards; the next Open or OpenAt resets them.
void CAtomicFile::Discard()
{
    m_file.abort();
}

bool CAtomicFile::Open(const std::string& target, std::string& err)
{
    m_sTarget = target;
    m_uiWritten = 0;
    // An empty path or one such as "out/" has no last component to create. Any output still held
    // from an earlier Open is given up here as well, so it cannot be committed under the new
    // target's name.
    if (target.empty() || target.back() == '/') {
        m_file.abort();
        err = target + ": not a file name";
        return false;
    }
    if (!m_file.open(target, output_options())) {
        err = target + ": cannot create: " + errno_text();
        return false;
    }
    return true;
}

bool CAtomicFile::OpenAt(int dirfd, const std::string& name, const std::string& target,
                         std::string& err)
{
    m_sTarget = target;
    m_uiWritten = 0;
    // Only unpacking opens files in a folder: a free name is written in
    // place, which saves the rename that makes most of the cost of an item.
    ReplaceOptions options = output_options();
    options.create_free_name = true;
    if (!m_file.open_at(dirfd, name, target, options)) {
        err = target + ": cannot create: " + errno_text();
        return false;
    }
    return true;
}

// Needs a successful Open or OpenAt first. The count grows only after the whole block is written,
// so after a failure Written() may be less than what reached the file.
bool CAtomicFile::Write(const void* data, size_t n, std::string& err)
{
    if (!write_full(m_file.fd(), data, n)) {
        err = m_sTarget + ": write failed: " + errno_text();
        return false;
    }
    m_uiWritten += n;
    // Takes the running total, whereas progress_add takes the size of this block alone.
    m_file.written_to(m_uiWritten);
    progress_add(n);
    return true;
}

// Goes through Write, so zeros count in Written() and in the progress. For example, 10000 bytes go
// out as 4096, 4096 and 1808; zero bytes succeed without a write.
bool CAtomicFile::WriteZeros(uint64_t n, std::string& err)
{
    static const uint8_t zeros[4096] = {};
    while (n) {
        size_t chunk = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
        if (!Write(zeros, chunk, err))
            return false;
        n -= chunk;
    }
    return true;
}

bool CAtomicFile::Commit(std::string& err)
{
    if (m_file.fd() < 0) {
        err = m_sTarget + ": not open";
        return false;
    }
    // Comes before commit() so that a failure to complete the data is reported as a write failure,
    // and the target is not replaced with that data.
    if (!m_file.finish()) {
        err = m_sTarget + ": write failed: " + errno_text();
        return false;
    }
    if (!m_file.commit()) {
        err = m_sTarget + ": cannot replace: " + errno_text();
        return false;
    }
    return true;
}

// The range is checked before anything is written. The output is left uncommitted, so the caller
// can add more data or drop it after a failure.
bool copy_range(const CSource& src, const std::string& src_name, uint64_t off, uint64_t n,
                CAtomicFile& out, std::string& err, CDigestSink* digest)
{
    if (!in_bounds(src.Size(), off, n)) {
        err = src_name + ": data outside the file";
        return false;
    }
    // A short range gets a buffer of its own size. A range of 2.5 MiB is copied as 1 MiB, 1 MiB
    // and 0.5 MiB.
    std::vector<uint8_t> buf(static_cast<size_t>(n < kCopyBlock ? n : kCopyBlock));
    while (n) {
        size_t chunk = n < buf.size() ? static_cast<size_t>(n) : buf.size();
        if (!src.Read(off, buf.data(), chunk)) {
            err = src_name + ": read failed";
            return false;
        }
        // The digest sees a block before it is written, so its state is of no use once the copy
        // has failed.
        if (digest)
            digest->Update(buf.data(), chunk);
        if (!out.Write(buf.data(), chunk, err))
            return false;
        off += chunk;
        n -= chunk;
    }
    return true;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out, std::string& err,
                     uint64_t max_size)
{
    bool opened = false;
    // The leading :: is needed: inside this namespace the plain name finds this wrapper. The errno
    // left by the global function selects the message below, so nothing may come between that
    // changes it.
    if (::read_whole_file(path, out, max_size, &opened))
        return true;
    if (!opened)
        err = path + ": cannot open: " + errno_text();
    else if (errno == EINVAL)
        err = path + ": not a regular file";
    else if (errno == EFBIG)
        err = path + ": file too large";
    else
        err = path + ": read failed";
    return false;
}

bool write_whole_file(const std::string& path, const uint8_t* data, size_t n, std::string& err)
{
    CAtomicFile out;
    // The chain stops at the first failure, and the destructor of out then removes what was not
    // committed.
    return out.Open(path, err) && out.Write(data, n, err) && out.Commit(err);
}

// Works through growing prefixes: "a/b/c" makes "a", "a/b" and "a/b/c". An absolute path starts
// with an empty prefix, which is skipped. An empty path creates nothing and succeeds.
bool make_dirs(const std::string& path, std::string& err)
{
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty() || cur == "." || cur == "..")
            continue;
        if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) {
            err = cur + ": cannot create directory: " + errno_text();
            return false;
        }
        struct stat st {};
        // EEXIST is also what mkdir gives when a file has the name, so the type is checked here.
        // stat follows links, so a link to a directory is accepted in this path, unlike in
        // CUnpackDir::Folder.
        if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            err = cur + ": not a directory";
            return false;
        }
    }
    return true;
}

bool CUnpackDir::Open(const std::string& path, std::string& err)
{
    // Cleared first, so that after a failed Open the map is empty and Folder reports "not open".
    m_folders.clear();
    m_sPath = path;
    if (!make_dirs(path, err))
        return false;
    CFd top(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        err = path + ": cannot open directory: " + errno_text();
        return false;
    }
    // The empty key is the top folder, where the recursion in Folder ends.
    m_folders.emplace(std::string(), std::move(top));
    return true;
}

// Resolves the parent by calling itself: "a/b" asks for "a", which asks for "", the entry made by
// Open. The map owns the returned descriptor; callers must not close it, and a later call may
// close it when the cache is emptied.
int CUnpackDir::Folder(const std::string& rel, std::string& err)
{
    auto found = m_folders.find(rel);
    if (found != m_folders.end())
        return found->second.get();
    if (m_folders.empty()) {
        err = m_sPath + ": not open";
        return -1;
    }
    // Deep trees with many folders would hold a descriptor each; past a few
    // the cache starts again from the top.
    constexpr size_t kMaxOpenFolders = 64;
    // Done before the parent is looked up, because emptying the cache later would close the
    // parent's descriptor while it is in use. The limit is checked on the way down, so one deep
    // path can take the map past 64.
    if (m_folders.size() >= kMaxOpenFolders) {
        CFd top = std::move(m_folders[std::string()]);
        m_folders.clear();
        m_folders.emplace(std::string(), std::move(top));
    }
    const size_t slash = rel.rfind('/');
    const std::string parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string shown = m_sPath + "/" + rel;
    // Each level checks its own last component, so the recursion covers the whole path.
    if (!is_safe_name(name)) {
        err = shown + ": not a folder name";
        return -1;
    }
    const int parent = Folder(parent_rel, err);
    if (parent < 0)
        return -1;
    if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        err = shown + ": cannot create directory: " + errno_text();
        return -1;
    }
    // An existing name passed the mkdirat above whatever it is; O_DIRECTORY and O_NOFOLLOW make
    // this open fail for a file or a link. The fstatat below only chooses the message.
    CFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        struct stat st {};
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            err = shown + ": is a symbolic link; refusing to unpack through it";
        else
            err = shown + ": not a directory";
        return -1;
    }
    // The number is taken before the move, which hands the descriptor over to the map.
    const int out = fd.get();
    m_folders.emplace(rel, std::move(fd));
    return out;
}

bool CUnpackDir::OpenFile(const std::string& rel, CAtomicFile& out, std::string& err)
{
    const size_t slash = rel.rfind('/');
    // "a/b.bin" opens b.bin in folder "a", which is made if needed; a path without a slash goes to
    // the top folder.
    const int dirfd = Folder(slash == std::string::npos ? std::string() : rel.substr(0, slash), err);
    if (dirfd < 0)
        return false;
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return out.OpenAt(dirfd, name, m_sPath + "/" + rel, err);
}

bool CUnpackDir::WriteFile(const std::string& rel, const uint8_t* data, size_t n, std::string& err)
{
    CAtomicFile out;
    return OpenFile(rel, out, err) && out.Write(data, n, err) && out.Commit(err);
}

// p is left untouched when the result is false, so the caller can fill it from another clock.
bool release_time_from_epoch(const char* text, uint8_t* p)
{
    struct tm tm {};
    if (!source_date_tm(text, tm))
        return false;
    put_tm(tm, p);
    return true;
}

void put_release_time(uint8_t* p)
{
    if (release_time_from_epoch(std::getenv("SOURCE_DATE_EPOCH"), p))
        return;
    time_t now = time(nullptr);
    struct tm tm {};
    if (!localtime_r(&now, &tm)) {
        // If the local time cannot be worked out, the stamp is seven zero bytes.
        std::memset(p, 0, 7);
        return;
    }
    put_tm(tm, p);
}

bool is_safe_relative_path(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t pos = 0;
    // The <= lets a trailing slash count: "a/" has a last, empty component, which is_safe_name
    // refuses, as it does the middle one of "a//b".
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        if (!is_safe_name(path.substr(pos, next - pos)))
            return false;
        pos = next + 1;
    }
    return true;
}

}  // namespace packers
