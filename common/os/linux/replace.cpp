// Files replaced through a temporary name beside them (CReplaceFile), inputs
// held open for their replacement (CHeldFile) and outputs (COutputFile).
#include "common/os/linux/platform.h"
#include "common/os/linux/platform_internal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

using platform_detail::claim_slot;
using platform_detail::install_cleanup_handlers;
using platform_detail::release_slot;

namespace {

// umask can only be read by setting it, so the mask of the whole process is 0 between the two
// calls.
mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string random_suffix()
{
    return random_name_text(6);
}

// A folder that may be searched but not read refuses O_RDONLY with EACCES. O_PATH still gives a
// descriptor that the *at calls accept; fsync fails on it, which commit ignores.
int open_dir_fd(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

}  // namespace

// Each random byte picks one of 62 characters; sizeof less one leaves out the NUL. As 256 is 4 *
// 62 + 8, A to H come up slightly more often than the rest, which does not matter for names that
// only have to differ.
std::string random_name_text(size_t length)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> raw(length);
    if (length && getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
        // No entropy source: the O_EXCL retry loops still keep names apart.
        static unsigned s_uiCounter = 0;
        // The counter gives two calls within one second different starting values. The bytes are
        // taken from the top of v because the low bits of such a generator repeat after a few
        // steps.
        unsigned v = static_cast<unsigned>(getpid()) * 2654435761u + ++s_uiCounter * 40503u +
                     static_cast<unsigned>(time(nullptr));
        for (unsigned char& c : raw) {
            c = static_cast<unsigned char>(v >> 24);
            v = v * 1103515245u + 12345u;
        }
    }
    std::string out;
    out.reserve(length);
    for (unsigned char c : raw)
        out += kChars[c % (sizeof kChars - 1)];
    return out;
}

// Builds ".name.suffix" and cuts only the name to fit NAME_MAX. With a suffix of 6, fixed is 8, so
// of a name of 255 characters the first 247 stay and the entry is again 255 long.
std::string temp_entry_name(const std::string& name, const std::string& suffix)
{
    const size_t fixed = 2 + suffix.size();
    const size_t room = fixed < NAME_MAX ? NAME_MAX - fixed : 0;
    std::string out;
    out.reserve(NAME_MAX);
    out += '.';
    out.append(name, 0, std::min(room, name.size()));
    out += '.';
    out += suffix;
    return out;
}

CReplaceFile::CReplaceFile(CReplaceFile&& other) noexcept
{
    *this = std::move(other);
}

// Removes this object's own unfinished file first, then takes over the other's. The other must end
// up without a temporary name and slot: its abort() would otherwise delete the file that now
// belongs here. The move constructor comes through here too, so abort() must also work on freshly
// initialised members.
CReplaceFile& CReplaceFile::operator=(CReplaceFile&& other) noexcept
{
    if (this == &other)
        return *this;
    abort();
    m_dir = std::move(other.m_dir);
    m_fd = std::move(other.m_fd);
    m_sName = std::move(other.m_sName);
    m_sTmpName = std::move(other.m_sTmpName);
    m_sTarget = std::move(other.m_sTarget);
    m_sTemp = std::move(other.m_sTemp);
    m_bSync = other.m_bSync;
    m_bInPlace = other.m_bInPlace;
    m_bCheckNamed = other.m_bCheckNamed;
    m_heldDev = other.m_heldDev;
    m_heldIno = other.m_heldIno;
    m_newDev = other.m_newDev;
    m_newIno = other.m_newIno;
    m_ullStarted = other.m_ullStarted;
    m_ullWaited = other.m_ullWaited;
    m_iSlot = other.m_iSlot;
    other.m_sTmpName.clear();
    other.m_sTemp.clear();
    other.m_iSlot = -1;
    return *this;
}

