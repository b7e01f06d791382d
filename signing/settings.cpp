#include "signing/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/strutil.h"

namespace {

const char* const kSection = "System";

// setting.ini as this run read it.
struct STRUCT_LOADED {
    std::unique_ptr<cm::cmIniFileA> ini;  // null until read
    bool ok = false;
    size_t loads = 0;
};
STRUCT_LOADED& read_copy()
{
    static STRUCT_LOADED l;
    return l;
}

std::string lock_path()
{
    return get_setting_path() + ".lock";
}

// Seconds a run waits for the settings lock before it gives up.
constexpr long kDefaultLockTimeout = 30;

long lock_timeout()
{
    const char* text = std::getenv("VELLUM_LOCK_TIMEOUT");
    if (!text || !*text)
        return kDefaultLockTimeout;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0)
        return kDefaultLockTimeout;
    return v;
}

// Takes the lock how on fd (the lock file lock). A lock held by another run
// is waited for; after a second the wait is named on standard error, and
// after lock_timeout() seconds the run gives up. false after a line saying
// why (errno EWOULDBLOCK when it gave up).
bool take_lock(int fd, int how, const std::string& lock)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const long timeout = lock_timeout();
    bool said = false;
    for (;;) {
        if (flock(fd, how | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            const int e = errno;
            say_err("vellum: cannot lock %s: %s\n", lock.c_str(), std::strerror(e));
            errno = e;
            return false;
        }
        const auto waited = Clock::now() - start;
        if (waited >= std::chrono::seconds(timeout)) {
            say_err(
                         "vellum: gave up waiting for %s after %ld s (VELLUM_LOCK_TIMEOUT): another run "
                         "holds it\n",
                         lock.c_str(), timeout);
            errno = EWOULDBLOCK;
            return false;
        }
        if (!said && waited >= std::chrono::seconds(1)) {
            say_err("vellum: waiting for %s held by another run\n", lock.c_str());
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Opens the lock file, made mode 0600 when it is new, so that only its owner
// can take the lock; a lock file of this user's from before with more rights
// is narrowed to 0600. Anything but a plain file at its name (a link
// included) is refused. -1 with errno.
int open_lock_file(bool create)
{
    const std::string lock = lock_path();
    int fd = create ? open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600) : -1;
    if (fd < 0)
        fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        fchmod(fd, 0600);
    return fd;
}

// The read copy, loaded on first use under the shared lock. null when
// setting.ini could not be read. A reader that cannot open the lock file
// (none made yet, or another user's) reads without it: writers only ever
// replace setting.ini whole, so every reader sees one whole version.
cm::cmIniFileA* settings()
{
    STRUCT_LOADED& l = read_copy();
    if (!l.ini) {
        CFd lock(open_lock_file(false));
        bool locked = true;
        if (lock.get() >= 0 && !take_lock(lock.get(), LOCK_SH, lock_path()))
            locked = errno != EWOULDBLOCK;  // a lock file system cannot lock: one whole version still
        l.ini = std::make_unique<cm::cmIniFileA>();
        l.ok = locked && l.ini->Load(get_setting_path());
        ++l.loads;
    }
    return l.ok ? l.ini.get() : nullptr;
}

// Value of key in section System; false with the getter messages (when
// report is set).
bool read_key(const std::string& key, std::string& value, bool report = true)
{
    cm::cmIniFileA* ini = settings();
    if (!ini) {
        if (report)
            say("failed to open setting.ini\n");
        return false;
    }
    cm::cmIniSectionA* section = ini->GetSection(kSection);
    if (!section) {
        if (report)
            say("failed to get System section\n");
        return false;
    }
    cm::cmIniKeyA* k = section->GetKey(key);
    if (!k) {
        if (report)
            say("failed to get key = %s\n", key.c_str());
        return false;
    }
    value = k->GetValue();
    return true;
}

// Writes the settings in creation order, under the exclusive lock. A
// setting.ini that is a plain file (through links) is replaced whole by a
// file written beside it, never rewritten in place, so that a reader without
// the lock still reads one whole version; when its folder may not be written
// that is said and the change fails. A device or pipe is written as it is.
bool write_settings(const cm::cmIniFileA& ini)
{
    std::ostringstream text;
    ini.SaveByOrder(text);
    const std::string bytes = text.str();
    const std::string path = get_setting_path();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return write_whole_file(path, bytes.data(), bytes.size());
    // Only a user who may write setting.ini itself changes it.
    if (access(path.c_str(), F_OK) == 0 && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    ReplaceOptions options;
    options.links = LinkPolicy::kUpdateTarget;
    options.sync = SyncPolicy::kAlways;
    CReplaceFile file;
    if (!file.open(path, options)) {
        say_err("vellum: setting.ini cannot be replaced in %s (%s): not changed\n",
                     dir_of(path).c_str(), std::strerror(errno));
        return false;
    }
    return write_full(file.fd(), bytes.data(), bytes.size()) && file.commit();
}

bool read_hex_u32(const char* key, uint32_t& value)
{
    std::string text;
    if (!get_ini_key_val(key, text))
        return false;
    if (!text.empty() && is_hex_string(text))
        value = static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 16));
    else
        value = 0;
    return true;
}

}  // namespace

