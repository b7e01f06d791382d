#pragma once
// How ingot frames its output lines: error lines of the image-creation run are
// coloured (black on red, then back to white on black), progress lines are
// rewritten in place (cursor one line up, erase the line).
#include <cstdint>
#include <string>

// Prints ESC "[30;41m", the formatted text, ESC "[37;40m" and a newline.
void print_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Moves the cursor one line up and erases that line, so that the next line
// replaces the previous one.
void rewrite_line();

// A progress line "<prefix><percent>%" that is printed only when the integer
// percentage changes. The values printed are those that stepping the count
// one unit at a time would print, also when the count advances in larger
// steps, so the output does not depend on how the work is batched.
class CProgress {
public:
    CProgress(std::string prefix, uint64_t total) : m_prefix(std::move(prefix)), m_total(total) {}
    // The work done so far is now `done` units (never decreasing).
    void update(uint64_t done);
    // Replaces the progress line by the given text.
    static void finish(const std::string& text);

private:
    std::string m_prefix;
    uint64_t m_total;
    uint64_t m_done = 0;
    uint64_t m_last = 0;
};