// Splits the path into folder and entry name and leaves the rest to open_at. Under kUpdateTarget a
// link is resolved first, so that the file it leads to is replaced and the link stays; a path that
// stat cannot reach, such as a new file or a dangling link, is used as given.
bool CReplaceFile::open(const std::string& path, const ReplaceOptions& options)
{
    abort();
    std::string target = path;
    if (options.links == LinkPolicy::kUpdateTarget) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
            if (!real)
                return false;
            target = real.get();
        }
    }
    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A path ending in a slash leaves an empty name, so "out/" is refused like a folder.
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return false;
    }
    const std::string dir = dir_of(target);
    CFd dirfd(open_dir_fd(dir));
    if (dirfd.get() < 0)
        return false;
    const std::string shown = slash == std::string::npos ? name : target;
    if (!open_at(dirfd.get(), name, shown, options))
        return false;
    return true;
}

// Creates the file that receives the new content: directly under its name when create_free_name is
// set and the name is free, otherwise under a temporary name that commit renames. On failure it
// returns false with errno set and leaves no new file behind.
bool CReplaceFile::open_at(int dirfd, const std::string& name, const std::string& shown,
                           const ReplaceOptions& options)
{
    abort();
    if (!is_safe_name(name) || name.size() > NAME_MAX) {
        errno = name.size() > NAME_MAX ? ENAMETOOLONG : EINVAL;
        return false;
    }
    // The object keeps its own descriptor of the folder, since the caller's may be closed before
    // commit. The 3 keeps the copy clear of the standard descriptors.
    CFd dir(fcntl(dirfd, F_DUPFD_CLOEXEC, 3));
    if (dir.get() < 0)
        return false;
    if (options.create_free_name && open_free_name(dir, name, shown, options))
        return true;
    // Only a name already taken leads on to the temporary file; any other error would meet that
    // one as well.
    if (options.create_free_name && errno != EEXIST)
        return false;
    struct stat st {};
    bool existing = false;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // Renaming over a device or a pipe would remove it from the folder
        // instead of writing to it.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        // A link does not count as existing: the file that replaces it gets options.mode, and
        // kIfReplacing does not sync it.
        existing = S_ISREG(st.st_mode);
        // Nor is a link to one replaced: /dev/stdout given as an output
        // name would otherwise be swapped for a file.
        struct stat named {};
        if (S_ISLNK(st.st_mode) && fstatat(dir.get(), name.c_str(), &named, 0) == 0 &&
            !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
            errno = EINVAL;
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }

    // The temporary path for display keeps the folder part of shown: "out/a.bin" with the name
    // "a.bin" gives cut 4, the prefix "out/" and a path like "out/.a.bin.XXXXXX".
    const size_t cut = shown.size() >= name.size() ? shown.size() - name.size() : 0;
    const std::string prefix = shown.substr(0, cut);
    CFd fd;
    std::string tmp;
    // O_EXCL makes a name that is already in use fail with EEXIST, and only that is tried again
    // with a new suffix. Mode 0600 keeps the content private until the final mode is set below.
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        tmp = temp_entry_name(name, random_suffix());
        fd.reset(openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
        if (fd.get() < 0 && errno != EEXIST)
            return false;
    }
    if (fd.get() < 0)
        return false;
    // dir and fd are moved from here on, so the code below uses m_fd, and abort() now removes the
    // file on failure.
    take_new_file(dir, fd, name, tmp, shown, prefix + tmp);

    mode_t mode;
    if (existing && options.keep_mode) {
        // The owner is changed before the mode, because a change of owner can clear the
        // set-user-ID and set-group-ID bits that fchmod then puts back.
        if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
            fchown(m_fd.get(), st.st_uid, st.st_gid) != 0) {
            // Only the owner's own saves keep the owner; the content matters more.
        }
        mode = st.st_mode & 07777;
    } else {
        // fchmod does not apply the umask, so it is taken off here: 0666 under a umask of 022
        // becomes 0644.
        mode = options.apply_umask ? options.mode & ~current_umask() : options.mode;
    }
    if (fchmod(m_fd.get(), mode) != 0) {
        const int saved = errno;
        abort();
        errno = saved;
        return false;
    }
    m_bSync = options.sync == SyncPolicy::kAlways || (options.sync == SyncPolicy::kIfReplacing && existing);
    m_bInPlace = false;
    return true;
}

