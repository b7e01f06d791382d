#include "signing/sign_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <map>

#include "common/formats/ZTBoot.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/record.h"
#include "signing/settings.h"
#include "signing/strutil.h"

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
        say("failed to get sign state\n");
        return false;
    }
    mode = sign_mode_of(state);
    return true;
}

bool can_open(const std::string& path, bool for_write)
{
    return CFd(open(path.c_str(), (for_write ? O_RDWR : O_RDONLY) | O_CLOEXEC)).get() >= 0;
}

namespace {

// The inputs this run read for rewriting, by the path they were given as:
// each was resolved once, when it was read, and is replaced only there.
std::map<std::string, CHeldFile>& held_inputs()
{
    static std::map<std::string, CHeldFile> held;
    return held;
}

CHeldFile* held_input(const std::string& path)
{
    auto found = held_inputs().find(path);
    return found == held_inputs().end() ? nullptr : &found->second;
}

void say_not_the_file_read(const std::string& given)
{
    const int e = errno;
    say("%s is no longer the file this run read: left as it is\n", given.c_str());
    errno = e;
}

}  // namespace

bool hold_input_file(const std::string& path, bool for_write)
{
    CHeldFile held;
    if (!held.open(path, for_write))
        return false;
    held_inputs()[path] = std::move(held);
    return true;
}

std::string held_input_path(const std::string& path)
{
    const CHeldFile* held = held_input(path);
    return held ? "/proc/self/fd/" + std::to_string(held->fd()) : path;
}

