#include "packing/pack_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cli_help.h"
#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/say.h"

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

// ---- run folders ------------------------------------------------------------

const char kRunMark[] = ".fwtools-run";
const char kRunTemps[] = ".fwtools-temps";
const char kRunMarkTitle[] = "fwtools packer run";
const char kTokenKey[] = "\ntoken=";  // the mark's last line
constexpr size_t kRunSuffix = 6;
constexpr size_t kRunToken = 32;
// A line per item: the most items a package holds, each with a long name.
constexpr off_t kMaxTempsList = 16 << 20;

std::string program_name()
{
    return program_invocation_short_name ? program_invocation_short_name : "";
}

std::string run_mark_text(const std::string& name, const struct stat& st, const std::string& token)
{
    return std::string(kRunMarkTitle) + "\nprogram=" + program_name() + "\nowner=" + std::to_string(st.st_uid) +
           "\nfolder=" + name + "\nid=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + kTokenKey + token + "\n";
}

// Reads a small regular file of this user inside the folder fd, never
// through a link.
bool read_own_file_at(int fd, const char* name, off_t limit, std::string& text)
{
    CFd f(openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (f.get() < 0 || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || st.st_size > limit)
        return false;
    text.assign(static_cast<size_t>(st.st_size), '\0');
    return pread_full(f.get(), text.data(), text.size(), 0);
}

// Whether the folder open as fd (st its status), listed as name, carries the
// mark of a run of this program and user made as exactly this folder.
bool has_run_mark(int fd, const std::string& name, const struct stat& st)
{
    std::string text;
    if (st.st_uid != geteuid() || !read_own_file_at(fd, kRunMark, 1024, text))
        return false;
    const size_t at = text.rfind(kTokenKey);
    if (at == std::string::npos || text.back() != '\n')
        return false;
    const size_t from = at + sizeof kTokenKey - 1;
    const std::string token = text.substr(from, text.size() - from - 1);
    return token.size() == kRunToken &&
           std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c) != 0; }) &&
           text == run_mark_text(name, st, token);
}

