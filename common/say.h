#pragma once
// Messages of the library code that programs share (vellum's signing and
// verifying modules, the packers' cores): each goes to standard output
// (say, say_line, say_text) or standard error (say_err), as printf, puts,
// fputs and fprintf(stderr) would send it, unless a CSayCapture is alive on
// the calling thread: then both go into its text, so a program that only
// wants the verdict and its reasons (fwinfo) gets them without the streams
// being touched.
#include <cstddef>
#include <string>

int say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int say_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// text and a line end.
int say_line(const char* text);
// text as it is.
int say_text(const char* text);

// While it lives, the messages of this thread are kept in text() instead of
// being printed; captures nest (the inner one takes them while it lives).
class CSayCapture {
public:
    CSayCapture();
    ~CSayCapture();
    CSayCapture(const CSayCapture&) = delete;
    CSayCapture& operator=(const CSayCapture&) = delete;
    const std::string& text() const { return m_text; }

private:
    friend void say_append(const char* s, size_t n);
    std::string m_text;
    CSayCapture* m_prev;
};
