#include "common/say.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void say_append(bool to_err, const char* s, size_t n);

namespace {

thread_local CSayCapture* g_capture = nullptr;

// The message formatted into the capture (callers hold one).
int capture_vformat(bool to_err, const char* fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return n;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        say_append(to_err, small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        say_append(to_err, big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return n;
}

}  // namespace

void say_append(bool to_err, const char* s, size_t n)
{
    g_capture->m_text.append(s, n);
    if (g_capture->m_listener)
        g_capture->m_listener->heard(to_err, s, n);
}

int say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = g_capture ? capture_vformat(false, fmt, ap) : std::vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int say_err(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = g_capture ? capture_vformat(true, fmt, ap) : std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

int say_line(const char* text)
{
    if (!g_capture)
        return std::puts(text);
    const size_t n = std::strlen(text);
    std::string line;
    line.reserve(n + 1);
    line.append(text, n).push_back('\n');
    say_append(false, line.data(), line.size());
    return 1;
}

int say_text(const char* text)
{
    if (!g_capture)
        return std::fputs(text, stdout);
    say_append(false, text, std::strlen(text));
    return 1;
}

CSayCapture::CSayCapture(CSayListener* listener) : m_listener(listener), m_prev(g_capture)
{
    g_capture = this;
}

CSayCapture::~CSayCapture() { g_capture = m_prev; }
