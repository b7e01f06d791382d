#pragma once
// Messages of the library code that programs share (the signing and
// verifying operations, the packers' cores). The code that says them does
// not decide where they go: while a CSayCapture is alive on the calling
// thread, each message is kept in its text and handed, as it is said, to
// the capture's listener if it has one (vellum's command handlers print it
// there; fwinfo keeps the text as a check's detail and prints nothing).
// With no capture (the packers' programs, unit tests) a message goes to
// standard output (say, say_line, say_text) or standard error (say_err),
// as printf, puts, fputs and fprintf(stderr) would send it.
#include <cstddef>
#include <string>

int say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int say_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// text and a line end.
int say_line(const char* text);
// text as it is.
int say_text(const char* text);

// Hears each message of a capture as it is said: n bytes at s, meant for
// standard error when to_err is set, else for standard output.
class CSayListener {
public:
    virtual void heard(bool to_err, const char* s, size_t n) = 0;

protected:
    ~CSayListener() = default;
};

// While it lives, the messages of this thread are kept in text() (both
// streams, in the order said) and passed on to the listener; captures nest
// (the inner one takes them while it lives).
class CSayCapture {
public:
    explicit CSayCapture(CSayListener* listener = nullptr);
    ~CSayCapture();
    CSayCapture(const CSayCapture&) = delete;
    CSayCapture& operator=(const CSayCapture&) = delete;
    const std::string& text() const { return m_text; }

private:
    friend void say_append(bool to_err, const char* s, size_t n);
    std::string m_text;
    CSayListener* m_listener;
    CSayCapture* m_prev;
};
