#include "packers/pack_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/ZTBoot.h"
#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "common/source_date.h"

namespace packers {

namespace {

constexpr size_t kCopyBlock = 1 << 20;

// Temporary output names, kept where a signal handler can reach them. A
// program has at most a few outputs open at once.
constexpr int kMaxTempSlots = 4;
char g_szTempPath[kMaxTempSlots][PATH_MAX];
volatile sig_atomic_t g_bTempUsed[kMaxTempSlots];

extern "C" void remove_temps_and_die(int sig)
{
    for (int i = 0; i < kMaxTempSlots; ++i)
        if (g_bTempUsed[i])
            unlink(g_szTempPath[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_cleanup_handlers()
{
    static bool s_bInstalled = false;
    if (s_bInstalled)
        return;
    s_bInstalled = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = remove_temps_and_die;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

int claim_slot(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kMaxTempSlots; ++i) {
        if (!g_bTempUsed[i]) {
            std::memcpy(g_szTempPath[i], path.c_str(), path.size() + 1);
            g_bTempUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void release_slot(int slot)
{
    if (slot >= 0)
        g_bTempUsed[slot] = 0;
}

void put_tm(const struct tm& t, uint8_t* p)
{
    put_le16(p, static_cast<uint16_t>(t.tm_year + 1900));
    p[2] = static_cast<uint8_t>(t.tm_mon + 1);
    p[3] = static_cast<uint8_t>(t.tm_mday);
    p[4] = static_cast<uint8_t>(t.tm_hour);
    p[5] = static_cast<uint8_t>(t.tm_min);
    p[6] = static_cast<uint8_t>(t.tm_sec);
}

}  // namespace

const char* ztboot_error_text(int code)
{
    switch (code) {
    case ZTBOOT_ERR_NO_BUFFER: return "empty file";
    case ZTBOOT_ERR_CRC: return "checksum mismatch";
    case ZTBOOT_ERR_TAG: return "not a loader container (wrong tag)";
    case ZTBOOT_ERR_MERGE_VERSION: return "merge version out of range";
    case ZTBOOT_ERR_BOUNDS: return "header, table or entry outside the file";
    default: return "not a valid loader container";
    }
}

std::string errno_text()
{
    return std::strerror(errno);
}

bool CMemSource::Read(uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(m_uiSize, off, n))
        return false;
    if (n)
        std::memcpy(buf, m_pData + off, n);
    return true;
}

CFileSource::~CFileSource()
{
    if (m_iFd >= 0)
        close(m_iFd);
}

std::unique_ptr<CFileSource> CFileSource::Open(const std::string& path, std::string& err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = path + ": cannot open: " + errno_text();
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + ": not a regular file";
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<CFileSource>(new CFileSource(fd, static_cast<uint64_t>(st.st_size)));
}

bool CFileSource::Read(uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(m_uiSize, off, n))
        return false;
    return pread_full(m_iFd, buf, n, off);
}

CAtomicFile::~CAtomicFile()
{
    Discard();
}

void CAtomicFile::Discard()
{
    if (m_iFd >= 0) {
        close(m_iFd);
        m_iFd = -1;
    }
    if (!m_sTemp.empty()) {
        unlink(m_sTemp.c_str());
        m_sTemp.clear();
    }
    release_slot(m_iSlot);
    m_iSlot = -1;
}

bool CAtomicFile::Open(const std::string& target, std::string& err)
{
    Discard();
    install_cleanup_handlers();
    m_sTarget = target;
    m_uiWritten = 0;
    std::string base = target.substr(target.find_last_of('/') + 1);
    if (base.empty()) {
        err = target + ": not a file name";
        return false;
    }
    std::string tmpl = dir_of(target) + "/." + base + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        err = target + ": cannot create: " + errno_text();
        return false;
    }
    m_iFd = fd;
    m_sTemp = buf.data();
    m_iSlot = claim_slot(m_sTemp);
    // mkstemp makes the file 0600; give it the permissions of a plain create.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return true;
}

bool CAtomicFile::Write(const void* data, size_t n, std::string& err)
{
    if (!write_full(m_iFd, data, n)) {
        err = m_sTarget + ": write failed: " + errno_text();
        return false;
    }
    m_uiWritten += n;
    return true;
}

bool CAtomicFile::WriteZeros(uint64_t n, std::string& err)
{
    static const uint8_t zeros[4096] = {};
    while (n) {
        size_t chunk = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
        if (!Write(zeros, chunk, err))
            return false;
        n -= chunk;
    }
    return true;
}

bool CAtomicFile::Commit(std::string& err)
{
    if (m_iFd < 0) {
        err = m_sTarget + ": not open";
        return false;
    }
    if (fsync(m_iFd) != 0 && errno != EINVAL && errno != EROFS) {
        err = m_sTarget + ": write failed: " + errno_text();
        Discard();
        return false;
    }
    if (close(m_iFd) != 0) {
        m_iFd = -1;
        err = m_sTarget + ": write failed: " + errno_text();
        Discard();
        return false;
    }
    m_iFd = -1;
    if (rename(m_sTemp.c_str(), m_sTarget.c_str()) != 0) {
        err = m_sTarget + ": cannot replace: " + errno_text();
        Discard();
        return false;
    }
    m_sTemp.clear();
    release_slot(m_iSlot);
    m_iSlot = -1;
    return true;
}

bool copy_range(const CSource& src, const std::string& src_name, uint64_t off, uint64_t n,
                CAtomicFile& out, std::string& err, CDigestSink* digest)
{
    if (!in_bounds(src.Size(), off, n)) {
        err = src_name + ": data outside the file";
        return false;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(n < kCopyBlock ? n : kCopyBlock));
    while (n) {
        size_t chunk = n < buf.size() ? static_cast<size_t>(n) : buf.size();
        if (!src.Read(off, buf.data(), chunk)) {
            err = src_name + ": read failed";
            return false;
        }
        if (digest)
            digest->Update(buf.data(), chunk);
        if (!out.Write(buf.data(), chunk, err))
            return false;
        off += chunk;
        n -= chunk;
    }
    return true;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out, std::string& err,
                     uint64_t max_size)
{
    auto src = CFileSource::Open(path, err);
    if (!src)
        return false;
    if (src->Size() > max_size) {
        err = path + ": file too large";
        return false;
    }
    out.resize(static_cast<size_t>(src->Size()));
    if (!src->Read(0, out.data(), out.size())) {
        err = path + ": read failed";
        return false;
    }
    return true;
}

bool write_whole_file(const std::string& path, const uint8_t* data, size_t n, std::string& err)
{
    CAtomicFile out;
    return out.Open(path, err) && out.Write(data, n, err) && out.Commit(err);
}

bool make_dirs(const std::string& path, std::string& err)
{
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty() || cur == "." || cur == "..")
            continue;
        if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) {
            err = cur + ": cannot create directory: " + errno_text();
            return false;
        }
        struct stat st {};
        if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            err = cur + ": not a directory";
            return false;
        }
    }
    return true;
}

bool release_time_from_epoch(const char* text, uint8_t* p)
{
    struct tm tm {};
    if (!source_date_tm(text, tm))
        return false;
    put_tm(tm, p);
    return true;
}

void put_release_time(uint8_t* p)
{
    if (release_time_from_epoch(std::getenv("SOURCE_DATE_EPOCH"), p))
        return;
    time_t now = time(nullptr);
    struct tm tm {};
    if (!localtime_r(&now, &tm)) {
        std::memset(p, 0, 7);
        return;
    }
    put_tm(tm, p);
}

bool is_safe_relative_path(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        if (!is_safe_name(path.substr(pos, next - pos)))
            return false;
        pos = next + 1;
    }
    return true;
}

}  // namespace packers