// A name a run folder can have: "." + a name + "." + six letters or digits.
bool run_folder_name(const char* name)
{
    const size_t n = std::strlen(name);
    if (n < kRunSuffix + 3 || name[0] != '.' || name[n - kRunSuffix - 1] != '.')
        return false;
    for (size_t i = n - kRunSuffix; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Removes the file at rel below folder when it still is the file a run of
// this user made (device and inode as recorded); never through a link.
void remove_listed_temp(int folder, const std::string& rel, dev_t dev, ino_t ino)
{
    if (!is_safe_relative_path(rel))
        return;
    CFd at(fcntl(folder, F_DUPFD_CLOEXEC, 3));
    size_t pos = 0;
    for (size_t slash; (slash = rel.find('/', pos)) != std::string::npos; pos = slash + 1) {
        at.reset(openat(at.get(), rel.substr(pos, slash - pos).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (at.get() < 0)
            return;
    }
    const std::string name = rel.substr(pos);
    struct stat st;
    if (fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid() && st.st_dev == dev && st.st_ino == ino)
        unlinkat(at.get(), name.c_str(), 0);
}

// The temporary files an abandoned run folder lists, removed from folder.
void remove_listed_temps(int folder, int run)
{
    std::string text;
    if (!read_own_file_at(run, kRunTemps, kMaxTempsList, text))
        return;
    size_t pos = 0;
    for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        const std::string line = text.substr(pos, end - pos);
        unsigned long long dev = 0, ino = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %n", &dev, &ino, &used) == 2 && used > 0)
            remove_listed_temp(folder, line.substr(static_cast<size_t>(used)), static_cast<dev_t>(dev),
                               static_cast<ino_t>(ino));
    }
}

// Writes the mark into the run folder fd. The mark is written as a file
// without a name and then linked in whole, so a run killed meanwhile leaves
// its folder empty, never with a part of a mark; where the file system has
// no such files it is written in place.
void write_run_mark(int fd, const std::string& text)
{
    CFd mark(openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (mark.get() >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(mark.get());
        if (write_full(mark.get(), text.data(), text.size()) &&
            linkat(AT_FDCWD, self.c_str(), fd, kRunMark, AT_SYMLINK_FOLLOW) == 0)
            return;
        mark.reset();
    }
    mark.reset(openat(fd, kRunMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.get() >= 0 && (!write_full(mark.get(), text.data(), text.size()) || !mark.close_checked()))
        unlinkat(fd, kRunMark, 0);
}

// The run folders of this process, for the end signals: their folder, name
// and descriptor, in plain storage a signal handler can read.
constexpr int kRunSlots = 4;
struct STRUCT_RUN_SLOT {
    volatile sig_atomic_t bUsed;
    pid_t owner;
    int parent;
    int fd;
    char szName[NAME_MAX + 1];
};
STRUCT_RUN_SLOT g_runs[kRunSlots];

void remove_runs_on_signal()
{
    for (STRUCT_RUN_SLOT& r : g_runs)
        if (r.bUsed && r.owner == getpid()) {
            r.bUsed = 0;
            remove_folder_at(r.parent, r.szName, r.fd);
        }
}

int claim_run_slot(int parent, int fd, const std::string& name)
{
    static bool s_bHooked = false;
    if (!s_bHooked)
        s_bHooked = add_end_signal_hook(remove_runs_on_signal);
    if (!s_bHooked || name.size() > NAME_MAX)
        return -1;
    for (int i = 0; i < kRunSlots; ++i) {
        STRUCT_RUN_SLOT& r = g_runs[i];
        if (r.bUsed)
            continue;
        r.owner = getpid();
        r.parent = parent;
        r.fd = fd;
        std::memcpy(r.szName, name.c_str(), name.size() + 1);
        r.bUsed = 1;
        return i;
    }
    return -1;
}

// Holds the end signals back while it lives: one that came between making
// a run folder and noting it for the signal cleanup would leave it behind.
class CEndSignalsHeld {
public:
    CEndSignalsHeld()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&ending, sig);
        sigprocmask(SIG_BLOCK, &ending, &m_before);
    }
    ~CEndSignalsHeld()
    {
        const int e = errno;
        sigprocmask(SIG_SETMASK, &m_before, nullptr);
        errno = e;
    }
    CEndSignalsHeld(const CEndSignalsHeld&) = delete;
    CEndSignalsHeld& operator=(const CEndSignalsHeld&) = delete;

private:
    sigset_t m_before;
};

}  // namespace

bool CRunFolder::Make(int parent, const std::string& shown, const std::string& target, std::string& err)
{
    Remove();
    const CEndSignalsHeld held;
    m_parent.reset(fcntl(parent, F_DUPFD_CLOEXEC, 3));
    if (m_parent.get() < 0) {
        err = shown + ": " + errno_text();
        return false;
    }
    std::string name;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        name = temp_entry_name(target, random_name_text(kRunSuffix));
        made = mkdirat(m_parent.get(), name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            break;
    }
    m_fd.reset(made ? openat(m_parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (m_fd.get() < 0) {
        err = (shown.empty() || shown == "." ? "" : shown + "/") + target + ": cannot create directory: " + errno_text();
        if (made)
            unlinkat(m_parent.get(), name.c_str(), AT_REMOVEDIR);
        m_parent.reset();
        return false;
    }
    m_sName = name;
    m_sTarget = target;
    m_sShown = shown;
    m_iSlot = claim_run_slot(m_parent.get(), m_fd.get(), name);
    // The mark is written under the lock: a marked folder whose lock is free
    // belongs to a run that has ended.
    struct stat st;
    if (flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(m_fd.get(), &st) != 0)
        return true;
    write_run_mark(m_fd.get(), run_mark_text(name, st, random_name_text(kRunToken)));
    return true;
}

void CRunFolder::NoteTemp(const std::string& rel, const struct stat& st)
{
    if (m_fd.get() < 0)
        return;
    if (m_temps.get() < 0)
        m_temps.reset(openat(m_fd.get(), kRunTemps, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    const std::string line = std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                             std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + rel + "\n";
    if (m_temps.get() >= 0)
        (void)write_full(m_temps.get(), line.data(), line.size());
}

void CRunFolder::Forget()
{
    if (m_iSlot >= 0)
        g_runs[m_iSlot].bUsed = 0;
    m_iSlot = -1;
}

bool CRunFolder::Publish(mode_t mode, std::string& err)
{
    const std::string shown = (m_sShown.empty() || m_sShown == "." ? "" : m_sShown + "/") + m_sTarget;
    if (m_fd.get() < 0) {
        err = shown + ": not open";
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmodat(m_fd.get(), m_sTarget.c_str(), mode & ~mask, 0) == 0;
    if (ok) {
        ok = renameat2(m_fd.get(), m_sTarget.c_str(), m_parent.get(), m_sTarget.c_str(), RENAME_NOREPLACE) == 0;
        if (!ok && errno == EINVAL) {
            // A file system without the flag: the name is checked first.
            struct stat st;
            ok = fstatat(m_parent.get(), m_sTarget.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                 renameat(m_fd.get(), m_sTarget.c_str(), m_parent.get(), m_sTarget.c_str()) == 0;
            if (!ok && errno == ENOENT)
                errno = EEXIST;
        }
    }
    if (!ok)
        err = shown + ": cannot create directory: " + errno_text();
    Remove();
    return ok;
}

void CRunFolder::Remove()
{
    // An end signal waits until the folder is gone: once its slot is given
    // up, one that came during the removal would leave it half removed.
    const CEndSignalsHeld held;
    Forget();
    m_temps.reset();
    if (m_fd.get() >= 0)
        remove_folder_at(m_parent.get(), m_sName.c_str(), m_fd.get());
    m_fd.reset();
    m_parent.reset();
    m_sName.clear();
}

void remove_abandoned_runs(int folder)
{
    const int listed = fcntl(folder, F_DUPFD_CLOEXEC, 3);
    DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!d) {
        if (listed >= 0)
            close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) && run_folder_name(e->d_name))
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        struct stat st, opened;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        CFd fd(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
            !has_run_mark(fd.get(), name, opened))
            continue;
        remove_listed_temps(folder, fd.get());
        remove_folder_at(folder, name.c_str(), fd.get());
    }
}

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

std::string errno_text()
{
    return std::strerror(errno);
}

bool CMemSource::Read(uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(m_uiSize, off, n))
        return false;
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
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + ": not a regular file";
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<CFileSource>(new CFileSource(fd, static_cast<uint64_t>(st.st_size)));
}

bool CFileSource::Read(uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(m_uiSize, off, n))
        return false;
    return pread_full(m_iFd, buf, n, off);
}

void CAtomicFile::Discard()
{
    m_file.abort();
    m_run.Remove();
}

void CAtomicFile::Note(CRunFolder& run, const std::string& rel_dir)
{
    struct stat st;
    const std::string& temp = m_file.temp_path();
    if (run.IsOpen() && m_file.fd() >= 0 && fstat(m_file.fd(), &st) == 0)
        run.NoteTemp((rel_dir.empty() ? "" : rel_dir + "/") + temp.substr(temp.rfind('/') + 1), st);
}

bool CAtomicFile::Open(const std::string& target, std::string& err)
{
    m_sTarget = target;
    m_uiWritten = 0;
    if (target.empty() || target.back() == '/') {
        m_file.abort();
        err = target + ": not a file name";
        return false;
    }
    m_run.Remove();
    if (!m_file.open(target, output_options())) {
        err = target + ": cannot create: " + errno_text();
        return false;
    }
    // The run folder beside the output lists its temporary file; it is a
    // help for a later run's cleanup only, so the output goes on without it.
    const std::string dir = dir_of(target);
    CFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string ignored;
    if (folder.get() >= 0) {
        remove_abandoned_runs(folder.get());
        if (m_run.Make(folder.get(), dir, target.substr(target.rfind('/') + 1), ignored))
            Note(m_run, "");
    }
    return true;
}

bool CAtomicFile::OpenAt(int dirfd, const std::string& name, const std::string& target, bool in_place,
                         CRunFolder* run, const std::string& rel_dir, std::string& err)
{
    m_sTarget = target;
    m_uiWritten = 0;
    // In a folder nobody sees yet a free name is written in place, which
    // saves the rename that makes most of the cost of an item.
    ReplaceOptions options = output_options();
    options.create_free_name = in_place;
    if (!m_file.open_at(dirfd, name, target, options)) {
        err = target + ": cannot create: " + errno_text();
        return false;
    }
    if (run)
        Note(*run, rel_dir);
    return true;
}

bool CAtomicFile::Write(const void* data, size_t n, std::string& err)
{
    if (!write_full(m_file.fd(), data, n)) {
        err = m_sTarget + ": write failed: " + errno_text();
        return false;
    }
    m_uiWritten += n;
    m_file.written_to(m_uiWritten);
    progress_add(n);
    return true;
}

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
    if (!m_file.finish()) {
        err = m_sTarget + ": write failed: " + errno_text();
        return false;
    }
    if (!m_file.commit()) {
        err = m_sTarget + ": cannot replace: " + errno_text();
        m_run.Remove();
        return false;
    }
    m_run.Remove();
    return true;
}

bool copy_range(const CSource& src, const std::string& src_name, uint64_t off, uint64_t n,
                CAtomicFile& out, std::string& err, CDigestSink* digest)
{
    if (!in_bounds(src.Size(), off, n)) {
        err = src_name + ": data outside the file";
        return false;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(n < kCopyBlock ? n : kCopyBlock));
    while (n) {
        size_t chunk = n < buf.size() ? static_cast<size_t>(n) : buf.size();
        if (!src.Read(off, buf.data(), chunk)) {
            err = src_name + ": read failed";
            return false;
        }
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
    return out.Open(path, err) && out.Write(data, n, err) && out.Commit(err);
}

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
        if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            err = cur + ": not a directory";
            return false;
        }
    }
    return true;
}