std::string get_home_dir()
{
    const char* home = std::getenv("VELLUM_HOME");
    if (!home || !*home)
        return get_program_dir();
    std::string dir = home;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

bool check_home_dir()
{
    const char* home = std::getenv("VELLUM_HOME");
    if (!home || !*home)
        return true;
    struct stat st;
    if (stat(home, &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    say("VELLUM_HOME=%s is not an existing folder\n", home);
    return false;
}

std::string get_setting_path()
{
    return get_home_dir() + "/setting.ini";
}

size_t settings_load_count()
{
    return read_copy().loads;
}

void reload_settings()
{
    read_copy().ini.reset();
}

CSettingsChange::CSettingsChange()
{
    // A change needs the lock file: without it a reader could meet the file
    // half written, or a second change undo this one.
    m_iLock = open_lock_file(true);
    if (m_iLock < 0) {
        say_err("vellum: cannot change setting.ini: no lock file %s (%s)\n", lock_path().c_str(),
                     std::strerror(errno));
        return;
    }
    if (!take_lock(m_iLock, LOCK_EX, lock_path()))
        return;
    m_bLoaded = m_ini.Load(get_setting_path());
    ++read_copy().loads;
}

CSettingsChange::~CSettingsChange()
{
    if (m_iLock >= 0)
        close(m_iLock);
}

bool CSettingsChange::save()
{
    const bool ok = m_bLoaded && write_settings(m_ini);
    reload_settings();
    return ok;
}

cm::cmIniSectionA* CSettingsChange::system_section(const char* failed, int open_code,
                                                   int section_code, int& code)
{
    if (!loaded()) {
        say("%s1.failed to open setting.ini\n", failed);
        code = open_code;
        return nullptr;
    }
    cm::cmIniSectionA* section = m_ini.GetSection(kSection);
    if (!section) {
        say("%s2.failed to get System section\n", failed);
        code = section_code;
    }
    return section;
}

bool get_ini_key_val(const std::string& key, std::string& value)
{
    return read_key(key, value);
}

bool find_ini_key_val(const std::string& key, std::string& value)
{
    return read_key(key, value, false);
}

void split_string(std::string text, const std::string& delimiter,
                  std::vector<std::string>& elements)
{
    elements.clear();
    if (delimiter.empty()) {
        if (!text.empty())
            elements.push_back(trim(text));
        return;
    }
    for (;;) {
        size_t pos = text.find(delimiter);
        if (pos == std::string::npos) {
            if (!text.empty())
                elements.push_back(trim(text));
            return;
        }
        elements.push_back(rtrim(ltrim(text.substr(0, pos))));
        text.erase(0, pos + delimiter.size());
    }
}

bool is_chip_in_set(const std::string& key, const std::string& chip)
{
    std::string list;
    get_ini_key_val(key, list);
    std::vector<std::string> chips;
    split_string(list, "|", chips);
    for (const auto& c : chips)
        if (c == chip)
            return true;
    return false;
}

int set_chip(const std::string& chip)
{
    CSettingsChange change;
    int code = 0;
    cm::cmIniSectionA* section = change.system_section("setting chip failed,", -1, -2, code);
    if (!section)
        return code;
    std::vector<std::string> chips;
    split_string(section->GetKeyValue("support_chip"), "|", chips);
    if (chips.empty()) {
        say("setting chip failed,3.%s is not in the support list\n", chip.c_str());
        say("no chip is listed: fill the key support_chip of section System in %s\n",
                    get_setting_path().c_str());
        return -3;
    }
    for (const auto& c : chips) {
        if (c != chip)
            continue;
        section->SetKeyValue("select_chip", c);
        if (!change.save()) {
            say("setting chip failed,4.failed to save setting.ini\n");
            return -4;
        }
        say("setting chip ok.\n");
        return 0;
    }
    say("setting chip failed,3.%s is not in the support list\n", chip.c_str());
    return -3;
}

int set_sign_argument(const std::string& state, const std::string& out, const std::string& flag,
                      const std::string& version, const std::string& nonce,
                      const std::string& cert, const std::string& algo)
{
    CSettingsChange change;
    int code = 0;
    cm::cmIniSectionA* section = change.system_section("setting sign argument failed,", -1, -2, code);
    if (!section)
        return code;
    if (!out.empty() && out != "null" && !exist_dir(out)) {
        say("setting sign argument failed,3.%s is not existed\n", out.c_str());
        return -3;
    }
    if (!algo.empty() && algo != "sm2" && algo != "ec" && algo != "null") {
        say("setting sign algo failed,4.%s is not accepted\n", algo.c_str());
        return -4;
    }
    const std::pair<const char*, const std::string*> keys[] = {
        {"sign_state", &state},  {"sign_out", &out},     {"sign_flag", &flag},
        {"sign_soft_version", &version}, {"sign_nonce", &nonce}, {"sign_cert", &cert},
        {"sign_algo", &algo},
    };
    bool all_empty = true;
    for (const auto& k : keys)
        all_empty = all_empty && k.second->empty();
    if (all_empty) {
        say("clear all of sign arguments\n");
        for (const auto& k : keys)
            section->SetKeyValue(k.first, "");
    } else {
        for (const auto& k : keys) {
            if (k.second->empty())
                continue;
            section->SetKeyValue(k.first, *k.second == "null" ? std::string() : *k.second);
        }
    }
    if (!change.save()) {
        say("setting sign argument failed,5.failed to save setting.ini\n");
        return -5;
    }
    say("setting sign argument ok.\n");
    return 0;
}

bool get_sign_data_dir(std::string& dir, bool quiet)
{
    if (!get_ini_key_val("sign_out", dir))
        return false;
    if (dir.empty()) {
        dir = get_home_dir() + "/out/";
        if (!exist_dir(dir))
            create_dir(dir);
    }
    if (!exist_dir(dir)) {
        if (!quiet)
            say("%s is not existed\n", dir.c_str());
        return false;
    }
    if (dir.back() != '/')
        dir += '/';
    return true;
}

bool get_sign_state(std::string& state)
{
    return get_ini_key_val("sign_state", state);
}

bool get_hsm_flag(bool& flag)
{
    std::string v;
    if (!get_ini_key_val("using_hsm", v) || v.empty())
        return false;
    flag = (v == "true");
    return true;
}

std::string get_hsm_engine_id()
{
    std::string id;
    if (!get_ini_key_val("hsm_engine_id", id))
        return std::string();
    return id;
}

bool get_sign_algo(std::string& algo)
{
    if (!get_ini_key_val("sign_algo", algo) || algo.empty())
        return false;
    if (algo == "sm2" || algo == "ec")
        return true;
    algo.clear();
    return false;
}

bool get_sign_cert(std::string& cert)
{
    if (!get_ini_key_val("sign_cert", cert))
        return false;
    return !cert.empty() && exist_file(cert);
}

bool get_sign_nonce(std::string& nonce)
{
    if (!get_ini_key_val("sign_nonce", nonce))
        return false;
    if (nonce.compare(0, 2, "0x") == 0)
        nonce = nonce.substr(0, 18);
    else
        nonce = nonce.substr(0, 8);
    return true;
}

bool get_sign_flag(uint32_t& value)
{
    return read_hex_u32("sign_flag", value);
}

bool get_sign_ver(uint32_t& value)
{
    return read_hex_u32("sign_soft_version", value);
}
