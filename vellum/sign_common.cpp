#include "vellum/sign_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "common/ZTBoot.h"
#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "vellum/settings.h"
#include "vellum/strutil.h"

ENUM_SIGN_MODE sign_mode_of(const std::string& state)
{
    if (state == "extract")
        return SIGN_MODE_EXTRACT;
    if (state == "inject")
        return SIGN_MODE_INJECT;
    return SIGN_MODE_LOCAL;
}

bool read_sign_mode(ENUM_SIGN_MODE& mode)
{
    std::string state;
    if (!get_sign_state(state)) {
        std::printf("failed to get sign state\n");
        return false;
    }
    mode = sign_mode_of(state);
    return true;
}

bool can_open(const std::string& path, bool for_write)
{
    return CFd(open(path.c_str(), (for_write ? O_RDWR : O_RDONLY) | O_CLOEXEC)).get() >= 0;
}

bool open_replacement(CReplaceFile& file, const std::string& given)
{
    ReplaceOptions options;
    options.links = LinkPolicy::kUpdateTarget;
    options.mode = 0644;
    options.apply_umask = false;
    return file.open(given, options);
}

namespace {

// Writes a temporary file beside the file path names (through links), with
// that file's mode, by body, and renames it over that file.
bool replace_with(const std::string& given, const std::function<bool(int fd)>& body)
{
    CReplaceFile file;
    if (!open_replacement(file, given))
        return false;
    if (body(file.fd()) && file.commit())
        return true;
    const int e = errno;
    file.abort();
    errno = e;
    return false;
}

}  // namespace

bool replace_file(const std::string& path, const uint8_t* data, size_t size)
{
    return replace_with(path, [&](int fd) { return write_full(fd, data, size); });
}

bool write_new_file(const std::string& path, const uint8_t* data, size_t size)
{
    return write_whole_file(path, data, size, 0644);
}

std::string exchange_name(const std::string& base, int index)
{
    return "si_" + base + "_0" + std::to_string(index) + ".bin";
}

