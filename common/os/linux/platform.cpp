#include "common/os/linux/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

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

}  // namespace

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
    const pid_t pid = fork();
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