bool CUnpackDir::Open(const std::string& path, std::string& err)
{
    m_folders.clear();
    m_run.Remove();
    m_bNew = false;
    m_sPath = path;
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const std::string parent = dir_of(name);
    name = name.substr(name.rfind('/') + 1);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT && is_safe_name(name)) {
        // A new folder: unpacked as a run folder beside it.
        if (!make_dirs(parent, err))
            return false;
        CFd up(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) {
            err = parent + ": cannot open directory: " + errno_text();
            return false;
        }
        remove_abandoned_runs(up.get());
        if (!m_run.Make(up.get(), parent, name, err))
            return false;
        CFd top(mkdirat(m_run.Fd(), name.c_str(), 0700) == 0
                    ? openat(m_run.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1);
        if (top.get() < 0) {
            err = path + ": cannot create directory: " + errno_text();
            m_run.Remove();
            return false;
        }
        m_bNew = true;
        m_folders.emplace(std::string(), std::move(top));
        return true;
    }
    if (!make_dirs(path, err))
        return false;
    CFd top(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        err = path + ": cannot open directory: " + errno_text();
        return false;
    }
    // An existing folder: its files are replaced one by one; the run folder
    // inside it lists the temporary names for the cleanup after a killed run.
    remove_abandoned_runs(top.get());
    std::string ignored;
    m_run.Make(top.get(), path, name.empty() || name == "." || name == ".." || name == "/" ? "unpack" : name,
               ignored);
    m_folders.emplace(std::string(), std::move(top));
    return true;
}

