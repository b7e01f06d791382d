#include "common/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

CProgressLine* g_active = nullptr;

constexpr auto kRedrawGap = std::chrono::milliseconds(100);

std::string size_text(double bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t u = 0;
    // Stops at the last unit, so larger values just grow in TiB; 1536 bytes become 1.5 KiB.
    while (bytes >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
    return buf;
}

std::string time_text(double seconds)
{
    unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lu:%02lu", s / 60, s % 60);
    return buf;
}

// Writes all of the text to standard error; a terminal that went away ends
// the drawing quietly.
void put(const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(2, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

size_t terminal_columns()
{
    struct winsize ws{};
    // A width of 0 or 1 is refused because draw() subtracts one and needs at least one column
    // left.
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        return ws.ws_col;
    return 80;
}

}  // namespace

bool no_color()
{
    const char* v = std::getenv("NO_COLOR");
    return v && *v;
}

std::string progress_text(const std::string& label, uint64_t done, uint64_t total,
                          double seconds)
{
    std::string s = label + "  " + size_text(static_cast<double>(done));
    if (total)
        s += " / " + size_text(static_cast<double>(total));
    // Both tests keep the divisions below away from zero. With 10 of 40 MiB done in 5 seconds, the
    // rate is 2 MiB/s and 0:15 is left.
    if (seconds > 0 && done > 0) {
        double rate = static_cast<double>(done) / seconds;
        s += "  " + size_text(rate) + "/s";
        if (total && done < total)
            s += "  " + time_text(static_cast<double>(total - done) / rate) + " left";
    }
    return s;
}

CProgressLine::CProgressLine(std::string label, uint64_t total)
    : m_label(std::move(label)),
      m_total(total),
      m_shown(::isatty(2) == 1),
      m_start(std::chrono::steady_clock::now()),
      m_outer(g_active)
{
    if (m_outer)
        m_outer->clear();
    g_active = this;
}

CProgressLine::~CProgressLine()
{
    clear();
    if (g_active == this)
        g_active = m_outer;
}

CProgressLine* CProgressLine::active()
{
    return g_active;
}

void CProgressLine::set(uint64_t done)
{
    m_done = done;
    if (!m_shown)
        return;
    auto now = std::chrono::steady_clock::now();
    // A skipped update is still kept in m_done and shows at the next redraw.
    if (m_drawn_once && now - m_last < kRedrawGap)
        return;
    m_last = now;
    m_drawn_once = true;
    draw();
}

void CProgressLine::draw()
{
    double seconds = std::chrono::duration<double>(m_last - m_start).count();
    uint64_t done = m_total && m_done > m_total ? m_total : m_done;
    std::string text = progress_text(m_label, done, m_total, seconds);
    // One character short of the width, so the line never wraps.
    size_t columns = terminal_columns() - 1;
    if (text.size() > columns)
        text.resize(columns);
    std::string line(1, '\r');
    line += text;
    // Spaces cover the tail of a longer earlier text: 35 characters after 40 get 5 spaces, and
    // m_width stays 40 for clear().
    if (text.size() < m_width)
        line.append(m_width - text.size(), ' ');
    m_width = text.size() > m_width ? text.size() : m_width;
    put(line);
}

void CProgressLine::clear()
{
    // Zero means nothing is on the terminal, which also holds whenever m_shown is false.
    if (m_width == 0)
        return;
    std::string blank(m_width + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    put(blank);
    m_width = 0;
}

void progress_add(uint64_t bytes)
{
    if (g_active)
        g_active->add(bytes);
}

void progress_clear()
{
    if (g_active)
        g_active->clear();
}
