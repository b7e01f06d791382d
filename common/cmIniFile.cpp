#include "common/cmIniFile.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

#include "common/os/linux/platform.h"

namespace cm {

namespace {

const char kNameBlanks[] = " \t";
const char kLineEndBlanks[] = " \t\r\n";

std::string TrimName(std::string s)
{
    Trim(s, kNameBlanks);
    return s;
}

}  // namespace

bool ci_less_a::operator()(const std::string& a, const std::string& b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

void LTrim(std::string& s, const std::string& chars)
{
    s.erase(0, s.find_first_not_of(chars));
}

void RTrim(std::string& s, const std::string& chars)
{
    size_t last = s.find_last_not_of(chars);
    s.erase(last == std::string::npos ? 0 : last + 1);
}

void Trim(std::string& s, const std::string& chars)
{
    RTrim(s, chars);
    LTrim(s, chars);
}

// ---- key ----

cmIniFileA::cmIniKeyA::cmIniKeyA(std::string sKeyName, cmIniSectionA* pSection, uint32_t uiIndex)
    : m_uiIndex(uiIndex), m_sKeyName(std::move(sKeyName)), m_pSection(pSection)
{
}

void cmIniFileA::cmIniKeyA::SetValue(std::string sValue) { m_sValue = std::move(sValue); }
std::string cmIniFileA::cmIniKeyA::GetValue() const { return m_sValue; }
std::string cmIniFileA::cmIniKeyA::GetKeyName() const { return m_sKeyName; }

bool cmIniFileA::cmIniKeyA::SetKeyName(std::string sKeyName)
{
    return m_pSection->RenameKeyEntry(this, TrimName(std::move(sKeyName)));
}

// ---- section ----

cmIniFileA::cmIniSectionA::cmIniSectionA(cmIniFileA* pIniFile, std::string sSectionName,
                                         uint32_t uiIndex)
    : m_uiIndex(uiIndex), m_pIniFile(pIniFile), m_sSectionName(std::move(sSectionName))
{
}

cmIniFileA::cmIniSectionA::~cmIniSectionA() { RemoveAllKeys(); }

cmIniFileA::cmIniKeyA* cmIniFileA::cmIniSectionA::AddKey(std::string sKeyName)
{
    sKeyName = TrimName(std::move(sKeyName));
    auto it = m_keys.find(sKeyName);
    if (it != m_keys.end())
        return it->second;
    cmIniKeyA* key = new cmIniKeyA(sKeyName, this, m_uiNextKeyIndex);
    try {
        m_keys.emplace(std::move(sKeyName), key);
    } catch (...) {
        delete key;
        throw;
    }
    ++m_uiNextKeyIndex;
    return key;
}

cmIniFileA::cmIniKeyA* cmIniFileA::cmIniSectionA::GetKey(std::string sKeyName) const
{
    auto it = m_keys.find(TrimName(std::move(sKeyName)));
    return it == m_keys.end() ? nullptr : it->second;
}

std::string cmIniFileA::cmIniSectionA::GetKeyValue(std::string sKey) const
{
    const cmIniKeyA* key = GetKey(std::move(sKey));
    return key ? key->GetValue() : std::string();
}

void cmIniFileA::cmIniSectionA::SetKeyValue(std::string sKey, std::string sValue)
{
    AddKey(std::move(sKey))->SetValue(std::move(sValue));
}

void cmIniFileA::cmIniSectionA::RemoveKey(std::string sKey)
{
    auto it = m_keys.find(TrimName(std::move(sKey)));
    if (it == m_keys.end())
        return;
    cmIniKeyA* key = it->second;
    m_keys.erase(it);
    delete key;
}

void cmIniFileA::cmIniSectionA::RemoveKey(cmIniKeyA* pKey)
{
    if (!pKey)
        return;
    auto it = m_keys.find(pKey->m_sKeyName);
    // Only a key of this section is removed, never a namesake of another.
    if (it == m_keys.end() || it->second != pKey)
        return;
    m_keys.erase(it);
    delete pKey;
}

void cmIniFileA::cmIniSectionA::RemoveAllKeys()
{
    for (auto& entry : m_keys)
        delete entry.second;
    m_keys.clear();
}

bool cmIniFileA::cmIniSectionA::SetSectionName(std::string sSectionName)
{
    return m_pIniFile->RenameSectionEntry(this, TrimName(std::move(sSectionName)));
}

std::string cmIniFileA::cmIniSectionA::GetSectionName() const { return m_sSectionName; }

bool cmIniFileA::cmIniSectionA::RenameKeyEntry(cmIniKeyA* pKey, std::string sNewName)
{
    if (m_keys.count(sNewName))
        return false;
    m_keys.emplace(sNewName, pKey);
    m_keys.erase(pKey->m_sKeyName);
    pKey->m_sKeyName = std::move(sNewName);
    return true;
}

// ---- store ----

cmIniFileA::~cmIniFileA() { RemoveAllSections(); }

bool cmIniFileA::Load(const std::string& fileName, bool bMerge)
{
    // The whole file is read before the store is touched, so a file that
    // cannot be opened or read leaves the store as it was.
    std::string text;
    if (!read_file_upto(fileName, text, SIZE_MAX))
        return false;
    std::istringstream in(text);
    Load(in, bMerge);
    return true;
}

void cmIniFileA::Load(std::istream& input, bool bMerge)
{
    if (!bMerge)
        RemoveAllSections();
    cmIniSectionA* section = nullptr;
    std::string line;
    while (std::getline(input, line)) {
        LTrim(line, kNameBlanks);
        RTrim(line, kLineEndBlanks);
        if (line.empty())
            continue;
        const size_t bracketOpen = line.find('[');
        const size_t bracketClose = line.rfind(']');
        const size_t equals = line.find('=');
        const size_t comment = line.find('#');
        constexpr size_t npos = std::string::npos;
        if (bracketOpen != npos && bracketClose != npos && bracketOpen < bracketClose) {
            if (comment != npos && comment < bracketOpen)
                continue;
            section = AddSection(line.substr(bracketOpen + 1, bracketClose - bracketOpen - 1));
        } else if (equals != npos) {
            if (comment != npos && comment < equals)
                continue;
            if (!section)
                continue;
            std::string value =
                comment != npos ? line.substr(equals + 1, comment - equals - 1) : line.substr(equals + 1);
            cmIniKeyA* key = section->AddKey(line.substr(0, equals));
            if (!value.empty())
                key->SetValue(std::move(value));
        }
    }
}

std::string cmIniFileA::ToText(bool bOrder) const
{
    std::string text;
    // A name ends at its first NUL byte (that is how names compare), so only
    // that part is written: the bytes after it could otherwise turn a key
    // line into a section header when the text is loaded again.
    auto put_section = [&text](const cmIniSectionA* sec, bool order) {
        text += '[';
        text.append(sec->m_sSectionName.c_str());
        text += "]\n";
        auto put_key = [&text](const cmIniKeyA* key) {
            text.append(key->m_sKeyName.c_str());
            text += '=';
            text += key->m_sValue;
            text += '\n';
        };
        if (order) {
            KeyOrderMapA keys;
            for (const auto& entry : sec->m_keys)
                keys.emplace(entry.second->m_uiIndex, entry.second);
            for (const auto& entry : keys)
                put_key(entry.second);
        } else {
            for (const auto& entry : sec->m_keys)
                put_key(entry.second);
        }
    };
    if (bOrder) {
        SecOrderMapA secs;
        for (const auto& entry : m_sections)
            secs.emplace(entry.second->m_uiIndex, entry.second);
        for (const auto& entry : secs)
            put_section(entry.second, true);
    } else {
        for (const auto& entry : m_sections)
            put_section(entry.second, false);
    }
    return text;
}

namespace {

// Writes the text over the file in place (created or truncated). A short
// write or a failed close (full disk, quota) is reported like a failed open.
bool WriteInPlace(const std::string& fileName, const std::string& text)
{
    return write_whole_file(fileName, text.data(), text.size());
}

// Writes the text to a new file beside the target and renames it over the
// target, so that a failed write (full disk, quota) leaves the old file whole
// instead of truncated. The target of a symbolic link is replaced, the link
// kept; an existing file keeps its mode and, where allowed, its owner.
// 1 done, 0 failed, -1 no temporary file could be made (nothing changed).
int ReplaceFile(const std::string& fileName, const std::string& text)
{
    ReplaceOptions options;
    options.links = LinkPolicy::kUpdateTarget;
    options.sync = SyncPolicy::kAlways;
    CReplaceFile file;
    if (!file.open(fileName, options))
        return -1;
    if (write_full(file.fd(), text.data(), text.size()) && file.commit())
        return 1;
    const int saved = errno;
    file.abort();
    errno = saved;
    return 0;
}

}  // namespace

bool cmIniFileA::Save(const std::string& fileName, bool bOrder) const
{
    const std::string text = ToText(bOrder);
    // Devices, pipes and other special files are written as they are.
    struct stat st {};
    if (stat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return WriteInPlace(fileName, text);
    const int r = ReplaceFile(fileName, text);
    if (r >= 0)
        return r == 1;
    // No temporary file beside it (for example a directory that only lets
    // this user change the existing file): write in place as before.
    return WriteInPlace(fileName, text);
}

void cmIniFileA::Save(std::ostream& output) const
{
    const std::string text = ToText(false);
    output.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void cmIniFileA::SaveByOrder(std::ostream& output) const
{
    const std::string text = ToText(true);
    output.write(text.data(), static_cast<std::streamsize>(text.size()));
}

cmIniFileA::cmIniSectionA* cmIniFileA::AddSection(std::string sSection)
{
    sSection = TrimName(std::move(sSection));
    auto it = m_sections.find(sSection);
    if (it != m_sections.end())
        return it->second;
    cmIniSectionA* sec = new cmIniSectionA(this, sSection, m_uiNextSecIndex);
    try {
        m_sections.emplace(std::move(sSection), sec);
    } catch (...) {
        delete sec;
        throw;
    }
    ++m_uiNextSecIndex;
    return sec;
}

cmIniFileA::cmIniSectionA* cmIniFileA::GetSection(std::string sSection) const
{
    auto it = m_sections.find(TrimName(std::move(sSection)));
    return it == m_sections.end() ? nullptr : it->second;
}

void cmIniFileA::RemoveSection(std::string sSection)
{
    auto it = m_sections.find(TrimName(std::move(sSection)));
    if (it == m_sections.end())
        return;
    cmIniSectionA* sec = it->second;
    m_sections.erase(it);
    delete sec;
}

void cmIniFileA::RemoveSection(cmIniSectionA* pSection)
{
    if (!pSection)
        return;
    auto it = m_sections.find(pSection->m_sSectionName);
    // Only a section of this store is removed.
    if (it == m_sections.end() || it->second != pSection)
        return;
    m_sections.erase(it);
    delete pSection;
}

void cmIniFileA::RemoveAllSections()
{
    for (auto& entry : m_sections)
        delete entry.second;
    m_sections.clear();
}

std::string cmIniFileA::GetKeyValue(std::string sSection, std::string sKey) const
{
    const cmIniSectionA* sec = GetSection(std::move(sSection));
    return sec ? sec->GetKeyValue(std::move(sKey)) : std::string();
}

void cmIniFileA::SetKeyValue(std::string sSection, std::string sKey, std::string sValue)
{
    AddSection(std::move(sSection))->SetKeyValue(std::move(sKey), std::move(sValue));
}

bool cmIniFileA::RenameSection(std::string sSectionName, std::string sNewSectionName)
{
    cmIniSectionA* sec = GetSection(std::move(sSectionName));
    return sec && sec->SetSectionName(std::move(sNewSectionName));
}

bool cmIniFileA::RenameKey(std::string sSectionName, std::string sKeyName, std::string sNewKeyName)
{
    cmIniSectionA* sec = GetSection(std::move(sSectionName));
    if (!sec)
        return false;
    cmIniKeyA* key = sec->GetKey(std::move(sKeyName));
    return key && key->SetKeyName(std::move(sNewKeyName));
}

bool cmIniFileA::RenameSectionEntry(cmIniSectionA* pSection, std::string sNewName)
{
    if (m_sections.count(sNewName))
        return false;
    m_sections.emplace(sNewName, pSection);
    m_sections.erase(pSection->m_sSectionName);
    pSection->m_sSectionName = std::move(sNewName);
    return true;
}

std::ostream& operator<<(std::ostream& output, const cmIniFileA& ini)
{
    ini.Save(output);
    return output;
}

std::istream& operator>>(std::istream& input, cmIniFileA& ini)
{
    ini.Load(input, false);
    return input;
}

std::istream& operator>>(std::istream& input, cmIniMergeA& merge)
{
    merge.m_ini.Load(input, true);
    return input;
}

std::istream& operator>>(std::istream& input, cmIniMergeA&& merge)
{
    merge.m_ini.Load(input, true);
    return input;
}

}  // namespace cm
