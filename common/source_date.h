#pragma once
// Reproducible release times: a SOURCE_DATE_EPOCH value, when it is valid,
// stands for the time of the build.
#include <cstdlib>
#include <cstring>
#include <ctime>

// True, with the UTC broken-down time in out, when text is a decimal number
// of seconds since the epoch (digits only, 1 to 15 of them) whose year fits
// 16 bits. Null, empty or anything else gives false; out may then be changed.
inline bool source_date_tm(const char* text, struct tm& out)
{
    if (!text || !*text || std::strlen(text) > 15)
        return false;
    for (const char* s = text; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    const unsigned long long v = std::strtoull(text, nullptr, 10);
    const time_t t = static_cast<time_t>(v);
    if (static_cast<unsigned long long>(t) != v)
        return false;
    return gmtime_r(&t, &out) && out.tm_year + 1900 <= 0xFFFF;
}

// The time a new image is stamped with: the SOURCE_DATE_EPOCH value text
// when source_date_tm takes it, else now in local time. false, out all
// zero, when now has no local time.
inline bool release_tm(const char* text, time_t now, struct tm& out)
{
    if (source_date_tm(text, out) || localtime_r(&now, &out))
        return true;
    out = {};
    return false;
}
