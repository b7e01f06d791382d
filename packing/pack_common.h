#pragma once
// Pieces shared by the three packing programs (ldrjoin, parcelkit, fwstitch):
// random-access inputs, all-or-nothing output files, the chip tag and the
// checks on names that come from inside a container.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"
#include "common/os/linux/platform.h"

namespace packers {

// The end of each packer's --help text: the second usage form and the exit
// statuses.
inline constexpr char kPackerHelpTail[] =
    "\n"
    "--help shows this text, --version the version and the scrambler key.\n"
    "Exit status: 0 done, 1 any failure (one line naming the file and the reason)\n"
    "or a bad command line (this usage text).\n";

// --help (the usage text and kPackerHelpTail) or --version of the packer
// prog: the exit status when answered, else -1.
int pack_help_or_version(int argc, char** argv, const char* prog, const char* usage);

// A packer's two ways to end a run. pack_usage prints the usage text on
// standard output and returns status; pack_fail clears the progress line,
// prints "PROG: err" and returns 1.
int pack_usage(const char* text, int status);
int pack_fail(const char* prog, const std::string& err);

// Random access to an input. Read() is false, and reads nothing, when the
// range does not lie inside the input or the read comes up short.
class CSource {
public:
    virtual ~CSource() = default;
    virtual uint64_t Size() const = 0;
    virtual bool Read(uint64_t off, void* buf, size_t n) const = 0;
};

class CMemSource : public CSource {
public:
    CMemSource(const uint8_t* data, size_t size) : m_pData(data), m_uiSize(size) {}
    uint64_t Size() const override { return m_uiSize; }
    bool Read(uint64_t off, void* buf, size_t n) const override;

private:
    const uint8_t* m_pData;
    size_t m_uiSize;
};

class CFileSource : public CSource {
public:
    ~CFileSource() override;
    // Opens a regular file for reading; nullptr with err set on failure.
    static std::unique_ptr<CFileSource> Open(const std::string& path, std::string& err);
    uint64_t Size() const override { return m_uiSize; }
    bool Read(uint64_t off, void* buf, size_t n) const override;

private:
    CFileSource(int fd, uint64_t size) : m_iFd(fd), m_uiSize(size) {}
    int m_iFd;
    uint64_t m_uiSize;
};

// A private folder of one packer run: ".NAME.XXXXXX" (mode 0700, NAME the
// output it serves) in an opened folder, locked (flock) for as long as the
// run lasts and marked as made by this program as exactly this folder. It
// holds a new unpacked folder until that is complete, or only the list of
// the temporary files the run made beside its outputs. It goes when the
// run ends, fails, or is ended by SIGINT, SIGTERM or SIGHUP. A run killed
// outright (SIGKILL) leaves it; the next run of the same program that writes
// in the same folder removes it, with the temporary files it lists
// (remove_abandoned_runs).
class CRunFolder {
public:
    CRunFolder() = default;
    ~CRunFolder() { Remove(); }
    CRunFolder(const CRunFolder&) = delete;
    CRunFolder& operator=(const CRunFolder&) = delete;

    // Makes the folder in parent (shown: its path, for messages) for the
    // output named target. false with err when it cannot be made. Where the
    // folder cannot be locked it is made but not marked: it then works the
    // same but is never taken for an abandoned one.
    bool Make(int parent, const std::string& shown, const std::string& target, std::string& err);
    bool IsOpen() const { return m_fd.get() >= 0; }
    int Fd() const { return m_fd.get(); }
    // Records a temporary file the run made at rel (relative to the parent
    // folder), st its status, so that a later run can remove it if this one
    // is killed before it is renamed.
    void NoteTemp(const std::string& rel, const struct stat& st);
    // Renames the entry named as the target inside the folder (made there by
    // the caller) to the target name in the parent, where nothing may stand,
    // with mode (less the umask), and removes the folder. false with err; the
    // folder is removed then too.
    bool Publish(mode_t mode, std::string& err);
    // Removes the folder with what it holds.
    void Remove();

private:
    void Forget();

