#pragma once
#include <signal.h>
// File-system and process helpers shared by the programs. Paths are byte
// strings; every call stands alone and keeps no state.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/types.h>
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
    CFd(CFd&& other) noexcept : m_iFd(other.release()) {}
    CFd& operator=(CFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const { return m_iFd; }
    void reset(int fd = -1);
    // Gives up ownership without closing.
    int release()
    {
        int fd = m_iFd;
        m_iFd = -1;
        return fd;
    }
    // Closes now; false (errno set) when the close reports an error, such as
    // a late write-back failure.
    bool close_checked();

private:
    int m_iFd;
};

// First thing in every main: opens /dev/null onto any of descriptors 0, 1
// and 2 that is closed, so that no file the program opens later becomes its
// standard input or output, and ignores SIGPIPE, so that a reader that went
// away costs messages, never an output file or the exit status. Exits with
// status 1 when /dev/null cannot be opened.
void guard_standard_fds();

// How a replace treats a symbolic link standing at the target name.
enum class LinkPolicy {
    kUpdateTarget,  // the file the link names is replaced, the link stays
    kReplaceLink,   // the link itself is replaced, what it names is untouched
};

// When the new content is flushed to the disk before the rename (and the
// folder after it), so that a crash leaves either the old or the new file.
enum class SyncPolicy {
    kNever,
    kIfReplacing,  // only when a file stood at the target name
    kAlways,
};

struct ReplaceOptions {
    LinkPolicy links = LinkPolicy::kReplaceLink;
    SyncPolicy sync = SyncPolicy::kIfReplacing;
    // An existing regular file keeps its mode (and its owner where allowed).
    bool keep_mode = true;
    // Mode of a new file; less the umask when apply_umask.
    mode_t mode = 0666;
    bool apply_umask = true;
    // A target name nothing stands at is created in place (O_EXCL, never
    // through a link) instead of under a temporary name: no rename, and the
    // file is visible at its name while it is written. abort(), the
    // destructor and the end signals remove it like a temporary file. For
    // outputs nobody reads before the run ends (unpacked items); a name that
    // is taken goes the temporary way.
    bool create_free_name = false;
};

// A file opened once by its path, with the folder it is in. The path is
// resolved here, through links (a link's file is the one opened), and never
// again: a replacement made later (CReplaceFile::open_over) goes into this
// folder, and only over this file.
class CHeldFile {
public:
    // Opens path for reading, or reading and writing; false with errno set.
    bool open(const std::string& path, bool for_write);
    bool is_open() const { return m_fd.get() >= 0; }
    int fd() const { return m_fd.get(); }
    int dir() const { return m_dir.get(); }
    // The entry name in dir() and the path the links led to.
    const std::string& name() const { return m_sName; }
    const std::string& shown() const { return m_sShown; }
    dev_t dev() const { return m_dev; }
    ino_t ino() const { return m_ino; }
    // True when the name in the folder (no link followed) is still the file
    // held.
    bool still_named() const;
    // After a replacement of it: the file now at the name is the one held.
    void replaced_by(dev_t dev, ino_t ino)
    {
        m_dev = dev;
        m_ino = ino;
    }

private:
    CFd m_dir;
    CFd m_fd;
    std::string m_sName;
    std::string m_sShown;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// A file written under a temporary name beside its target and renamed over
// the target by commit(); until then the target is untouched. The temporary
// file is made with O_EXCL|O_NOFOLLOW, its name stays within NAME_MAX (a long
// target name is shortened in it, the random part kept), and it is removed by
// abort(), by the destructor and on SIGINT, SIGTERM and SIGHUP.
class CReplaceFile {
public:
    CReplaceFile() = default;
    ~CReplaceFile() { abort(); }
    CReplaceFile(CReplaceFile&& other) noexcept;
    CReplaceFile& operator=(CReplaceFile&& other) noexcept;
    CReplaceFile(const CReplaceFile&) = delete;
    CReplaceFile& operator=(const CReplaceFile&) = delete;