bool read_input_file(const std::string& path, std::vector<uint8_t>& data, bool for_write)
{
    if (!hold_input_file(path, for_write))
        return false;
    const CHeldFile& held = *held_input(path);
    struct stat st;
    if (fstat(held.fd(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    try {
        data.assign(static_cast<size_t>(st.st_size), 0);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return false;
    }
    if (!pread_full(held.fd(), data.data(), data.size(), 0))
        return false;
    record_read(path, data.data(), data.size());
    return true;
}

bool commit_output(COutputFile& output, const std::string& path, const uint8_t* data, size_t size)
{
    record_written(path, data, size);
    if (!record_before_put_in_place(path)) {
        output.abort();
        errno = EIO;
        return false;
    }
    if (output.commit())
        return true;
    const int e = errno;
    record_put_in_place_failed();
    errno = e;
    return false;
}

void record_held_input(const std::string& path)
{
    const CHeldFile* held = held_input(path);
    std::string hex;
    uint64_t size = 0;
    if (record_enabled() && held && digest_fd_hex(held->fd(), DigestKind::SHA256, hex, size))
        record_read_digest(path, hex, size);
}

bool open_replacement(CReplaceFile& file, const std::string& given)
{
    ReplaceOptions options;
    options.links = LinkPolicy::kUpdateTarget;
    options.mode = 0644;
    options.apply_umask = false;
    if (const CHeldFile* held = held_input(given)) {
        if (file.open_over(*held, options))
            return true;
        if (errno == ESTALE)
            say_not_the_file_read(given);
        return false;
    }
    return file.open(given, options);
}

bool commit_replacement(CReplaceFile& file, const std::string& given)
{
    // The record of the run is written before its output is in place.
    if (!record_before_put_in_place(given)) {
        errno = EIO;
        return false;
    }
    if (file.commit()) {
        if (CHeldFile* held = held_input(given))
            held->replaced_by(file.file_dev(), file.file_ino());
        return true;
    }
    const int e = errno;
    record_put_in_place_failed();
    if (e == ESTALE)
        say_not_the_file_read(given);
    errno = e;
    return false;
}

namespace {

// Writes a temporary file beside the file path names (through links, as
// resolved when it was read), with that file's mode, by body, and renames it
// over that file.
bool replace_with(const std::string& given, const std::function<bool(int fd)>& body)
{
    CReplaceFile file;
    if (!open_replacement(file, given))
        return false;
    if (body(file.fd()) && commit_replacement(file, given))
        return true;
    const int e = errno;
    file.abort();
    errno = e;
    return false;
}

}  // namespace

bool replace_file(const std::string& path, const uint8_t* data, size_t size)
{
    record_written(path, data, size);
    return replace_with(path, [&](int fd) { return write_full(fd, data, size); });
}

bool write_new_file(const std::string& path, const uint8_t* data, size_t size)
{
    record_written(path, data, size);
    if (!record_before_put_in_place(path)) {
        errno = EIO;
        return false;
    }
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
        say("%s%s is a symbolic link: refused\n", dir.c_str(), name.c_str());
    } else if (fd.get() >= 0 && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1)) {
        say("%s%s is not a plain file of its own: refused\n", dir.c_str(), name.c_str());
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
        say("failed to create %s,err=%d\n", name.c_str(), err);
        return false;
    }
    record_written(dir + name, data, size);
    return true;
}

bool extract_exchange_file(const std::string& dir, const std::string& name, const uint8_t* data,
                           size_t size)
{
    say("extract data into %s...\n", name.c_str());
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
        say("%s is not exist\n", path.c_str());
        return INJECT_MISSING;
    }
    if (!read_whole_file(path, sig)) {
        say("failed to open %s,err=%d\n", name.c_str(), errno);
        return INJECT_OPEN;
    }
    record_read(path, sig.data(), sig.size());
    if (std::find(sizes.begin(), sizes.end(), sig.size()) == sizes.end()) {
        say("%s is an invalid signature\n", name.c_str());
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
// that the signal handler can read it: the folder holding it and the run
// folder itself as descriptors, and its entry name, so that it is removed by
// descriptor and name, never by a path looked up again.
char g_run_dir[4096];  // the path, for messages and run_work_dir()
char g_run_name[NAME_MAX + 1];
pid_t g_run_owner = 0;
int g_run_parent = -1;  // the folder that holds the run folder
int g_run_fd = -1;      // the run folder, holding the run's lock on it

// This run's folder goes, when this process made it (a forked child that
// has not yet started its program leaves it to the run that made it).
void remove_own_run_dir()
{
    if (g_run_fd >= 0 && getpid() == g_run_owner)
        remove_folder_at(g_run_parent, g_run_name, g_run_fd);
}

void remove_run_dir()
{
    remove_own_run_dir();
    g_run_dir[0] = '\0';
    g_run_name[0] = '\0';
    for (int* fd : {&g_run_fd, &g_run_parent}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// The end-signal hook: a packer still writing in the folder would keep it
// from going, so it is stopped first.
void remove_run_dir_on_signal()
{
    if (g_run_fd < 0 || getpid() != g_run_owner)
        return;
    pid_t child = running_program();
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    remove_own_run_dir();
    g_run_fd = -1;
}

const char kRunDirPrefix[] = "vellum-work.";
// The mark a run leaves in its folder when it makes it. Another folder with
// a look-alike name (a user's vellum-work.backup, a folder of someone else
// renamed to vellum-work.x) has no such mark, or one that names another
// folder, and is never removed.
const char kRunMark[] = ".vellum-run";
const char kRunMarkTitle[] = "vellum work folder";

// The mark's text for the folder name, open as fd (st its status): who made
// it, which folder it was made as, and a random token.
std::string run_mark_text(const std::string& name, const struct stat& st, const std::string& token)
{
    return std::string(kRunMarkTitle) + "\nowner=" + std::to_string(st.st_uid) +
           "\nfolder=" + name + "\nid=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\ntoken=" + token + "\n";
}

bool write_run_mark(int fd, const std::string& name)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const std::string text = run_mark_text(name, st, random_name_text(32));
    CFd mark(openat(fd, kRunMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.get() < 0)
        return false;
    if (!write_full(mark.get(), text.data(), text.size())) {
        const int e = errno;
        unlinkat(fd, kRunMark, 0);
        errno = e;
        return false;
    }
    return mark.close_checked();
}

// Whether the folder open as fd (st its status), found under name, carries
// the mark of a run of this user made as exactly this folder under this name.
bool has_run_mark(int fd, const std::string& name, const struct stat& st)
{
    CFd mark(openat(fd, kRunMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat ms;
    if (mark.get() < 0 || fstat(mark.get(), &ms) != 0 || !S_ISREG(ms.st_mode) || ms.st_uid != geteuid() ||
        ms.st_nlink != 1 || ms.st_size > 512)
        return false;
    std::string text(static_cast<size_t>(ms.st_size), '\0');
    if (!pread_full(mark.get(), text.data(), text.size(), 0))
        return false;
    const size_t at = text.find("\ntoken=");
    if (at == std::string::npos)
        return false;
    const std::string token = text.substr(at + 7, text.size() - at - 8);
    if (token.size() != 32 || text.back() != '\n' ||
        !std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        return false;
    return st.st_uid == geteuid() && text == run_mark_text(name, st, token);
}

// Work folders of runs that were killed outright (SIGKILL, a crash) and so
// could not remove their own. A folder in dir goes only when it is proved to
// be one: opened without following a link and still the entry that was
// listed, older than the moment between making a folder and locking it,
// its lock free (taken here, so no run starts using it meanwhile), and
// carrying the mark of a run of this user made as this folder under this
// name. A folder that looks abandoned but has no such mark is left alone
// and named once on standard error; a lock that cannot be taken is no
// licence to remove.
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
        struct stat st, opened;
        // Folders of other users are theirs to clean up.
        if (fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < 60)
            continue;
        CFd fd(openat(dfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino)
            continue;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (!has_run_mark(fd.get(), name, opened)) {
            say_err(
                         "vellum: %s looks like an abandoned work folder but carries no mark of a "
                         "vellum run made as it: left alone\n",
                         path_join(dir, name).c_str());
            continue;
        }
        remove_folder_at(dfd.get(), name.c_str(), fd.get());
    }
}

// A fresh folder "vellum-work.XXXXXX" (mode 0700) in dir, locked for as long
// as the run lasts, marked as this run's and noted as the run's folder;
// false with errno (ENOLCK when the folder cannot be locked: a run without
// its lock could lose its folder to another run's cleanup).
bool make_noted_run_dir_in(const std::string& dir)
{
    CFd parent(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0)
        return false;
    std::string name;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        name = kRunDirPrefix + random_name_text(6);
        made = mkdirat(parent.get(), name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            return false;
    }
    const std::string path = path_join(dir, name);
    if (!made || path.size() >= sizeof g_run_dir) {
        if (made)
            unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        errno = made ? ENAMETOOLONG : EEXIST;
        return false;
    }
    CFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = errno;
    bool ok = fd.get() >= 0;
    if (ok && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        ok = false;
        err = ENOLCK;
    }
    if (ok && !write_run_mark(fd.get(), name)) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (fd.get() >= 0)
            remove_folder_at(parent.get(), name.c_str(), fd.get());
        else
            unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        errno = err;
        return false;
    }
    std::memcpy(g_run_dir, path.c_str(), path.size() + 1);
    std::memcpy(g_run_name, name.c_str(), name.size() + 1);
    g_run_parent = parent.release();
    g_run_fd = fd.release();
    return true;
}

// make_noted_run_dir_in, after removing the folders of killed runs.
bool make_run_dir_in(const std::string& dir)
{
    remove_abandoned_run_dirs(dir);
    // An end signal between making the folder and noting it for the cleanup
    // would leave it behind: it waits until the folder is noted.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &before);
    const bool made = make_noted_run_dir_in(dir);
    const int e = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = e;
    return made;
}

// The run's work folder, made on first use: in the sign data directory, or
// in TMPDIR (else /tmp) when that directory may not be written or its
// folders cannot be locked.
bool run_dir(const std::string& dir, std::string& out)
{
    if (!g_run_dir[0]) {
        add_end_signal_hook(remove_run_dir_on_signal);
        g_run_owner = getpid();
        if (!make_run_dir_in(dir)) {
            if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ENOLCK)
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
        say("failed to prepare %s,err=%d\n", path_join(dir, name).c_str(), errno);
        return false;
    }
    work = path_join(base, name);
    // Nobody else can write in the run's folder; a second use in the same run
    // (the loader of an update image) empties it.
    bool ok = mkdirat(g_run_fd, name.c_str(), 0700) == 0;
    if (!ok && errno == EEXIST) {
        int fd = openat(g_run_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = fd >= 0 && remove_folder_contents(fd);
    }
    if (!ok)
        say("failed to prepare %s,err=%d\n", work.c_str(), errno);
    return ok;
}

void keep_release_time(const STRUCT_RELEASE_TIME& t)
{
    time_t when = 0;
    if (std::getenv("SOURCE_DATE_EPOCH") || !release_time_epoch(t, when))
        return;
    setenv("SOURCE_DATE_EPOCH", std::to_string(static_cast<long long>(when)).c_str(), 1);
}

bool replace_file_from(const std::string& path, const std::string& src)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    std::optional<CDigest> sha;
    if (record_enabled())
        sha.emplace(DigestKind::SHA256);
    uint64_t copied = 0;
    bool ok = replace_with(path, [&](int fd) {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::string hex;
                if (n == 0 && sha && sha->final_hex(hex))
                    record_written(path, hex, copied);
                return n == 0;
            }
            if (!write_full(fd, buf.data(), static_cast<size_t>(n)))
                return false;
            if (sha)
                sha->update(buf.data(), static_cast<size_t>(n));
            copied += static_cast<uint64_t>(n);
        }
    });
    int e = errno;
    close(in);
    errno = e;
    return ok;
}
