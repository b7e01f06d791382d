#include "ingot/message.h"

#include <cstdarg>
#include <cstdio>

void print_error(const char* fmt, ...)
{
    std::printf("%c[30;41m", 27);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("%c[37;40m", 27);
    std::printf("\n");
}

void rewrite_line()
{
    std::printf("%c[%dA", 27, 1);
    std::printf("%c[2K", 27);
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
    uint64_t target = done * 100 / m_total;
    for (uint64_t v = m_last + 1; v <= target; ++v) {
        uint64_t first = (v * m_total + 99) / 100;
        if (first <= m_done || first > done || first * 100 / m_total != v)
            continue;
        rewrite_line();
        std::printf("%s%llu%%\n", m_prefix.c_str(), static_cast<unsigned long long>(v));
        m_last = v;
    }
    m_done = done;
}

void CProgress::finish(const std::string& text)
{
    rewrite_line();
    std::printf("%s\n", text.c_str());
}
