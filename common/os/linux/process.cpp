// Running the packers (run_program) and the standard descriptors every main
// makes sure of.
#include "common/os/linux/platform.h"
#include "common/os/linux/platform_internal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

using platform_detail::kEndSignals;

namespace {

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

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

namespace {
volatile pid_t g_running_program = 0;

// The argument vector of execv: the program's own name (the path's last
// component) and the arguments; argv points into text.
void make_argv(const std::vector<std::string>& args, std::vector<std::string>& text, std::vector<char*>& argv)
{
    const std::string& path = args[0];
    text = args;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        text[0] = path.substr(slash + 1);
    argv.reserve(text.size() + 1);
    for (std::string& a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
}

// The child's side of the fork: its lines, the default SIGPIPE and the mask
// of before the fork, then the exec; a failed exec sends its errno through
// report_write and ends with 127.
[[noreturn]] void run_child(const std::string& path, std::vector<char*>& argv, int report_write,
                            const sigset_t& before)
{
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
    if (report_write >= 0) {
        ssize_t ignored = write(report_write, &err, sizeof err);
        (void)ignored;
    }
    _exit(127);
}

// The parent's side: whether the exec failed (from the report pipe, which it
// closes), then the child's end; true when the program exited with 0.
bool wait_program(pid_t pid, int& report_read, uint32_t* exit_code)
{
    bool exec_failed = false;
    bool exec_known = false;
    if (report_read >= 0) {
        int err = 0;
        ssize_t n;
        do {
            n = read(report_read, &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        exec_known = n >= 0;
        exec_failed = n > 0;
        close_fd(report_read);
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
}  // namespace

pid_t running_program()
{
    return g_running_program;
}

bool run_program(const std::vector<std::string>& args, uint32_t* exit_code)
{
    if (args.empty() || args[0].empty())
        return false;

    const std::string& path = args[0];
    std::vector<std::string> argv_text;
    std::vector<char*> argv;
    make_argv(args, argv_text, argv);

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
    for (int sig : kEndSignals)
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
        run_child(path, argv, report[1], before);
    }

    close_fd(report[1]);
    return wait_program(pid, report[0], exit_code);
}
