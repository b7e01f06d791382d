#pragma once
// One pass over the file for every check that needs the data: each check
// registers the byte range it digests and a callback; run() reads the union
// of the ranges once, in order, in fixed-size pieces, and hands every piece
// to each task that covers it. Then the finishers run (they turn the digests
// into checks). So --verify reads each byte of the data at most once and in
// constant memory, however many checks look at it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class Source;

class Scan {
public:
    using Feed = std::function<void(const uint8_t*, size_t)>;
    using Done = std::function<void(bool complete)>;

    // Digest [off, off + len) of the file; done(true) after the last byte,
    // done(false) when the range could not be read to its end.
    void add(uint64_t off, uint64_t len, Feed feed, Done done);
    // Runs every task; returns false when a read failed.
    bool run(const Source& src);
    bool empty() const { return m_tasks.empty(); }
    // Bytes handed to the tasks so far, summed over the tasks (the digest
    // work; the tests count it).
    uint64_t fed() const { return m_fed; }

private:
    struct Task {
        uint64_t off, len;
        Feed feed;
        Done done;
    };
    std::vector<Task> m_tasks;
    uint64_t m_fed = 0;
};
