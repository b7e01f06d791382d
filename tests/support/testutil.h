#pragma once
// Helpers shared by the test suites: a scoped temporary directory, whole-file
// read and write, and running a built program with its output captured.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

namespace fs = std::filesystem;

// Directory of the built programs.
inline std::string bin_dir() { return FWTOOLS_BIN_DIR; }
inline std::string bin(const std::string& name) { return bin_dir() + "/" + name; }

class ScopedTempDir {
public:
    ScopedTempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "fwtest.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = buf.data();
    }
    ~ScopedTempDir()
    {
        std::error_code ec;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& data)
{
    write_file(path, data.data(), data.size());
}
inline void write_file(const std::string& path, const std::string& text)
{
    write_file(path, text.data(), text.size());
}

// Replaces the (forked) process with argv[0] (a path) and the arguments;
// exits with 127 when that fails.
[[noreturn]] inline void exec_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

struct RunResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string out;     // standard output and standard error, interleaved
};

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs argv[0] (a path) with the given arguments in directory cwd (empty: the
// current one), with standard input from /dev/null; no shell is involved.
// closed_fd (0, 1 or 2) is closed in the program, as a job runner may start it.
inline RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
                     const std::vector<std::string>& extra_env = {}, int closed_fd = -1)
{
    RunResult r;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const auto& e : extra_env)
            putenv(const_cast<char*>(e.c_str()));
        if (closed_fd >= 0)
            close(closed_fd);
        exec_argv(argv);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Starts every argument vector at once (as run does: cwd, extra_env, standard
// input from /dev/null) and waits for all of them; each result holds its own
// program's output.
inline std::vector<RunResult> run_all(const std::vector<std::vector<std::string>>& argvs,
                                      const std::string& cwd = "",
                                      const std::vector<std::string>& extra_env = {})
{
    ScopedTempDir logs;
    std::vector<pid_t> pids;
    for (size_t i = 0; i < argvs.size(); ++i) {
        const std::string log = logs / std::to_string(i);
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0)
                _exit(126);
            dup2(out, 1);
            dup2(out, 2);
            dup2(in, 0);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            for (const auto& e : extra_env)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argvs[i])
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    std::vector<RunResult> results(argvs.size());
    for (size_t i = 0; i < pids.size(); ++i) {
        int st = 0;
        if (pids[i] > 0 && waitpid(pids[i], &st, 0) == pids[i])
            results[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        results[i].out = read_text(logs / std::to_string(i));
    }
    return results;
}

// Runs a shell pipeline for cross-checks with outside tools (openssl, sgdisk, ...).
inline RunResult sh(const std::string& command, const std::string& cwd = "")
{
    return run({"/bin/sh", "-c", command}, cwd);
}

inline bool have_tool(const std::string& name)
{
    return sh("command -v " + name + " >/dev/null 2>&1").status == 0;
}

}  // namespace testutil
