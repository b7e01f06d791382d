#pragma once
// A progress line for long work, drawn on standard error while standard error
// is a terminal: bytes done, total, rate and time left, redrawn at most ten
// times a second and erased when the work ends. It is redrawn with a carriage
// return and erased with spaces, never with escape codes, so it is the same
// with or without NO_COLOR. When standard error is not a terminal nothing is
// drawn, and nothing ever goes to standard output.
//
// The newest live reporter of the process is the active one: code deep in a
// copy loop reports to it with progress_add() without knowing who shows it.
#include <chrono>
#include <cstdint>
#include <string>

// True when NO_COLOR is in the environment with a value that is not empty
// (an empty one counts as unset): then no program writes escape codes.
bool no_color();

class CProgressLine {
public:
    // total 0: the size is not known; the line shows bytes and rate only.
    CProgressLine(std::string label, uint64_t total);
    ~CProgressLine();
    CProgressLine(const CProgressLine&) = delete;
    CProgressLine& operator=(const CProgressLine&) = delete;

    void add(uint64_t bytes) { set(m_done + bytes); }
    void set(uint64_t done);
    void set_total(uint64_t total) { m_total = total; }
    // Erases the line (when drawn); a later set() draws it again.
    void clear();

    // The active reporter, or nullptr.
    static CProgressLine* active();

private:
    void draw();

    std::string m_label;
    uint64_t m_total;
    uint64_t m_done = 0;
    bool m_shown;        // standard error is a terminal
    size_t m_width = 0;  // characters on the terminal now
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last{};
    bool m_drawn_once = false;
    CProgressLine* m_outer;
};

// Adds bytes to the active reporter, if there is one.
void progress_add(uint64_t bytes);
// Erases the active reporter's line before other text goes to the terminal.
void progress_clear();

// The text of a progress line, e.g. "pack  12.0 MiB / 40.0 MiB  8.0 MiB/s  0:03 left".
std::string progress_text(const std::string& label, uint64_t done, uint64_t total,
                          double seconds);