    // false with errno set when no temporary file could be made (nothing
    // changed). A target that is a directory gives EISDIR; a device, pipe or
    // socket, or a link to one, gives EINVAL.
    bool open(const std::string& path, const ReplaceOptions& options = {});
    // As open, for the entry name inside the already opened folder dirfd;
    // shown is the path temp_path() and target() report (dirfd's path + name).
    bool open_at(int dirfd, const std::string& name, const std::string& shown,
                 const ReplaceOptions& options = {});
    // As open_at, over the held file: refused (ESTALE) when the held file's
    // name no longer names it, now or at commit(), so that nothing but the
    // file that was read is ever replaced.
    bool open_over(const CHeldFile& held, const ReplaceOptions& options = {});
    // Device and inode of the new file (valid after open).
    dev_t file_dev() const { return m_newDev; }
    ino_t file_ino() const { return m_newIno; }
    // True from open to commit or abort.
    bool is_open() const { return !m_sTmpName.empty(); }
    // The temporary file's descriptor; -1 after finish().
    int fd() const { return m_fd.get(); }
    // The path that commit() replaces (under kUpdateTarget, the link's file).
    const std::string& target() const { return m_sTarget; }
    const std::string& temp_path() const { return m_sTemp; }
    // Tells the file that its content is written up to offset end (later
    // calls give larger offsets; a smaller one is ignored). A file that is
    // synced before the rename starts writing back every few MiB and waits
    // for the step before, so the dirty pages stay few and the sync at the
    // end has little left to wait for.
    void written_to(uint64_t end);
    // Syncs as the options say and closes the temporary file, which waits
    // for commit() (the content is complete). false with errno set (a late
    // write error); the temporary file is then gone.
    bool finish();
    // finish() when not done yet, then renames over the target. false with
    // errno set; the temporary file is gone either way.
    bool commit();
    // Removes the temporary file; the target stays as it was.
    void abort();

private:
    // open_at's in-place creation of a free name (create_free_name); false
    // with errno set, EEXIST when the name is taken. dir is kept on success.
    bool open_free_name(CFd& dir, const std::string& name, const std::string& shown,
                        const ReplaceOptions& options);
    // Keeps the new file fd (entry tmp of dir, to become name) and notes it
    // for the end-signal cleanup; shown and temp are the paths reported.
    void take_new_file(CFd& dir, CFd& fd, const std::string& name, const std::string& tmp,
                       const std::string& shown, const std::string& temp);

