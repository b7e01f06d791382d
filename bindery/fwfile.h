#pragma once
// Firmware.img as it is being written. fill_to() and write() follow the
// packing rules: filling extends the file with zero bytes up to a position,
// or moves the write position back when the file already reaches it (later
// writes then overwrite what stood there). Positions are 64-bit byte offsets.
// Zero runs are made by extending the file, so gaps cost no writes.
// The file is written under a temporary name beside its target and takes the
// target's place only at commit(): until then a previous file stays whole,
// and a link standing at the name is replaced, never written through.
//
// From start_digest() on, the MD5 of the file is taken as it grows: every
// byte appended at its end is hashed from the memory it is written from (zero
// runs from zeros, copies from the copy buffers) on a second thread when the
// machine has one. A write inside the part already hashed leaves digest() to
// read the finished file instead.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/md5.h"
#include "common/os/linux/platform.h"

class CFirmwareFile {
public:
    CFirmwareFile() = default;
    CFirmwareFile(const CFirmwareFile&) = delete;
    CFirmwareFile& operator=(const CFirmwareFile&) = delete;

    // Creates the temporary file for reading and writing.
    bool create(const std::string& path);
    bool fill_to(uint64_t pos);
    bool write(const void* data, size_t size);
    // Copies the first `size` bytes of the open file `src` to the write
    // position. Returns 0, 1 when reading the source failed or it ended
    // early, 2 when writing failed.
    int copy_from(int src, uint64_t size);
    // Closes the file, complete but not yet in place; false when the system
    // reports a late write error (the temporary file is then gone).
    bool close();
    // Puts the closed file in place of its target.
    bool commit();
    // Hashes what the file holds so far (read back) and every byte appended
    // from now on.
    bool start_digest();
    // The MD5 of the whole file, after close(); false when it cannot be taken.
    bool digest(uint8_t md[MD5_DIGEST_BYTES]);
    // Where the content is until commit().
    const std::string& temp_path() const { return m_file.temp_path(); }

    uint64_t length() const { return m_ullLength; }
    uint64_t position() const { return m_ullPos; }
    // errno of the last failure (0 for a source that ended early).
    int error() const { return m_iErrno; }

private:
    void advance(uint64_t n);
    // True when n bytes written at the position extend the hashed part;
    // a write into the hashed part stops hashing on the way.
    bool appends(uint64_t n);
    int copy_hashed(int src, uint64_t size);

    CReplaceFile m_file;
    int m_iFd = -1;
    int m_iErrno = 0;
    uint64_t m_ullPos = 0;
    uint64_t m_ullLength = 0;
    CMd5Pipe m_md5;
    bool m_bDigest = false;   // from start_digest() until a write into the hashed part
    bool m_bStarted = false;
};