bool CUnpackDir::Finish(std::string& err)
{
    if (!m_bNew) {
        m_run.Remove();
        return true;
    }
    m_bNew = false;
    return m_run.Publish(0777, err);
}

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
    if (m_folders.size() >= kMaxOpenFolders) {
        CFd top = std::move(m_folders[std::string()]);
        m_folders.clear();
        m_folders.emplace(std::string(), std::move(top));
    }
    const size_t slash = rel.rfind('/');
    const std::string parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string shown = m_sPath + "/" + rel;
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
    CFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        struct stat st {};
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            err = shown + ": is a symbolic link; refusing to unpack through it";
        else
            err = shown + ": not a directory";
        return -1;
    }
    const int out = fd.get();
    m_folders.emplace(rel, std::move(fd));
    return out;
}

bool CUnpackDir::OpenFile(const std::string& rel, CAtomicFile& out, std::string& err)
{
    const size_t slash = rel.rfind('/');
    const int dirfd = Folder(slash == std::string::npos ? std::string() : rel.substr(0, slash), err);
    if (dirfd < 0)
        return false;
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string rel_dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    return out.OpenAt(dirfd, name, m_sPath + "/" + rel, m_bNew, m_bNew ? nullptr : &m_run, rel_dir, err);
}

bool CUnpackDir::WriteFile(const std::string& rel, const uint8_t* data, size_t n, std::string& err)
{
    CAtomicFile out;
    return OpenFile(rel, out, err) && out.Write(data, n, err) && out.Commit(err);
}

bool is_safe_relative_path(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t pos = 0;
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

int pack_help_or_version(int argc, char** argv, const char* prog, const char* usage)
{
    const std::string help = std::string(usage) + kPackerHelpTail;
    return answer_help_or_version(argc, argv, prog, help.c_str());
}

int pack_usage(const char* text, int status)
{
    say_text(text);
    return status;
}

int pack_fail(const char* prog, const std::string& err)
{
    progress_clear();
    say("%s: %s\n", prog, err.c_str());
    return 1;
}

}  // namespace packers