// Both ways of creating the file end here, and from here on the object owns it. The slot is
// claimed first, so that an end signal finds the file noted as early as possible. A file created
// in place passes its real name as tmp, so abort() removes that entry.
void CReplaceFile::take_new_file(CFd& dir, CFd& fd, const std::string& name, const std::string& tmp,
                                 const std::string& shown, const std::string& temp)
{
    install_cleanup_handlers();
    m_iSlot = claim_slot(dir.get(), tmp);
    m_dir = std::move(dir);
    m_fd = std::move(fd);
    struct stat st {};
    fstat(m_fd.get(), &st);
    m_newDev = st.st_dev;
    m_newIno = st.st_ino;
    m_sName = name;
    m_sTmpName = tmp;
    m_sTarget = shown;
    m_sTemp = temp;
}

// Replaces a file that was read through held, and only while its name still leads to it. ESTALE
// reports that it no longer does, here as well as in commit.
bool CReplaceFile::open_over(const CHeldFile& held, const ReplaceOptions& options)
{
    abort();
    if (!held.is_open() || !held.still_named()) {
        errno = ESTALE;
        return false;
    }
    if (!open_at(held.dir(), held.name(), held.shown(), options))
        return false;
    // Set only after open_at, whose abort() clears the flag.
    m_bCheckNamed = true;
    m_heldDev = held.dev();
    m_heldIno = held.ino();
    return true;
}

// O_EXCL creates the entry only when nothing has that name, not even a dangling link; open_at
// tells that case by EEXIST, so errno must survive the return.
bool CReplaceFile::open_free_name(CFd& dir, const std::string& name, const std::string& shown,
                                  const ReplaceOptions& options)
{
    // The umask applies through the open itself (and a folder's default ACL
    // with it); only a mode taken as it stands needs the fchmod.
    CFd fd(openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  options.apply_umask ? options.mode : 0600));
    if (fd.get() < 0)
        return false;
    if (!options.apply_umask && fchmod(fd.get(), options.mode) != 0) {
        const int saved = errno;
        unlinkat(dir.get(), name.c_str(), 0);
        errno = saved;
        return false;
    }
    take_new_file(dir, fd, name, name, shown, shown);
    // Nothing was replaced, so kIfReplacing asks for no sync here.
    m_bSync = options.sync == SyncPolicy::kAlways;
    m_bInPlace = true;
    return true;
}

