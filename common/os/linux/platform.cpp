#include "common/os/linux/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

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

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Temporary files, kept where a signal handler can reach them: the folder
// they are in as a descriptor (held by their CReplaceFile) and their entry
// name, so that the handler removes them by folder and name and never looks
// a path up again. A program has at most a few temporary files open at once;
// one that finds no free slot still works, its file is only not removed on a
// signal.
constexpr int kMaxTempSlots = 16;
struct STRUCT_TEMP_SLOT {
    int iDir;
    char szName[NAME_MAX + 1];
};
STRUCT_TEMP_SLOT g_tempSlots[kMaxTempSlots];
volatile sig_atomic_t g_bTempUsed[kMaxTempSlots];

// Cleanups of the whole program (vellum's work folder), run before the
// temporary files go.
constexpr int kMaxEndHooks = 4;
void (*volatile g_endHooks[kMaxEndHooks])();

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[sizeof kCleanupSignals / sizeof kCleanupSignals[0]];

}  // namespace

void pass_signal_on(const struct sigaction& prev, int sig, siginfo_t* info, void* context)
{
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

namespace {

extern "C" void remove_temps_on_signal(int sig, siginfo_t* info, void* context)
{
    for (int i = 0; i < kMaxEndHooks; ++i)
        if (void (*hook)() = g_endHooks[i])
            hook();
    for (int i = 0; i < kMaxTempSlots; ++i)
        if (g_bTempUsed[i])
            unlinkat(g_tempSlots[i].iDir, g_tempSlots[i].szName, 0);
    for (size_t i = 0; i < sizeof kCleanupSignals / sizeof kCleanupSignals[0]; ++i)
        if (kCleanupSignals[i] == sig) {
            pass_signal_on(g_previous[i], sig, info, context);
            return;
        }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_cleanup_handlers()
{
    static bool s_bInstalled = false;
    if (s_bInstalled)
        return;
    s_bInstalled = true;
    for (size_t i = 0; i < sizeof kCleanupSignals / sizeof kCleanupSignals[0]; ++i) {
        const int sig = kCleanupSignals[i];
        if (sigaction(sig, nullptr, &g_previous[i]) != 0)
            continue;
        // A signal ignored on purpose (nohup) stays ignored.
        if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction sa {};
        sa.sa_sigaction = remove_temps_on_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        for (int other : kCleanupSignals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

int claim_slot(int dirfd, const std::string& name)
{
    if (dirfd < 0 || name.size() > NAME_MAX)
        return -1;
    for (int i = 0; i < kMaxTempSlots; ++i) {
        if (!g_bTempUsed[i]) {
            g_tempSlots[i].iDir = dirfd;
            std::memcpy(g_tempSlots[i].szName, name.c_str(), name.size() + 1);
            g_bTempUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void release_slot(int& slot)
{
    if (slot >= 0)
        g_bTempUsed[slot] = 0;
    slot = -1;
}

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

int open_dir_fd(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

}  // namespace

std::string random_name_text(size_t length)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> raw(length);
    if (length && getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
        // No entropy source: the O_EXCL retry loops still keep names apart.
        static unsigned s_uiCounter = 0;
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

bool add_end_signal_hook(void (*hook)())
{
    install_cleanup_handlers();
    for (int i = 0; i < kMaxEndHooks; ++i) {
        if (g_endHooks[i] == hook)
            return true;
        if (!g_endHooks[i]) {
            g_endHooks[i] = hook;
            return true;
        }
    }
    return false;
}

void guard_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            _exit(1);
        if (null_fd != fd) {
            if (dup2(null_fd, fd) < 0)
                _exit(1);
            close(null_fd);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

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

bool CReplaceFile::open_at(int dirfd, const std::string& name, const std::string& shown,
                           const ReplaceOptions& options)
{
    abort();
    if (!is_safe_name(name) || name.size() > NAME_MAX) {
        errno = name.size() > NAME_MAX ? ENAMETOOLONG : EINVAL;
        return false;
    }
    CFd dir(fcntl(dirfd, F_DUPFD_CLOEXEC, 3));
    if (dir.get() < 0)
        return false;
    if (options.create_free_name && open_free_name(dir, name, shown, options))
        return true;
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

    const size_t cut = shown.size() >= name.size() ? shown.size() - name.size() : 0;
    const std::string prefix = shown.substr(0, cut);
    CFd fd;
    std::string tmp;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        tmp = temp_entry_name(name, random_suffix());
        fd.reset(openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
        if (fd.get() < 0 && errno != EEXIST)
            return false;
    }
    if (fd.get() < 0)
        return false;
    install_cleanup_handlers();
    m_iSlot = claim_slot(dir.get(), tmp);
    m_dir = std::move(dir);
    m_fd = std::move(fd);
    record_new_identity();
    m_sName = name;
    m_sTmpName = tmp;
    m_sTarget = shown;
    m_sTemp = prefix + tmp;

    mode_t mode;
    if (existing && options.keep_mode) {
        if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
            fchown(m_fd.get(), st.st_uid, st.st_gid) != 0) {
            // Only the owner's own saves keep the owner; the content matters more.
        }
        mode = st.st_mode & 07777;
    } else {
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

void CReplaceFile::record_new_identity()
{
    struct stat st {};
    fstat(m_fd.get(), &st);
    m_newDev = st.st_dev;
    m_newIno = st.st_ino;
}

bool CReplaceFile::open_over(const CHeldFile& held, const ReplaceOptions& options)
{
    abort();
    if (!held.is_open() || !held.still_named()) {
        errno = ESTALE;
        return false;
    }
    if (!open_at(held.dir(), held.name(), held.shown(), options))
        return false;
    m_bCheckNamed = true;
    m_heldDev = held.dev();
    m_heldIno = held.ino();
    return true;
}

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
    install_cleanup_handlers();
    m_iSlot = claim_slot(dir.get(), name);
    m_dir = std::move(dir);
    m_fd = std::move(fd);
    record_new_identity();
    m_sName = name;
    m_sTmpName = name;
    m_sTarget = shown;
    m_sTemp = shown;
    m_bSync = options.sync == SyncPolicy::kAlways;
    m_bInPlace = true;
    return true;
}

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

bool CReplaceFile::finish()
{
    if (m_fd.get() < 0) {
        errno = EBADF;
        return false;
    }
    bool ok = true;
    if (m_bSync && fsync(m_fd.get()) != 0 && errno != EINVAL && errno != EROFS)
        ok = false;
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
    m_sTmpName.clear();
    m_sTemp.clear();
    release_slot(m_iSlot);
    m_dir.reset();
    return true;
}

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

bool COutputFile::commit()
{
    if (m_direct.get() >= 0)
        return m_direct.close_checked();
    return m_file.commit();
}

void COutputFile::abort()
{
    m_direct.reset();
    m_file.abort();
}

bool CHeldFile::open(const std::string& path, bool for_write)
{
    m_fd.reset();
    m_dir.reset();
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real)
        return false;
    const std::string resolved = real.get();
    const size_t slash = resolved.rfind('/');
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

bool CHeldFile::still_named() const
{
    struct stat st {};
    return m_dir.get() >= 0 && fstatat(m_dir.get(), m_sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == m_dev && st.st_ino == m_ino;
}

void CFd::reset(int fd)
{
    if (m_iFd >= 0)
        ::close(m_iFd);
    m_iFd = fd;
}

bool CFd::close_checked()
{
    int fd = m_iFd;
    m_iFd = -1;
    return ::close(fd) == 0;
}

std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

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
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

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

bool pwrite_full(int fd, const void* buf, size_t len, uint64_t off)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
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
            const auto size = static_cast<uint64_t>(st.st_size);
            if (size > limit || size > SIZE_MAX) {
                errno = EFBIG;
                return false;
            }
            data.resize(static_cast<size_t>(size));
            return pread_full(fd.get(), data.data(), data.size(), 0);
        }
        char buf[64 * 1024];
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
    return fd.close_checked();
}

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

std::string get_program_dir()
{
    std::string target;
    if (!read_link("/proc/" + std::to_string(getpid()) + "/exe", target))
        return current_dir();
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(0, slash);
}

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

namespace {
volatile pid_t g_running_program = 0;
}

pid_t running_program()
{
    return g_running_program;
}

bool run_program(const std::vector<std::string>& args, uint32_t* exit_code)
{
    if (args.empty() || args[0].empty())
        return false;

    const std::string& path = args[0];
    std::vector<std::string> argv_text(args);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        argv_text[0] = path.substr(slash + 1);
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it. That tells "could not be executed" apart from a program
    // that itself exits with 127.
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0)
        report[0] = report[1] = -1;

    // The parent's line comes before the fork, so that it cannot interleave
    // with the lines of the child and of the program: the output of a run is
    // always in the same order. The flush also keeps buffered output from
    // being written twice, once by each process.
    printf("parent process, pid = %u\n", static_cast<unsigned>(getpid()));
    fflush(stdout);
    // The signals that end a run stay blocked until the child's pid is
    // known, so a handler that stops the child never misses it.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : kCleanupSignals)
        sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &before);
    const pid_t pid = fork();
    if (pid > 0)
        g_running_program = pid;
    if (pid != 0)
        sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        close_fd(report[0]);
        close_fd(report[1]);
        printf("can't fork, error occured\n");
        fflush(stdout);
        return false;
    }
    if (pid == 0) {
        close_fd(report[0]);
        printf("child process, pid = %u\n", static_cast<unsigned>(getpid()));
        for (char* a : argv) {
            if (a)
                printf("%s\n", a);
        }
        // exec discards stdio buffers, and _exit does not flush them.
        fflush(stdout);
        // The program gets the usual SIGPIPE, whatever this one chose.
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        execv(path.c_str(), argv.data());
        const int err = errno;
        if (report[1] >= 0) {
            ssize_t ignored = write(report[1], &err, sizeof err);
            (void)ignored;
        }
        _exit(127);
    }

    close_fd(report[1]);

    bool exec_failed = false;
    bool exec_known = false;
    if (report[0] >= 0) {
        int err = 0;
        ssize_t n;
        do {
            n = read(report[0], &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        exec_known = n >= 0;
        exec_failed = n > 0;
        close_fd(report[0]);
    }

    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    g_running_program = 0;
    if (w != pid) {
        printf("waitpid() failed\n");
        fflush(stdout);
        return false;
    }
    if (!WIFEXITED(status)) {
        printf("program didn't terminate normally\n");
        fflush(stdout);
        return false;
    }
    const int code = WEXITSTATUS(status);
    if (exec_failed || (!exec_known && code == 127)) {
        printf("execv failed\n");
        fflush(stdout);
        return false;
    }
    if (exit_code)
        *exit_code = static_cast<uint32_t>(code);
    if (code != 0) {
        printf("program terminated normally\n");
        fflush(stdout);
        return false;
    }
    return true;
}
