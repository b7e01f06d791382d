#pragma once
// How ingot frames its output lines: error lines of the image-creation run are
// coloured (black on red, then back to white on black), progress lines are
// rewritten in place (cursor one line up, erase the line).
//
// With NO_COLOR set to a value that is not empty the same lines are printed
// without escape codes: errors plain, and no percentage lines, so a
// partition's progress is the one "...OK" line printed when it is done.
#include <cstdint>
#include <memory>
#include <string>

#include "common/progress.h"

// Prints ESC "[30;41m", the formatted text, ESC "[37;40m" and a newline
// (the text and the newline alone with NO_COLOR).
void print_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Moves the cursor one line up and erases that line, so that the next line
// replaces the previous one (nothing with NO_COLOR).
void rewrite_line();

// A progress line "<prefix><percent>%" that is printed only when the integer
// percentage changes. The values printed are those that stepping the count
// one unit at a time would print, also when the count advances in larger
// steps, so the output does not depend on how the work is batched.
// While it lives, standard error shows the bytes done (units of unit_bytes)
// when it is a terminal.
class CProgress {
public:
    CProgress(std::string prefix, uint64_t total, uint64_t unit_bytes = 1);
    // The work done so far is now `done` units (never decreasing).
    void update(uint64_t done);
    // Replaces the progress line by the given text (prints it with NO_COLOR).
    static void finish(const std::string& text);

private:
    std::string m_prefix;
    uint64_t m_total;
    uint64_t m_unit;
    uint64_t m_done = 0;
    uint64_t m_last = 0;
    std::unique_ptr<CProgressLine> m_line;
};