    CFd m_dir;
    CFd m_fd;
    std::string m_sName;     // target entry inside m_dir
    std::string m_sTmpName;  // temporary entry inside m_dir
    std::string m_sTarget;
    std::string m_sTemp;
    bool m_bSync = false;
    bool m_bInPlace = false;  // m_sTmpName is the target entry itself
    bool m_bCheckNamed = false;  // commit only over m_heldDev/m_heldIno
    dev_t m_heldDev = 0;
    ino_t m_heldIno = 0;
    dev_t m_newDev = 0;
    ino_t m_newIno = 0;
    uint64_t m_ullStarted = 0;  // writing back is started up to here
    uint64_t m_ullWaited = 0;   // written back up to here
    int m_iSlot = -1;
};

// length letters and digits from the kernel's random source, for names of
// temporary files and folders.
std::string random_name_text(size_t length);

// An output file a program writes whole. A regular file, a free name or a
// link standing at the name is written under a temporary name and renamed
// over the name by commit(): a link planted there is replaced, never written
// through, and an existing file keeps its mode. A device, pipe or socket, or
// a link to one (/dev/stdout, /dev/full), is what the user asked to write to
// and is written as it is.
class COutputFile {
public:
    // false with errno set (EISDIR for a folder); mode is that of a new file,
    // less the umask.
    bool open(const std::string& path, mode_t mode = 0666);
    // A stdio stream of its own over the output (closing it leaves the
    // output open for commit()); null with errno set.
    FILE* stream();
    int fd() const { return m_direct.get() >= 0 ? m_direct.get() : m_file.fd(); }
    // Ends the output: the replacement renamed into place, or the device's
    // descriptor closed; false with errno set (a replacement is then gone).
    bool commit();
    // Drops a replacement not committed yet; the name stays as it was.
    void abort();

private:
    CReplaceFile m_file;
    CFd m_direct;
};

// Temporary entry name for a target entry name: "." + name + "." + suffix,
// with name cut so that the whole stays within NAME_MAX.
std::string temp_entry_name(const std::string& name, const std::string& suffix);

// Whole-buffer I/O on a file descriptor: interrupted and short transfers are
// retried until all len bytes are done. false on failure with errno set; a
// read that meets the end of the file first gives EIO, a write that makes no
// progress gives ENOSPC. What was transferred before a failure stays done.
bool pread_full(int fd, void* buf, size_t len, uint64_t off);
// As pread_full, into the cnt areas of iov in turn (any count: the calls
// take at most IOV_MAX areas each). iov is left as it was given.
bool preadv_full(int fd, const struct iovec* iov, size_t cnt, uint64_t off);
bool pwrite_full(int fd, const void* buf, size_t len, uint64_t off);
// As pwrite_full, at the descriptor's file position (pipes and sockets too).
bool write_full(int fd, const void* buf, size_t len);
// Has the file system allocate the blocks of bytes offset .. offset + length
// of a regular file about to be written that far, so that the writes skip
// the reservation of each block. The file's size stays as it is; where the
// space or the call is refused (a full disk, another kind of file or file
// system) nothing changes and the writes allocate as usual.
void reserve_file_space(int fd, uint64_t offset, uint64_t length);

// Whole-file reads. The file at path is read into data, which is replaced;
// false with errno set, and *opened (when given) says whether the open
// succeeded, so that a caller can tell "cannot open" from a later failure.
// read_whole_file takes a regular file only (EINVAL for a directory, device
// or pipe) of at most limit bytes (EFBIG when larger) and reads its size in
// full (EIO when it ends first). read_file_upto reads any file to its end,
// but never more than limit bytes: a longer file comes back cut at limit.
// Both give ENOMEM when there is no room for the content.
bool read_whole_file(const std::string& path, std::vector<uint8_t>& data,
                     uint64_t limit = SIZE_MAX, bool* opened = nullptr);
bool read_whole_file(const std::string& path, std::string& data,
                     uint64_t limit = SIZE_MAX, bool* opened = nullptr);
bool read_file_upto(const std::string& path, std::vector<uint8_t>& data, size_t limit,
                    bool* opened = nullptr);
bool read_file_upto(const std::string& path, std::string& data, size_t limit,
                    bool* opened = nullptr);

// Whole-file write in place: path is created (mode less the umask) or
// truncated and holds exactly data afterwards. The close is checked, so a
// write-back error reported late (full disk, quota) is a failure. false with
// errno set to the error of the step that failed first; *opened as above.
bool write_whole_file(const std::string& path, const void* data, size_t len,
                      mode_t mode = 0666, bool* opened = nullptr);

// Writes len bytes to the stream and closes it, whatever happens (f is empty
// afterwards). false with errno set to the error of the step that failed
// first: a buffered write often fails only at the flush or the close.
bool write_and_close(FilePtr& f, const void* data, size_t len);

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

// Ends a signal handler that did its own cleanup: the handler that was in
// place before it (prev, as sigaction returned it) gets the signal, or,
// when there was none, the default action is restored and the signal raised
// again so the process ends as the signal says. Safe in a signal handler.
void pass_signal_on(const struct sigaction& prev, int sig, siginfo_t* info, void* context);

// The end signals (SIGINT, SIGTERM, SIGHUP) have one handler in a program:
// it runs the hooks added here (in the order added), removes the temporary
// files of CReplaceFile by folder descriptor and entry name (never by a path,
// which a folder swapped for a link would send elsewhere), and passes the
// signal on (pass_signal_on). A hook runs in the signal handler, so it uses
// system calls only. false when the few places for hooks are taken.
bool add_end_signal_hook(void (*hook)());

// Removal of a folder tree by descriptor (folder_remove.cpp). Links are
// removed as links and only real folders are entered, so nothing outside is
// touched; system calls only, so both also run in a signal handler.
// remove_folder_contents empties the folder open as fd and closes fd.
// remove_folder_at empties the folder open as fd, which is the entry name of
// the folder parent, and removes that entry: the rmdir of name removes
// nothing but an empty folder, whatever stands there by then.
bool remove_folder_contents(int fd);
bool remove_folder_at(int parent, const char* name, int fd);

// Process id of the program run_program is waiting for, 0 when none; safe to
// read in a signal handler.
pid_t running_program();