bool write_exchange_file(const std::string& dir, const std::string& name, const uint8_t* data,
                         size_t size)
{
    // Created in the opened sign data directory and never through a link:
    // a link planted at the name would make the run write over its target.
    CFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CFd fd(dfd.get() < 0 ? -1
                         : openat(dfd.get(), name.c_str(),
                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    int err = errno;
    struct stat st;
    if (fd.get() < 0 && err == ELOOP) {
        std::printf("%s%s is a symbolic link: refused\n", dir.c_str(), name.c_str());
    } else if (fd.get() >= 0 && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1)) {
        std::printf("%s%s is not a plain file of its own: refused\n", dir.c_str(), name.c_str());
        fd.reset();
        err = EINVAL;
    }
    bool ok = fd.get() >= 0;
    if (ok) {
        ok = ftruncate(fd.get(), 0) == 0 && write_full(fd.get(), data, size);
        err = errno;
        if (!fd.close_checked() && ok) {
            ok = false;
            err = errno;
        }
    }
    if (!ok) {
        std::printf("failed to create %s,err=%d\n", name.c_str(), err);
        return false;
    }
    return true;
}

bool extract_exchange_file(const std::string& dir, const std::string& name, const uint8_t* data,
                           size_t size)
{
    std::printf("extract data into %s...\n", name.c_str());
    return write_exchange_file(dir, name, data, size);
}

int inject_code(ENUM_INJECT_RESULT result, int missing)
{
    switch (result) {
    case INJECT_OK: return 0;
    case INJECT_MISSING: return missing;
    case INJECT_OPEN: return missing - 1;
    case INJECT_SIZE: return missing - 2;
    }
    return missing - 2;
}

ENUM_INJECT_RESULT read_inject_file(const std::string& dir, const std::string& name,
                                    std::initializer_list<size_t> sizes, bool reverse,
                                    std::vector<uint8_t>& sig)
{
    std::string path = dir + name;
    if (!exist_file(path)) {
        std::printf("%s is not exist\n", path.c_str());
        return INJECT_MISSING;
    }
    if (!read_whole_file(path, sig)) {
        std::printf("failed to open %s,err=%d\n", name.c_str(), errno);
        return INJECT_OPEN;
    }
    if (std::find(sizes.begin(), sizes.end(), sig.size()) == sizes.end()) {
        std::printf("%s is an invalid signature\n", name.c_str());
        return INJECT_SIZE;
    }
    if (reverse && sig.size() != 64)
        std::reverse(sig.begin(), sig.end());
    return INJECT_OK;
}

void put_sign_nonce(uint8_t* field8)
{
    std::memset(field8, 0, 8);
    std::string nonce;
    if (!get_sign_nonce(nonce) || nonce.empty())
        return;
    if (nonce.compare(0, 2, "0x") == 0) {
        uint64_t v = std::strtoull(nonce.c_str() + 2, nullptr, 16);
        put_le64(field8, v);
        return;
    }
    std::memcpy(field8, nonce.data(), std::min<size_t>(nonce.size(), 8));
}

uint32_t sign_flag_value()
{
    uint32_t v = 0;
    if (!get_sign_flag(v))
        v = 0;
    return v;
}

uint32_t sign_version_value()
{
    uint32_t v = 0;
    if (!get_sign_ver(v))
        v = 0;
    return v;
}

bool current_chip_in(const char* key)
{
    std::string chip;
    get_ini_key_val("select_chip", chip);
    return is_chip_in_set(key, chip);
}

std::string path_join(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

namespace {

// The private work folder of this run: made on first use, removed at exit
// and when SIGINT, SIGTERM or SIGHUP ends the run. Kept in plain storage so
// that the signal handler can read it.
char g_run_dir[4096];
pid_t g_run_owner = 0;
int g_run_lock = -1;  // holds the run's lock on its folder

struct STRUCT_DIRENT64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Nesting that remove_inside descends into; the unpackers make far less.
constexpr int kMaxDepth = 128;

// Removes everything inside the folder open as fd (closed here). Links are
// removed as links and only real folders are entered, so nothing outside is
// touched. System calls only: this also runs in the signal handler.
bool remove_inside(int fd, int depth)
{
    alignas(8) char buf[2048];
    bool ok = depth < kMaxDepth;
    while (ok) {
        if (lseek(fd, 0, SEEK_SET) != 0)
            ok = false;
        long n = ok ? syscall(SYS_getdents64, fd, buf, sizeof buf) : -1;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bool any = false, removed = false;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const STRUCT_DIRENT64*>(buf + off);
            off += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            any = true;
            if (unlinkat(fd, name, 0) == 0) {
                removed = true;
                continue;
            }
            int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0 && remove_inside(sub, depth + 1) && unlinkat(fd, name, AT_REMOVEDIR) == 0)
                removed = true;
        }
        if (!any)
            break;
        // Entries of which none could go: stop instead of looping.
        if (!removed)
            ok = false;
    }
    close(fd);
    return ok;
}

// Removes the folder path and everything in it; the folder itself must not
// be a link.
bool remove_tree(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && remove_inside(fd, 0) && rmdir(path) == 0;
}

void remove_run_dir()
{
    if (g_run_dir[0] && getpid() == g_run_owner)
        remove_tree(g_run_dir);
    g_run_dir[0] = '\0';
    if (g_run_lock >= 0)
        close(g_run_lock);
    g_run_lock = -1;
}

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous_action[3];

extern "C" void on_end_signal(int sig, siginfo_t* info, void* context)
{
    // A forked child that has not yet started its program leaves the folder
    // to the run that made it.
    if (g_run_dir[0] && getpid() == g_run_owner) {
        // A packer still writing there would keep the folder from going.
        pid_t child = running_program();
        if (child > 0) {
            kill(child, SIGKILL);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        remove_tree(g_run_dir);
        g_run_dir[0] = '\0';
    }
    // A handler installed before this one still gets the signal.
    for (size_t i = 0; i < 3; ++i)
        if (kEndSignals[i] == sig) {
            pass_signal_on(g_previous_action[i], sig, info, context);
            return;
        }
    signal(sig, SIG_DFL);
    raise(sig);
}

void watch_end_signals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction sa {};
    sa.sa_sigaction = on_end_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndSignals)
        sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < 3; ++i) {
        // A signal the run was started to ignore (nohup) stays ignored.
        if (sigaction(kEndSignals[i], nullptr, &g_previous_action[i]) != 0 ||
            (!(g_previous_action[i].sa_flags & SA_SIGINFO) && g_previous_action[i].sa_handler == SIG_IGN))
            continue;
        sigaction(kEndSignals[i], &sa, nullptr);
    }
}

const char kRunDirPrefix[] = "vellum-work.";

