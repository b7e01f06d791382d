#include "ingot/message.h"

#include <cstdarg>
#include <cstdio>

void print_error(const char* fmt, ...)
{
    progress_clear();
    const bool colour = !no_color();
    if (colour)
        std::printf("%c[30;41m", 27);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    if (colour)
        std::printf("%c[37;40m", 27);
    std::printf("\n");
}

void rewrite_line()
{
    if (no_color())
        return;
    std::printf("%c[%dA", 27, 1);
    std::printf("%c[2K", 27);
}

CProgress::CProgress(std::string prefix, uint64_t total, uint64_t unit_bytes)
    : m_prefix(std::move(prefix)),
      m_total(total),
      m_unit(unit_bytes),
      m_line(std::make_unique<CProgressLine>(m_prefix, total * unit_bytes))
{
}

void CProgress::update(uint64_t done)
{
    if (m_total == 0 || done <= m_done)
        return;
    if (done > m_total)
        done = m_total;
    // Percentage after unit i is i * 100 / total. A value v is reached by some
    // unit in (m_done, done] when the first unit reaching it, ceil(v * total /
    // 100), lies in that range and really gives v.
    const bool lines = !no_color();
    uint64_t target = done * 100 / m_total;
    for (uint64_t v = m_last + 1; v <= target; ++v) {
        uint64_t first = (v * m_total + 99) / 100;
        if (first <= m_done || first > done || first * 100 / m_total != v)
            continue;
        if (lines) {
            // The terminal line on standard error goes before the text
            // moves the cursor, and comes back at the next step.
            m_line->clear();
            rewrite_line();
            std::printf("%s%llu%%\n", m_prefix.c_str(), static_cast<unsigned long long>(v));
        }
        m_last = v;
    }
    m_done = done;
    m_line->set(done * m_unit);
}

void CProgress::finish(const std::string& text)
{
    progress_clear();
    rewrite_line();
    std::printf("%s\n", text.c_str());
}
