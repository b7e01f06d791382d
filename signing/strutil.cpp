#include "signing/strutil.h"

#include <algorithm>

const char* const WHITESPACE = " \n\r\t\f\v";

bool is_hex_string(const std::string& s)
{
    std::string t(s);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    size_t start = 0;
    if (t.size() >= 3 && t[0] == '0' && t[1] == 'x')
        start = 2;
    return t.find_first_not_of("0123456789abcdef", start) == std::string::npos;
}

std::string ltrim(const std::string& s)
{
    size_t start = s.find_first_not_of(WHITESPACE);
    return start == std::string::npos ? std::string() : s.substr(start);
}

std::string rtrim(const std::string& s)
{
    size_t end = s.find_last_not_of(WHITESPACE);
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string trim(const std::string& s)
{
    return rtrim(ltrim(s));
}

std::string base_name(const std::string& path)
{
    std::string s = path;
    size_t dot = s.rfind('.');
    if (dot != std::string::npos)
        s.erase(dot);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}