// Keeps write-back going while the file grows, so that the final fsync has little left to do; end
// is the offset written so far. At 8 MiB it starts writing 0 to 8; at 16 MiB it waits for 0 to 8,
// then starts 8 to 16. A writer that outruns the disk is thus held back about one step behind.
void CReplaceFile::written_to(uint64_t end)
{
    constexpr uint64_t kStep = 8 << 20;
    if (!m_bSync || m_fd.get() < 0 || end < m_ullStarted + kStep)
        return;
    // Errors are the final fsync's to report; these only hint the kernel.
    if (m_ullStarted > m_ullWaited)
        (void)sync_file_range(m_fd.get(), static_cast<off64_t>(m_ullWaited),
                              static_cast<off64_t>(m_ullStarted - m_ullWaited),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    m_ullWaited = m_ullStarted;
    (void)sync_file_range(m_fd.get(), static_cast<off64_t>(m_ullStarted),
                          static_cast<off64_t>(end - m_ullStarted), SYNC_FILE_RANGE_WRITE);
    m_ullStarted = end;
}

// Syncs and closes the file without giving it its name yet; commit calls it when that has not been
// done. EINVAL and EROFS from fsync mean that the file cannot be synced, not that data was lost.
// After a failure the file is already removed.
bool CReplaceFile::finish()
{
    if (m_fd.get() < 0) {
        errno = EBADF;
        return false;
    }
    bool ok = true;
    if (m_bSync && fsync(m_fd.get()) != 0 && errno != EINVAL && errno != EROFS)
        ok = false;
    // Taken before the close, which may change errno. The close runs even after a failed fsync,
    // and its own error counts because some file systems report a failed write only there.
    int saved = errno;
    if (!m_fd.close_checked() && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        abort();
        errno = saved;
    }
    return ok;
}

// The order matters: the content is synced and closed before the rename, so the name never leads
// to a file whose data failed to be written, and the folder is synced after it.
bool CReplaceFile::commit()
{
    if (!is_open()) {
        errno = EBADF;
        return false;
    }
    if (m_fd.get() >= 0 && !finish())
        return false;
    if (m_bCheckNamed) {
        // The name must still be the file that was read: otherwise someone
        // put another file, or a link, there meanwhile, and it stays as is.
        struct stat st {};
        if (fstatat(m_dir.get(), m_sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != m_heldDev || st.st_ino != m_heldIno) {
            abort();
            errno = ESTALE;
            return false;
        }
    }
    if (!m_bInPlace && renameat(m_dir.get(), m_sTmpName.c_str(), m_dir.get(), m_sName.c_str()) != 0) {
        const int saved = errno;
        abort();
        errno = saved;
        return false;
    }
    if (m_bSync)
        fsync(m_dir.get());  // the rename itself; a folder that cannot be synced changes nothing
    // From here the file is no longer temporary. For one created in place the slot holds its real
    // name, so until it is released an end signal would remove the finished file.
    m_sTmpName.clear();
    m_sTemp.clear();
    release_slot(m_iSlot);
    m_dir.reset();
    return true;
}

// Drops the unfinished file; does nothing more after a commit or a second call, since the
// temporary name is then empty. m_dir is closed last because unlinkat works through it and the
// slot was claimed with it. errno may change, so callers save it first.
void CReplaceFile::abort()
{
    m_bCheckNamed = false;
    m_ullStarted = m_ullWaited = 0;
    m_fd.reset();
    if (!m_sTmpName.empty() && m_dir.get() >= 0)
        unlinkat(m_dir.get(), m_sTmpName.c_str(), 0);
    m_sTmpName.clear();
    m_sTemp.clear();
    release_slot(m_iSlot);
    m_dir.reset();
}

// Devices, pipes and sockets are opened and written directly; all else goes through CReplaceFile.
// stat follows links, so a link to a terminal is written directly too, while a link to a regular
// file is itself replaced and its target left alone.
bool COutputFile::open(const std::string& path, mode_t mode)
{
    abort();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        m_direct.reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        return m_direct.get() >= 0;
    }
    ReplaceOptions options;
    options.links = LinkPolicy::kReplaceLink;
    options.sync = SyncPolicy::kIfReplacing;
    options.mode = mode;
    return m_file.open(path, options);
}

// The stream gets a duplicate descriptor, so fclose leaves this object's own open for commit. The
// caller must fclose before commit, or buffered data would miss the sync and the rename.
FILE* COutputFile::stream()
{
    const int fd = fcntl(this->fd(), F_DUPFD_CLOEXEC, 3);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f && fd >= 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

// Direct output has already reached its target, so only the result of the close is left to report.
bool COutputFile::commit()
{
    if (m_direct.get() >= 0)
        return m_direct.close_checked();
    return m_file.commit();
}

// What was already written to a device or a pipe cannot be taken back; only a replacement file is
// removed.
void COutputFile::abort()
{
    m_direct.reset();
    m_file.abort();
}

// Resolves all links first and then holds both the folder and the file. O_NOFOLLOW refuses a name
// that became a link since, and O_NONBLOCK keeps a pipe without a writer from blocking the open.
bool CHeldFile::open(const std::string& path, bool for_write)
{
    m_fd.reset();
    m_dir.reset();
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real)
        return false;
    const std::string resolved = real.get();
    const size_t slash = resolved.rfind('/');
    // realpath returns an absolute path, so a slash is found; the name is empty only for "/".
    const std::string name = resolved.substr(slash + 1);
    if (name.empty()) {
        errno = EISDIR;
        return false;
    }
    CFd dir(open_dir_fd(dir_of(resolved)));
    if (dir.get() < 0)
        return false;
    CFd fd(openat(dir.get(), name.c_str(),
                  (for_write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return false;
    m_dir = std::move(dir);
    m_fd = std::move(fd);
    m_sName = name;
    m_sShown = resolved;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
}

// Looks the name up again in the held folder and compares device and inode. While m_fd is open the
// inode number cannot be given to another file, so a match means the same file.
bool CHeldFile::still_named() const
{
    struct stat st {};
    return m_dir.get() >= 0 && fstatat(m_dir.get(), m_sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == m_dev && st.st_ino == m_ino;
}
