// INI text: any bytes must load without fault, every section and key must be
// found again under its own name in another case, and a saved document must
// settle: loading and saving it again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/cmIniFile.h"

namespace {

std::string swap_case(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string load_and_save(const std::string& text, bool order)
{
    cm::cmIniFileA ini;
    std::istringstream in(text);
    ini.Load(in, false);
    std::ostringstream out;
    if (order)
        ini.SaveByOrder(out);
    else
        ini.Save(out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    cm::cmIniFileA ini;
    std::istringstream in(text);
    ini.Load(in, false);
    for (const auto& [secName, sec] : ini.GetSections()) {
        if (ini.GetSection(" " + swap_case(sec->GetSectionName()) + "\t") != sec)
            abort();
        for (const auto& [keyName, key] : sec->GetKeys()) {
            if (sec->GetKey(swap_case(key->GetKeyName())) != key)
                abort();
            if (ini.GetKeyValue(secName, keyName) != key->GetValue())
                abort();
        }
    }
    // Merging the same text again changes nothing.
    std::ostringstream before, after;
    ini.SaveByOrder(before);
    std::istringstream again(text);
    again >> cm::cmIniMergeA(ini);
    ini.SaveByOrder(after);
    if (before.str() != after.str())
        abort();

    for (bool order : {false, true}) {
        // The first save may still drop blanks at the end of values; from
        // then on the text must not change.
        const std::string once = load_and_save(load_and_save(text, order), order);
        if (load_and_save(once, order) != once)
            abort();
    }

    // Editing: rename, remove and re-add, all through the public interface.
    if (!ini.GetSections().empty()) {
        cm::cmIniSectionA* first = ini.GetSections().begin()->second;
        const std::string name = first->GetSectionName();
        ini.RenameSection(name, name + "~");
        ini.RemoveSection(first);
        ini.SetKeyValue(name, "k", "v");
        if (ini.GetKeyValue(name, "K") != "v")
            abort();
    }
    return 0;
}
