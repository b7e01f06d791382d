#pragma once
// In-memory INI document: named sections holding named keys with string
// values, loaded from and saved to plain text.
//
// - Section and key names are looked up without regard to ASCII case and
//   without the spaces and tabs around the name asked for.
// - Every section and key remembers when it was created, so a file that is
//   loaded and saved with SaveByOrder comes back in its own order; the plain
//   Save writes names in case-insensitive alphabetical order.
// - Values are never trimmed or interpreted: everything between "=" and the
//   end of the line (or a "#") is the value.
//
// Text syntax read by Load, line by line (split at LF; CR before LF ignored):
//   [Section]            a section line: the text between the first "[" and
//                        the last "]" names the section (also "a=b[c]")
//   Name=value           a key line of the current section
//   # comment            "#" before "[" or before "=" cancels the line; a
//                        "#" after "=" ends the value
// Lines that are neither, and key lines above the first section, are dropped.
// The store is narrow-character: names and values are byte strings.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

namespace cm {

// Name ordering: strcasecmp of the two C strings below 0 (a name ends at its
// first NUL byte). Names differing only in ASCII case are the same name.
struct ci_less_a {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Trim the longest prefix / suffix made only of characters of `chars`, in
// place. Trim does RTrim then LTrim.
void LTrim(std::string& s, const std::string& chars);
void RTrim(std::string& s, const std::string& chars);
void Trim(std::string& s, const std::string& chars);

class cmIniFileA {
public:
    class cmIniSectionA;

    class cmIniKeyA {
        friend class cmIniSectionA;
        friend class cmIniFileA;

    public:
        void SetValue(std::string sValue);
        std::string GetValue() const;
        // false when the (trimmed) new name is already used by a key of
        // this section, this key included in another case.
        bool SetKeyName(std::string sKeyName);
        std::string GetKeyName() const;

        uint32_t m_uiIndex;  // creation index within the section

    private:
        cmIniKeyA(std::string sKeyName, cmIniSectionA* pSection, uint32_t uiIndex);
        ~cmIniKeyA() = default;
        cmIniKeyA(const cmIniKeyA&) = delete;
        cmIniKeyA& operator=(const cmIniKeyA&) = delete;

        std::string m_sKeyName;
        std::string m_sValue;
        cmIniSectionA* m_pSection;
    };

    typedef std::map<std::string, cmIniKeyA*, ci_less_a> KeyMapA;
    typedef std::map<uint32_t, cmIniKeyA*> KeyOrderMapA;

    class cmIniSectionA {
        friend class cmIniFileA;
        friend class cmIniKeyA;

    public:
        // Existing key of that name, or a new one with an empty value.
        cmIniKeyA* AddKey(std::string sKeyName);
        // null when there is no such key.
        cmIniKeyA* GetKey(std::string sKeyName) const;
        const KeyMapA& GetKeys() const { return m_keys; }
        // Empty string when the key does not exist.
        std::string GetKeyValue(std::string sKey) const;
        void SetKeyValue(std::string sKey, std::string sValue);
        void RemoveKey(std::string sKey);
        void RemoveKey(cmIniKeyA* pKey);
        void RemoveAllKeys();
        // false when the (trimmed) new name is already used by a section of
        // the store, this section included in another case.
        bool SetSectionName(std::string sSectionName);
        std::string GetSectionName() const;

        uint32_t m_uiIndex;  // creation index within the store

    private:
        cmIniSectionA(cmIniFileA* pIniFile, std::string sSectionName, uint32_t uiIndex);
        ~cmIniSectionA();
        cmIniSectionA(const cmIniSectionA&) = delete;
        cmIniSectionA& operator=(const cmIniSectionA&) = delete;

        bool RenameKeyEntry(cmIniKeyA* pKey, std::string sNewName);

        cmIniFileA* m_pIniFile;
        std::string m_sSectionName;
        KeyMapA m_keys;
        uint32_t m_uiNextKeyIndex = 0;
    };

    typedef std::map<std::string, cmIniSectionA*, ci_less_a> SecMapA;
    typedef std::map<uint32_t, cmIniSectionA*> SecOrderMapA;

    cmIniFileA() = default;
    ~cmIniFileA();

    // false when the file cannot be opened or read; the store is then left
    // unchanged (also when not merging). Without bMerge all sections are
    // removed before the new ones are read.
    bool Load(const std::string& fileName, bool bMerge = false);
    void Load(std::istream& input, bool bMerge = false);
    // Writes the file in creation order when bOrder is true, else in name
    // order. A regular (or new) file is replaced through a temporary file
    // beside it, so a failed save leaves the old content whole. false when the
    // file cannot be written or the text could not be written completely.
    bool Save(const std::string& fileName, bool bOrder = false) const;
    void Save(std::ostream& output) const;
    void SaveByOrder(std::ostream& output) const;

    // Existing section of that name, or a new empty one.
    cmIniSectionA* AddSection(std::string sSection);
    // null when there is no such section.
    cmIniSectionA* GetSection(std::string sSection) const;
    const SecMapA& GetSections() const { return m_sections; }
    void RemoveSection(std::string sSection);
    void RemoveSection(cmIniSectionA* pSection);
    void RemoveAllSections();

    // Empty string when the section or the key does not exist.
    std::string GetKeyValue(std::string sSection, std::string sKey) const;
    // Creates the section and the key as needed; the value is stored as given.
    void SetKeyValue(std::string sSection, std::string sKey, std::string sValue);
    // false when there is no such section (key) or the new name is taken.
    bool RenameSection(std::string sSectionName, std::string sNewSectionName);
    bool RenameKey(std::string sSectionName, std::string sKeyName, std::string sNewKeyName);

private:
    cmIniFileA(const cmIniFileA&) = delete;
    cmIniFileA& operator=(const cmIniFileA&) = delete;

    bool RenameSectionEntry(cmIniSectionA* pSection, std::string sNewName);
    std::string ToText(bool bOrder) const;

    SecMapA m_sections;
    uint32_t m_uiNextSecIndex = 0;
};

typedef cmIniFileA cmIniFile;
typedef cmIniFileA::cmIniSectionA cmIniSectionA;
typedef cmIniFileA::cmIniKeyA cmIniKeyA;

// Reading a stream into a cmIniMergeA loads it into the wrapped store in
// merge mode: `in >> cm::cmIniMergeA(ini);`.
class cmIniMergeA {
public:
    explicit cmIniMergeA(cmIniFileA& ini) : m_ini(ini) {}
    cmIniFileA& m_ini;
};

std::ostream& operator<<(std::ostream& output, const cmIniFileA& ini);  // name-order Save
std::istream& operator>>(std::istream& input, cmIniFileA& ini);         // Load, no merge
std::istream& operator>>(std::istream& input, cmIniMergeA&& merge);     // Load, merge
std::istream& operator>>(std::istream& input, cmIniMergeA& merge);

}  // namespace cm
