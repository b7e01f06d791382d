/*
 * Sweeps one position forward through the file, jumping over gaps no task wants, and gives each
 * task the part of every piece that falls in its range. After the sweep, or a failed read, the
 * final position alone decides which tasks are complete.
 */
#include "fwinfo/scan.h"

#include <algorithm>
#include <memory>

#include "fwinfo/source.h"

void Scan::add(uint64_t off, uint64_t len, Feed feed, Done done)
{
    m_tasks.push_back({off, len, std::move(feed), std::move(done)});
}

bool Scan::run(const Source& src)
{
    constexpr uint64_t kPiece = 1 << 20;
    std::vector<Task> tasks;
    // The list is emptied first, so a task added by a callback waits for the next run.
    tasks.swap(m_tasks);
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.off < b.off; });
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
    const uint64_t file_end = src.size();
    bool all = true;
    uint64_t pos = 0;  // every byte before it has been handed out
    for (;;) {
        // The next byte some task still wants, and how far the tasks that
        // want it reach.
        uint64_t next = UINT64_MAX;
        for (const Task& t : tasks)
            if (t.off + t.len > pos && t.len > 0)
                next = std::min(next, std::max(pos, t.off));
        if (next == UINT64_MAX || next >= file_end)
            break;
        pos = next;
        uint64_t reach = pos;
        for (const Task& t : tasks)
            if (t.off <= pos && t.off + t.len > pos)
                reach = std::max(reach, t.off + t.len);
        // With ranges [0, 100) and [50, 300) the pieces are 0 to 100 and 100 to 300; the second
        // task gets 50 bytes, then 200.
        uint64_t limit = std::min({pos + kPiece, reach, file_end});
        size_t n = static_cast<size_t>(limit - pos);
        if (!src.read(pos, buf.get(), n)) {
            all = false;
            break;
        }
        for (Task& t : tasks) {
            uint64_t end = t.off + t.len;
            if (t.off >= limit || end <= pos)
                continue;
            uint64_t a = std::max(pos, t.off), b = std::min(limit, end);
            if (t.feed) {
                t.feed(buf.get() + (a - pos), static_cast<size_t>(b - a));
                m_fed += b - a;
            }
        }
        pos = limit;
    }
    for (Task& t : tasks) {
        bool complete = t.off + t.len <= pos || t.len == 0;
        // An empty range needs no data, but its offset must not lie beyond the end of the file.
        if (t.len == 0)
            complete = t.off <= file_end;
        if (t.done)
            t.done(complete);
    }
    return all;
}