    CFd m_parent;
    CFd m_fd;
    CFd m_temps;
    std::string m_sName, m_sTarget, m_sShown;
    int m_iSlot = -1;
};

// Removes from the opened folder the run folders that runs of this program
// killed outright left there, and the temporary files they list, and
// nothing else: a folder goes only when it is no link, still the entry that
// was listed, owned by this user, its lock free (taken here, so no run can
// be using it), and its mark names this program and exactly this folder
// under this name. A listed file goes only when it is still the file the run
// made (owner, device and inode). Look-alike names are left alone.
void remove_abandoned_runs(int folder);

// An output written under a temporary name in the target's directory and
// renamed over the target by Commit() (CReplaceFile). Until then the target
// is untouched; the destructor (and SIGINT, SIGTERM, SIGHUP) removes an
// uncommitted temporary file. A link standing at the target name is
// replaced, never written through.
class CAtomicFile {
public:
    CAtomicFile() = default;
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;

    bool Open(const std::string& target, std::string& err);
    // As Open, for the entry name inside the opened folder dirfd; target is
    // the path shown in messages (the folder's path + "/" + name). With
    // in_place a name nothing stands at is created in place (for a folder
    // nobody sees before it is complete), removed when the output is
    // discarded; else the file is written under a temporary name, recorded
    // in run (when given) for the cleanup after a killed run.
    bool OpenAt(int dirfd, const std::string& name, const std::string& target, bool in_place, CRunFolder* run,
                const std::string& rel_dir, std::string& err);
    bool Write(const void* data, size_t n, std::string& err);
    bool WriteZeros(uint64_t n, std::string& err);
    bool Commit(std::string& err);
    void Discard();
    uint64_t Written() const { return m_uiWritten; }
    const std::string& Target() const { return m_sTarget; }

private:
    // The temporary file's entry name and status for run's list.
    void Note(CRunFolder& run, const std::string& rel_dir);

    CReplaceFile m_file;
    CRunFolder m_run;  // for a file opened by path
    std::string m_sTarget;
    uint64_t m_uiWritten = 0;
};

// Called with every block copied by copy_range (for digests).
class CDigestSink {
public:
    virtual ~CDigestSink() = default;
    virtual void Update(const uint8_t* data, size_t n) = 0;
};

// Copies n bytes at off of src to out in blocks; the source name is used in
// the error text.
bool copy_range(const CSource& src, const std::string& src_name, uint64_t off, uint64_t n,
                CAtomicFile& out, std::string& err, CDigestSink* digest = nullptr);

// Reads a whole regular file (at most max_size bytes).
bool read_whole_file(const std::string& path, std::vector<uint8_t>& out, std::string& err,
                     uint64_t max_size = UINT32_MAX);

// Writes a whole file through CAtomicFile.
bool write_whole_file(const std::string& path, const uint8_t* data, size_t n, std::string& err);

// Creates a directory and its missing parents.
bool make_dirs(const std::string& path, std::string& err);

// The folder an unpacker writes into. The folder named on the command line
// is opened once (its missing parents made); every folder below it is made
// and opened relative to its already opened parent, never through a
// symbolic link, so nothing outside the named folder is created or written.
// A folder that does not exist yet is unpacked inside a private run folder
// beside it and renamed into place by Finish(), complete: until then nothing
// stands at its name, and a killed run leaves only that run folder. Into an
// existing folder every file is written under a temporary name and renamed
// over its name, so each file there is the old one or the complete new one.
class CUnpackDir {
public:
    bool Open(const std::string& path, std::string& err);
    // The unpacking is complete: a new folder is renamed into place.
    bool Finish(std::string& err);
    // The opened folder for a relative folder path ("" is the top); a link
    // or a file standing at one of its components is refused. -1 with err
    // set on failure.
    int Folder(const std::string& rel, std::string& err);
    // Writes a whole file at a relative path below the folder.
    bool WriteFile(const std::string& rel, const uint8_t* data, size_t n, std::string& err);
    // Opens out for a relative path below the folder.
    bool OpenFile(const std::string& rel, CAtomicFile& out, std::string& err);
    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
    std::map<std::string, CFd> m_folders;
    CRunFolder m_run;
    bool m_bNew = false;  // the folder is m_run, renamed into place at the end
};

// Chip tag of the command line (common/formats/ZTBoot.h).
using ::parse_chip_tag;

// A file name taken from inside a container (common/os/linux/platform.h).
using ::is_safe_name;
// A relative path taken from inside a container: not empty, not absolute,
// made of components that pass is_safe_name (empty and "." components are
// refused too, so one path has one spelling).
bool is_safe_relative_path(const std::string& path);

// The reason for a CZTBoot::ObjectInit result, for messages.
const char* ztboot_error_text(int code);

// strerror(errno) as text.
std::string errno_text();

}  // namespace packers
