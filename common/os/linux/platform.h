#pragma once
// File-system and process helpers shared by the programs. Paths are byte
// strings; every call stands alone and keeps no state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// A stdio stream closed when it goes out of scope. The close result is not
// seen: a writer that must know it calls fclose on release() itself.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// An open file descriptor, closed when replaced or at the end of its scope.
class CFd {
public:
    explicit CFd(int fd = -1) : m_iFd(fd) {}
    ~CFd() { reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return m_iFd; }
    void reset(int fd = -1);
    // Closes now; false (errno set) when the close reports an error, such as
    // a late write-back failure.
    bool close_checked();

private:
    int m_iFd;
};

// Whole-buffer I/O on a file descriptor: interrupted and short transfers are
// retried until all len bytes are done. false on failure with errno set; a
// read that meets the end of the file first gives EIO, a write that makes no
// progress gives ENOSPC. What was transferred before a failure stays done.
bool pread_full(int fd, void* buf, size_t len, uint64_t off);
bool pwrite_full(int fd, const void* buf, size_t len, uint64_t off);
// As pwrite_full, at the descriptor's file position (pipes and sockets too).
bool write_full(int fd, const void* buf, size_t len);

// A file name taken from inside a container or a setting: one path
// component, not empty, not "." or "..", without "/", "\" or control
// characters (DEL included).
bool is_safe_name(const std::string& name);

// True when both paths exist and name one file (through links): writing the
// one would change the other.
bool same_file(const std::string& a, const std::string& b);

// Directory part of a path: everything before its last "/"; "." when there
// is no "/", "/" when the only one is the first character.
std::string dir_of(const std::string& path);

// true when the path exists (a directory counts too).
bool exist_file(const std::string& path);

// false only when the path does not exist (ENOENT); any other failure to
// open it as a directory (a regular file, no permission) gives true.
bool exist_dir(const std::string& path);

// Creates one directory, mode 0755 before the umask; parents are not made.
// 0 on success, -1 on failure with errno set.
int create_dir(const std::string& path);

// Directory of the running executable, without a trailing "/"; the current
// working directory when the executable's path cannot be read.
std::string get_program_dir();

// Removes everything inside the directory, recursively; symbolic links are
// removed as links, their targets stay. With remove_self the directory itself
// goes too. false on the first failure (what was removed stays removed).
bool remove_dir(const std::string& path, bool remove_self);

// Lists dir + "/" + name for every entry of dir that is not a directory and
// whose full path contains filter anywhere. Unsorted, not recursive; files
// is cleared first and stays empty when dir cannot be opened.
void get_filter_files(std::vector<std::string>& files, const std::string& dir,
                      const std::string& filter);

// Runs args[0] (a path) with args[1..] and waits for it; no shell is used and
// the environment is inherited. The program sees the last component of
// args[0] as its argv[0]. Prints, in this order, "parent process, pid = N",
// then (from the child) "child process, pid = M" and the argument vector one
// element a line, then whatever the program prints, and on failure one of:
//   "can't fork, error occured"           fork failed
//   "waitpid() failed"                    the wait failed
//   "program didn't terminate normally"   the child was killed by a signal
//   "execv failed"                        the program could not be executed
//   "program terminated normally"         the program exited non-zero
// Returns true only when the program exited with status 0. *exit_code (when
// not null) receives the exit status whenever the program ran and exited,
// 0 included; it is left untouched when the program could not be started,
// was killed, or args is empty (false, nothing printed).
bool run_program(const std::vector<std::string>& args, uint32_t* exit_code);
