#pragma once
// Pieces shared by the three packing programs (ldrjoin, parcelkit, fwstitch):
// random-access inputs, all-or-nothing output files, the chip tag, the
// release time stamp and the checks on names that come from inside a
// container.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ZTBoot.h"
#include "common/os/linux/platform.h"

namespace packers {

// The end of each packer's --help text: the second usage form and the exit
// statuses.
inline constexpr char kPackerHelpTail[] =
    "\n"
    "--help shows this text, --version the version and the scrambler key.\n"
    "Exit status: 0 done, 1 any failure (one line naming the file and the reason)\n"
    "or a bad command line (this usage text).\n";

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
    // the path shown in messages (the folder's path + "/" + name). A name
    // nothing stands at is created in place, visible while it is written and
    // removed when the output is discarded.
    bool OpenAt(int dirfd, const std::string& name, const std::string& target, std::string& err);
    bool Write(const void* data, size_t n, std::string& err);
    bool WriteZeros(uint64_t n, std::string& err);
    bool Commit(std::string& err);
    void Discard();
    uint64_t Written() const { return m_uiWritten; }
    const std::string& Target() const { return m_sTarget; }

private:
    CReplaceFile m_file;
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
// is made (with its parents) and opened once; every folder below it is made
// and opened relative to its already opened parent, never through a
// symbolic link, so nothing outside the named folder is created or written.
class CUnpackDir {
public:
    bool Open(const std::string& path, std::string& err);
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
};

// Chip tag of the command line (common/ZTBoot.h).
using ::parse_chip_tag;

// The seven release-time bytes (year 16 bits, month, day, hour, minute,
// second): from SOURCE_DATE_EPOCH (seconds since the epoch, taken as UTC) when
// it is set and valid, else the local time of the call.
void put_release_time(uint8_t* p);
// Exposed for tests: true and the UTC broken-down time when text is a valid
// SOURCE_DATE_EPOCH value.
bool release_time_from_epoch(const char* text, uint8_t* p);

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
