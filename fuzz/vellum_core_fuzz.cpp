// vellum's string helpers, key-id PIN handling and settings getters over
// arbitrary text. The first byte picks the part; for the getters the rest is
// written as setting.ini beside this program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "signing/keys.h"
#include "signing/settings.h"
#include "signing/strutil.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool is_ws(char c)
{
    return std::string(WHITESPACE).find(c) != std::string::npos;
}

void strings(const std::string& s)
{
    is_hex_string(s);
    const std::string t = trim(s);
    check(t.empty() || (!is_ws(t.front()) && !is_ws(t.back())));
    check(trim(t) == t && ltrim(rtrim(s)) == t);
    std::vector<std::string> parts;
    split_string(s, "|", parts);
    for (const auto& p : parts)
        check(p == trim(p) && p.find('|') == std::string::npos);

    // Whatever is shown carries no PIN, and what the engine is given has no
    // PIN attribute left.
    std::string pin;
    key_id_without_pin(show_key_id(s), pin);
    check(pin.empty() || pin == "***");
    const std::string uri = key_id_without_pin(s, pin);
    std::string again;
    check(key_id_without_pin(uri, again) == uri && again.empty());
}

void settings(const std::string& text)
{
    FILE* f = std::fopen(get_setting_path().c_str(), "wb");
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    uint32_t v = 0;
    get_sign_flag(v);
    get_sign_ver(v);
    std::string s;
    if (get_sign_nonce(s))
        check(s.size() <= 18);
    if (get_sign_algo(s))
        check(s == "sm2" || s == "ec");
    get_sign_cert(s);
    bool flag = false;
    get_hsm_flag(flag);
    get_hsm_engine_id();
    is_chip_in_set("support_chip", "A");
    is_chip_in_set("new_idb", "");
    set_chip("A");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The getters print a line for every missing key.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        settings(text);
    else
        strings(text);
    return 0;
}