// Work folders of runs that were killed outright (SIGKILL, a crash) and so
// could not remove their own: every run holds a lock on its folder, and a
// folder of this user in dir whose lock is free, and which is older than the
// moment between making a folder and locking it, is removed.
void remove_abandoned_run_dirs(const std::string& dir)
{
    CFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int listing = dfd.get() < 0 ? -1 : dup(dfd.get());
    DIR* d = listing < 0 ? nullptr : fdopendir(listing);
    if (!d) {
        if (listing >= 0)
            close(listing);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (std::strncmp(e->d_name, kRunDirPrefix, sizeof kRunDirPrefix - 1) == 0)
            names.push_back(e->d_name);
    closedir(d);
    const time_t now = time(nullptr);
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < 60)
            continue;
        CFd lock(openat(dfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (lock.get() < 0 || flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        int inside = dup(lock.get());
        if (inside >= 0 && remove_inside(inside, 0))
            unlinkat(dfd.get(), name.c_str(), AT_REMOVEDIR);
    }
}

// A fresh folder "vellum-work.XXXXXX" (mode 0700) in dir, locked for as long
// as the run lasts; false with errno.
bool make_run_dir_in(const std::string& dir)
{
    remove_abandoned_run_dirs(dir);
    std::string tmpl = path_join(dir, std::string(kRunDirPrefix) + "XXXXXX");
    if (tmpl.size() >= sizeof g_run_dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(g_run_dir, tmpl.c_str(), tmpl.size() + 1);
    if (!mkdtemp(g_run_dir)) {
        g_run_dir[0] = '\0';
        return false;
    }
    g_run_lock = open(g_run_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (g_run_lock >= 0)
        flock(g_run_lock, LOCK_EX | LOCK_NB);
    return true;
}

// The run's work folder, made on first use: in the sign data directory, or
// in TMPDIR (else /tmp) when that directory may not be written.
bool run_dir(const std::string& dir, std::string& out)
{
    if (!g_run_dir[0]) {
        watch_end_signals();
        g_run_owner = getpid();
        if (!make_run_dir_in(dir)) {
            if (errno != EACCES && errno != EPERM && errno != EROFS)
                return false;
            const char* tmp = std::getenv("TMPDIR");
            if (!make_run_dir_in(tmp && *tmp ? tmp : "/tmp"))
                return false;
        }
        static bool registered = false;
        if (!registered)
            registered = std::atexit(remove_run_dir) == 0;
    }
    out = g_run_dir;
    return true;
}

}  // namespace

std::string run_work_dir()
{
    return g_run_dir;
}

void end_run_work_dir()
{
    remove_run_dir();
}

bool prepare_work_dir(const std::string& name, std::string& dir, std::string& work)
{
    if (!get_sign_data_dir(dir))
        return false;
    std::string base;
    if (!run_dir(dir, base)) {
        std::printf("failed to prepare %s,err=%d\n", path_join(dir, name).c_str(), errno);
        return false;
    }
    work = path_join(base, name);
    // Nobody else can write in the run's folder; a second use in the same run
    // (the loader of an update image) empties it.
    bool ok = mkdir(work.c_str(), 0700) == 0;
    if (!ok && errno == EEXIST) {
        int fd = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = fd >= 0 && remove_inside(fd, 0);
    }
    if (!ok)
        std::printf("failed to prepare %s,err=%d\n", work.c_str(), errno);
    return ok;
}

void keep_release_time(const STRUCT_RELEASE_TIME& t)
{
    if (std::getenv("SOURCE_DATE_EPOCH"))
        return;
    struct tm tm {};
    tm.tm_year = t.usYear - 1900;
    tm.tm_mon = t.ucMonth - 1;
    tm.tm_mday = t.ucDay;
    tm.tm_hour = t.ucHour;
    tm.tm_min = t.ucMinute;
    tm.tm_sec = t.ucSecond;
    if (t.usYear < 1970 || t.ucMonth < 1 || t.ucMonth > 12 || t.ucDay < 1 || t.ucDay > 31 ||
        t.ucHour > 23 || t.ucMinute > 59 || t.ucSecond > 59)
        return;
    time_t when = timegm(&tm);
    if (when < 0)
        return;
    setenv("SOURCE_DATE_EPOCH", std::to_string(static_cast<long long>(when)).c_str(), 1);
}

bool replace_file_from(const std::string& path, const std::string& src)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    bool ok = replace_with(path, [&](int fd) {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0;
            if (!write_full(fd, buf.data(), static_cast<size_t>(n)))
                return false;
        }
    });
    int e = errno;
    close(in);
    errno = e;
    return ok;
}
