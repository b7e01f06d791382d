#pragma once
// Read-only access to the inspected file. Source owns the descriptor (opened
// O_RDONLY: fwinfo never writes to what it inspects); View is a window of it
// (a container inside a container) whose reads are bounds-checked against the
// window. Nothing is mapped or read whole: readers take the few bytes of
// their headers, and the checks stream the data through Scan.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Source {
public:
    Source() = default;
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Opens a regular file; false with errno kept.
    bool open(const std::string& path);
    // A source over bytes in memory (fuzzing and tests).
    void assign(const uint8_t* data, size_t size);

    uint64_t size() const { return m_size; }
    // Exactly n bytes at off; false when they are not all there.
    bool read(uint64_t off, void* buf, size_t n) const;
    // Bytes handed out so far, for the read-once tests.
    uint64_t bytes_read() const { return m_read; }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    const uint8_t* m_mem = nullptr;
    mutable uint64_t m_read = 0;
};

struct View {
    const Source* src = nullptr;
    uint64_t base = 0;   // offset of the window in the file
    uint64_t size = 0;

    // A window inside this one; clamped to this one's end.
    View sub(uint64_t off, uint64_t n) const;
    bool read(uint64_t off, void* buf, size_t n) const;
    // n bytes at off, or empty when they are not all there.
    std::vector<uint8_t> bytes(uint64_t off, size_t n) const;
    template <typename T>
    bool record(uint64_t off, T* out) const { return read(off, out, sizeof(T)); }
};
