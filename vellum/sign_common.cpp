#include "vellum/sign_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "common/bytes.h"
#include "common/os/linux/platform.h"
#include "vellum/settings.h"
#include "vellum/strutil.h"

ENUM_SIGN_MODE sign_mode_of(const std::string& state)
{
    if (state == "extract")
        return SIGN_MODE_EXTRACT;
    if (state == "inject")
        return SIGN_MODE_INJECT;
    return SIGN_MODE_LOCAL;
}

bool read_sign_mode(ENUM_SIGN_MODE& mode)
{
    std::string state;
    if (!get_sign_state(state)) {
        std::printf("failed to get sign state\n");
        return false;
    }
    mode = sign_mode_of(state);
    return true;
}

std::string sign_base_name(const std::string& path)
{
    return base_name(path);
}

bool can_open(const std::string& path, bool for_write)
{
    int fd = open(path.c_str(), (for_write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& data)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        errno = EINVAL;
    }
    if (ok) {
        data.assign(static_cast<size_t>(st.st_size), 0);
        ok = pread_full(fd, data.data(), data.size(), 0);
    }
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

namespace {

// Writes a temporary file beside the file path names (through links), with
// that file's mode, by body, and renames it over that file.
bool replace_with(const std::string& given, const std::function<bool(int fd)>& body)
{
    ReplaceOptions options;
    options.links = LinkPolicy::kUpdateTarget;
    options.mode = 0644;
    options.apply_umask = false;
    CReplaceFile file;
    if (!file.open(given, options))
        return false;
    if (body(file.fd()) && file.commit())
        return true;
    const int e = errno;
    file.abort();
    errno = e;
    return false;
}

}  // namespace

bool replace_file(const std::string& path, const uint8_t* data, size_t size)
{
    return replace_with(path, [&](int fd) { return write_full(fd, data, size); });
}

bool write_new_file(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_full(fd, data, size);
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    errno = e;
    return ok;
}

std::string exchange_name(const std::string& base, int index)
{
    return "si_" + base + "_0" + std::to_string(index) + ".bin";
}

bool write_exchange_file(const std::string& dir, const std::string& name, const uint8_t* data,
                         size_t size)
{
    if (!write_new_file(dir + name, data, size)) {
        std::printf("failed to create %s,err=%d\n", name.c_str(), errno);
        return false;
    }
    return true;
}

bool extract_exchange_file(const std::string& dir, const std::string& name, const uint8_t* data,
                           size_t size)
{
    std::printf("extract data into %s...\n", name.c_str());
    return write_exchange_file(dir, name, data, size);
}

int inject_code(ENUM_INJECT_RESULT result, int missing)
{
    switch (result) {
    case INJECT_OK: return 0;
    case INJECT_MISSING: return missing;
    case INJECT_OPEN: return missing - 1;
    case INJECT_SIZE: return missing - 2;
    }
    return missing - 2;
}

ENUM_INJECT_RESULT read_inject_file(const std::string& dir, const std::string& name,
                                    std::initializer_list<size_t> sizes, bool reverse,
                                    std::vector<uint8_t>& sig)
{
    std::string path = dir + name;
    if (!exist_file(path)) {
        std::printf("%s is not exist\n", path.c_str());
        return INJECT_MISSING;
    }
    if (!read_whole_file(path, sig)) {
        std::printf("failed to open %s,err=%d\n", name.c_str(), errno);
        return INJECT_OPEN;
    }
    if (std::find(sizes.begin(), sizes.end(), sig.size()) == sizes.end()) {
        std::printf("%s is an invalid signature\n", name.c_str());
        return INJECT_SIZE;
    }
    if (reverse && sig.size() != 64)
        std::reverse(sig.begin(), sig.end());
    return INJECT_OK;
}

void put_sign_nonce(uint8_t* field8)
{
    std::memset(field8, 0, 8);
    std::string nonce;
    if (!get_sign_nonce(nonce) || nonce.empty())
        return;
    if (nonce.compare(0, 2, "0x") == 0) {
        uint64_t v = std::strtoull(nonce.c_str() + 2, nullptr, 16);
        put_le64(field8, v);
        return;
    }
    std::memcpy(field8, nonce.data(), std::min<size_t>(nonce.size(), 8));
}

uint32_t sign_flag_value()
{
    uint32_t v = 0;
    if (!get_sign_flag(v))
        v = 0;
    return v;
}

uint32_t sign_version_value()
{
    uint32_t v = 0;
    if (!get_sign_ver(v))
        v = 0;
    return v;
}

bool current_chip_in(const char* key)
{
    std::string chip;
    get_ini_key_val("select_chip", chip);
    return is_chip_in_set(key, chip);
}

std::string path_join(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool prepare_work_dir(const std::string& name, std::string& dir, std::string& work)
{
    if (!get_sign_data_dir(dir))
        return false;
    work = dir + name;
    bool ok = exist_dir(work) ? remove_dir(work, false) : create_dir(work) == 0;
    if (!ok)
        std::printf("failed to prepare %s,err=%d\n", work.c_str(), errno);
    return ok;
}

void keep_release_time(const uint8_t* t)
{
    if (std::getenv("SOURCE_DATE_EPOCH"))
        return;
    struct tm tm {};
    tm.tm_year = get_le16(t) - 1900;
    tm.tm_mon = t[2] - 1;
    tm.tm_mday = t[3];
    tm.tm_hour = t[4];
    tm.tm_min = t[5];
    tm.tm_sec = t[6];
    if (get_le16(t) < 1970 || t[2] < 1 || t[2] > 12 || t[3] < 1 || t[3] > 31 || t[4] > 23 ||
        t[5] > 59 || t[6] > 59)
        return;
    time_t when = timegm(&tm);
    if (when < 0)
        return;
    setenv("SOURCE_DATE_EPOCH", std::to_string(static_cast<long long>(when)).c_str(), 1);
}

bool replace_file_from(const std::string& path, const std::string& src)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    bool ok = replace_with(path, [&](int fd) {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0;
            if (!write_full(fd, buf.data(), static_cast<size_t>(n)))
                return false;
        }
    });
    int e = errno;
    close(in);
    errno = e;
    return ok;
}
