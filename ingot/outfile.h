#pragma once
// Buffered output file with a movable write position.
//
// Writes go through one large buffer and reach the file in big pieces. Zero
// bytes appended at the end of the file are not written at all: the file is
// extended with a hole instead (it reads back as zeros), which keeps the long
// 0x00 gaps of eMMC images cheap. Every failure is sticky: the first one
// prints "failed to write <path>,err=<errno>" and every later call fails.
//
// Every file is written under a temporary name beside its target. close()
// completes it; the closed files take their places together at commit(), so
// a run that fails or is stopped leaves every previous output as it was, and
// a link standing at an output name is replaced, never written through.
#include <cstdint>
#include <string>
#include <vector>

#include "common/os/linux/platform.h"

class COutFile {
public:
    COutFile() = default;
    COutFile(const COutFile&) = delete;
    COutFile& operator=(const COutFile&) = delete;

    // Creates the file's temporary file. false (errno set) when it cannot be
    // made; nothing is printed.
    bool open(const std::string& path);
    bool is_open() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }

    bool write(const void* data, uint64_t length);
    // Writes length copies of byte.
    bool fill(uint8_t byte, uint64_t length);
    // Has the file system allocate length bytes from the write position on,
    // for a long write to come (see reserve_file_space).
    void reserve(uint64_t length) const
    {
        if (m_fd >= 0)
            reserve_file_space(m_fd, tell(), length);
    }
    // Moves the write position (anywhere up to the current size or beyond).
    bool seek(uint64_t position);
    uint64_t tell() const { return m_bufStart + m_bufLen; }
    uint64_t size() const;
    bool failed() const { return m_failed; }

    // Writes what is buffered, sets the final length and closes; the file
    // then waits for commit(). false when any write so far or the close itself
    // failed. Closing a closed file is true.
    bool close();
    // Closes the open file, then puts every closed file in place, in the
    // order they were opened. false after the first failure (printed).
    bool commit();

private:
    bool flush();
    bool fill_explicit(uint8_t byte, uint64_t length);
    bool fail(int err);

    CReplaceFile m_file;
    std::vector<CReplaceFile> m_closed;
    int m_fd = -1;
    std::string m_path;
    std::vector<uint8_t> m_buf;
    uint64_t m_bufStart = 0;  // file position of m_buf[0]
    size_t m_bufLen = 0;
    uint64_t m_size = 0;      // logical size, holes at the end included
    uint64_t m_diskSize = 0;  // size the file has on disk so far
    bool m_failed = false;
};
