#include "signing/hsm_retry.h"
#include "common/say.h"

#include <openssl/err.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "signing/keys.h"

namespace {

constexpr double kDefaultSeconds = 30;
// The first wait, and the longest; each wait is drawn from the upper half of
// a window that doubles from the first to the longest, so that jobs which
// failed together do not come back together.
constexpr double kFirstWaitS = 0.05;
constexpr double kLongestWaitS = 2.0;

// PKCS#11 return values (the token's error codes, as the engine queues them).
// CKR_PIN_INCORRECT .. CKR_PIN_LOCKED: the PIN is incorrect, invalid, of a
// length out of range, expired or locked.
constexpr int kPinIncorrect = 0xA0, kPinLocked = 0xA4;
constexpr int kRefused[] = {
    0x20,  // CKR_DATA_INVALID
    0x21,  // CKR_DATA_LEN_RANGE
    0x54,  // CKR_FUNCTION_NOT_SUPPORTED
    0x62,  // CKR_KEY_SIZE_RANGE
    0x63,  // CKR_KEY_TYPE_INCONSISTENT
    0x68,  // CKR_KEY_FUNCTION_NOT_PERMITTED
    0x70,  // CKR_MECHANISM_INVALID
    0x71,  // CKR_MECHANISM_PARAM_INVALID
};

struct STRUCT_QUEUED_ERROR {
    unsigned long code;
    std::string file, func, data;
    int line;
    bool has_data;
};

// Takes the whole error queue (oldest first); put_back restores it.
std::vector<STRUCT_QUEUED_ERROR> take_errors()
{
    std::vector<STRUCT_QUEUED_ERROR> errors;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    while (unsigned long e = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
        const bool text = (flags & ERR_TXT_STRING) && data;
        errors.push_back({e, file ? file : "", func ? func : "", text ? data : "", line, text});
    }
    return errors;
}

void put_back(const std::vector<STRUCT_QUEUED_ERROR>& errors)
{
    for (const STRUCT_QUEUED_ERROR& e : errors) {
        ERR_new();
        ERR_set_debug(e.file.c_str(), e.line, e.func.c_str());
        if (e.has_data)
            ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), "%s", e.data.c_str());
        else
            ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), nullptr);
    }
}

// The library names the PKCS#11 engine registers for its errors: one for the
// token's return values ("PKCS#11 module"), others for its own.
bool token_library(unsigned long code)
{
    const char* lib = ERR_lib_error_string(code);
    return lib && strcasecmp(lib, "PKCS#11 module") == 0;
}

bool engine_library(unsigned long code)
{
    const char* lib = ERR_lib_error_string(code);
    std::string name = lib ? lib : "";
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* part : {"pkcs11", "pkcs#11", "libp11"})
        if (name.find(part) != std::string::npos)
            return true;
    return false;
}

ENUM_HSM_FAILURE kind_of(const std::vector<STRUCT_QUEUED_ERROR>& errors)
{
    bool from_token = false, outside = false;
    for (const STRUCT_QUEUED_ERROR& e : errors) {
        const int lib = ERR_GET_LIB(e.code), reason = ERR_GET_REASON(e.code);
        if (token_library(e.code)) {
            if (reason >= kPinIncorrect && reason <= kPinLocked)
                return HSM_FAILURE_PIN;
            if (std::find(std::begin(kRefused), std::end(kRefused), reason) != std::end(kRefused))
                return HSM_FAILURE_REFUSED;
            from_token = true;
        } else if (engine_library(e.code)) {
            from_token = true;
        } else if (lib != ERR_LIB_ENGINE) {
            // The ENGINE layer only repeats that the engine failed.
            outside = true;
        }
    }
    // An engine that failed without a word of its own (a token not found is
    // told on standard error only) failed in the token too.
    return from_token || !outside ? HSM_FAILURE_TRANSIENT : HSM_FAILURE_OTHER;
}

std::string text_of(const std::vector<STRUCT_QUEUED_ERROR>& errors)
{
    for (const STRUCT_QUEUED_ERROR& e : errors)
        if (token_library(e.code))
            if (const char* r = ERR_reason_error_string(e.code))
                return r;
    for (auto e = errors.rbegin(); e != errors.rend(); ++e)
        if (ERR_GET_LIB(e->code) != ERR_LIB_ENGINE)
            if (const char* r = ERR_reason_error_string(e->code))
                return r;
    return errors.empty() ? "no reason given" : "engine error";
}

int g_depth = 0;

class CDepth {
public:
    CDepth() { ++g_depth; }
    ~CDepth() { --g_depth; }
    CDepth(const CDepth&) = delete;
    CDepth& operator=(const CDepth&) = delete;
};

}  // namespace

ENUM_HSM_FAILURE hsm_failure_kind()
{
    std::vector<STRUCT_QUEUED_ERROR> errors = take_errors();
    put_back(errors);
    return kind_of(errors);
}

std::string hsm_failure_text()
{
    std::vector<STRUCT_QUEUED_ERROR> errors = take_errors();
    put_back(errors);
    return text_of(errors);
}

double hsm_retry_seconds()
{
    const char* v = std::getenv("VELLUM_HSM_RETRY_S");
    if (!v || !*v)
        return kDefaultSeconds;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    if (*end != '\0' || !std::isfinite(s) || s < 0) {
        static bool told = false;
        if (!told)
            say_err("VELLUM_HSM_RETRY_S=%s is not a number of seconds,using %g\n", v,
                         kDefaultSeconds);
        told = true;
        return kDefaultSeconds;
    }
    return s;
}

bool hsm_retry(const std::string& what, const std::function<bool()>& attempt)
{
    if (g_depth > 0 || !g_hsm_engine) {
        CDepth depth;
        return attempt();
    }
    using Clock = std::chrono::steady_clock;
    std::mt19937 random(static_cast<unsigned>(getpid()) ^
                        static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    Clock::time_point deadline{};
    double window = kFirstWaitS;
    for (int tries = 1;; ++tries) {
        {
            CDepth depth;
            if (attempt())
                return true;
        }
        std::vector<STRUCT_QUEUED_ERROR> errors = take_errors();
        put_back(errors);
        if (kind_of(errors) != HSM_FAILURE_TRANSIENT)
            return false;
        const Clock::time_point now = Clock::now();
        if (tries == 1)
            deadline = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(hsm_retry_seconds()));
        const double left = std::chrono::duration<double>(deadline - now).count();
        if (left <= 0)
            return false;
        std::uniform_real_distribution<double> draw(window / 2, window);
        const double wait = std::min(draw(random), left);
        window = std::min(window * 2, kLongestWaitS);
        say_err("hsm: %s failed (%s), trying again in %.2f s (try %d, %.1f s left)\n",
                     what.c_str(), text_of(errors).c_str(), wait, tries + 1, left);
        ERR_clear_error();
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        restart_hsm_engine();
    }
}
