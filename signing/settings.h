#pragma once
// Persistent state of vellum: section "System" of setting.ini in the home
// folder (VELLUM_HOME, or the folder of the executable). A run loads the file
// once, under a shared lock (when it may open the lock file), and every
// getter reads that copy. A writer takes
// the exclusive lock, loads the file again, changes the section, replaces the
// file in creation order and unlocks; the next getter then loads the new file.
// Values are used exactly as stored (no trimming).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cmIniFile.h"

// Folder of vellum's own state (setting.ini, openssl.cnf, the default out/
// and the default outputs): the value of VELLUM_HOME when that is set and not
// empty (a trailing "/" dropped), else get_program_dir().
std::string get_home_dir();

// false after printing a line naming VELLUM_HOME when it is set but names no
// existing folder; true when it is unset, empty or a folder.
bool check_home_dir();

// get_home_dir() + "/setting.ini".
std::string get_setting_path();

// How many times this run has read setting.ini (tests).
size_t settings_load_count();
// Forgets the copy this run has read, so the next getter reads the file
// (tests that rewrite setting.ini between calls).
void reload_settings();

// One change of setting.ini: the constructor takes the exclusive lock on the
// lock file setting.ini.lock beside it (made mode 0600) and loads the file;
// save() replaces it whole, never in place; the destructor unlocks. Without
// a lock file (a folder the user may not write) or the lock (another run
// holds it past VELLUM_LOCK_TIMEOUT seconds, 30 by default), a line on
// standard error says why and loaded() is false.
class CSettingsChange {
public:
    CSettingsChange();
    ~CSettingsChange();
    CSettingsChange(const CSettingsChange&) = delete;
    CSettingsChange& operator=(const CSettingsChange&) = delete;

    // false when setting.ini could not be read.
    bool loaded() const { return m_bLoaded; }
    cm::cmIniFileA& ini() { return m_ini; }
    // The System section to change. null after printing what failed, as
    // step 1 or 2 of the command's numbered failure lines (failed names the
    // command: "setting chip failed,"): 1 setting.ini could not be read
    // (code = open_code), 2 it has no System section (code = section_code).
    cm::cmIniSectionA* system_section(const char* failed, int open_code, int section_code,
                                      int& code);
    // Saves in creation order; false when the file could not be written.
    bool save();

private:
    int m_iLock = -1;
    bool m_bLoaded = false;
    cm::cmIniFileA m_ini;
};

// Copies the value of key into value. false (value untouched) with one of
// "failed to open setting.ini", "failed to get System section",
// "failed to get key = " + key.
bool get_ini_key_val(const std::string& key, std::string& value);
// get_ini_key_val without any line.
bool find_ini_key_val(const std::string& key, std::string& value);

// Command ss; "null" is the clear marker, "" leaves a key as it is (all seven
// empty clears them all).
//  0 ok; -1 file unreadable; -2 no System section; -3 out is not an existing
//  directory; -4 algo is not "sm2", "ec" or "null".
int set_sign_argument(const std::string& state, const std::string& out, const std::string& flag,
                      const std::string& version, const std::string& nonce,
                      const std::string& cert, const std::string& algo);

// Command cc: selects chip when it is in support_chip.
//  0 ok; -1 file unreadable; -2 no System section; -3 not supported.
int set_chip(const std::string& chip);

// Splits text at every delimiter; every element is trimmed. "a||b" gives
// a, "", b; "a|" gives a; "|a" gives "", a.
void split_string(std::string text, const std::string& delimiter,
                  std::vector<std::string>& elements);

// True when chip equals (byte-exact) one trimmed element of the "|" list in
// key. A missing key prints get_ini_key_val's message and gives false.
bool is_chip_in_set(const std::string& key, const std::string& chip);

// Directory for offline exchange files, ending in "/": sign_out, or, when
// that is empty, "out" beside the executable (created when missing). false
// when sign_out is unreadable or names no existing directory
// (prints dir + " is not existed").
bool get_sign_data_dir(std::string& dir, bool quiet = false);

// Offline state (sign_state) as stored. false when it cannot be read.
bool get_sign_state(std::string& state);

// using_hsm: true with flag := (value == "true") when the key is readable and
// not empty; otherwise false and flag untouched.
bool get_hsm_flag(bool& flag);

// hsm_engine_id, or "" when it cannot be read.
std::string get_hsm_engine_id();

// sign_algo: true only for "sm2" or "ec"; another non-empty value empties algo.
bool get_sign_algo(std::string& algo);

// sign_cert: true when not empty and an existing file.
bool get_sign_cert(std::string& cert);

// sign_nonce, cut to 18 characters when it starts with "0x", else to 8.
// true whenever the key is readable (also when empty).
bool get_sign_nonce(std::string& nonce);

// sign_flag / sign_soft_version read as base 16 ("0x" allowed, cut to 32
// bits); 0 for an empty or non-hex value. false (value untouched) when the
// key cannot be read.
bool get_sign_flag(uint32_t& value);
bool get_sign_ver(uint32_t& value);
