/*
 * Gathers what one run does in the process-wide g_rec and turns it into a JSON line appended to
 * the record. record_begin decides whether the run is recorded, so it has to come first; until it
 * sets enabled, the other record calls change nothing. Key, read and write calls then fill g_rec,
 * while standard output passes through tee_write to catch the message. line_json is a snapshot of
 * that state, taken by record_before_put_in_place or, failing that, by record_end, which comes
 * last and settles the exit status.
 */
#include "signing/record.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/json.h"
#include "common/md5.h"
#include "common/os/linux/platform.h"
#include "common/source_date.h"
#include "common/version.h"
#include "common/say.h"
#include "signing/keys.h"
#include "signing/settings.h"
#include "signing/sign_common.h"

namespace {

// The command words whose runs are recorded.
const char* const kRecorded[] = {"kk", "lk", "sl", "vl", "sb", "vb", "sd", "vd", "si",
                                 "vi", "sf", "vf", "mcr", "sh", "vh", "otp"};

// One entry per path as the caller spelled it: "a" and "./a" make two entries.
struct STRUCT_RECORD_FILE {
    std::string path;
    bool exchange = false;
    std::string before;  // digest of what was read, empty when not read
    std::string after;   // digest of what was written (empty: not written, or a secret)
    bool written = false;
    uint64_t size = 0;
};

struct STRUCT_RECORD {
    bool enabled = false;
    std::string file;  // the record
    std::string command;
    std::vector<std::string> args;
    std::string sign_dir;  // real path of the sign data folder, when it has one
    std::string key;       // the key object, as JSON, once one was loaded
    bool key_private = false;
    std::vector<STRUCT_RECORD_FILE> files;
    std::string last_line;  // the last line printed
    std::string partial;    // the line being printed
    bool written = false;   // the line is in the record
    // Set by record_before_put_in_place; record_end then returns RECORD_FAILED without trying to
    // write again.
    bool failed = false;    // a line could not be written
    bool put_failed = false;
};

STRUCT_RECORD g_rec;

// Standard output while recording: everything goes on to descriptor 1 as
// before, and the last whole line is kept for the record's message. A
// failing stream changes nothing in the run (as without a record).
ssize_t tee_write(void*, const char* buf, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
            // "ab\r\n" is kept as "ab", but a carriage return inside the line stays:
            // "10%\r20%\r\n" gives "10%\r20%". An empty line also replaces last_line.
            if (!g_rec.partial.empty() && g_rec.partial.back() == '\r')
                g_rec.partial.pop_back();
            g_rec.last_line = g_rec.partial;
            g_rec.partial.clear();
        } else if (g_rec.partial.size() < 4096) {
            // Characters past 4096 are cut from the message only; the output itself stays whole.
            g_rec.partial += buf[i];
        }
    }
    (void)write_full(STDOUT_FILENO, buf, n);
    return static_cast<ssize_t>(n);
}

void tee_stdout()
{
    cookie_io_functions_t io = {};
    io.write = tee_write;
    // Text still buffered in the old stream must go out before the new stream prints, or the order
    // would change.
    std::fflush(stdout);
    if (FILE* f = fopencookie(nullptr, "w", io)) {
        // Line buffering hands each finished line to tee_write at its newline. Text without one
        // may wait in the buffer, hence the fflush calls before line_json.
        std::setvbuf(f, nullptr, _IOLBF, 0);
        stdout = f;
    }
}

// Resolves the folder only, so it works for a file that does not exist yet, and a link counts
// where it stands. "b.bin" gives the real path of ".", "/b.bin" gives "/". If realpath fails, the
// folder is returned as spelled.
std::string real_dir_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* real = realpath(dir.c_str(), nullptr);
    std::string out = real ? real : dir;
    std::free(real);
    return out;
}

// Files of the run's own work folder are its business, not the record's.
bool in_work_dir(const std::string& path)
{
    const std::string work = run_work_dir();
    if (work.empty())
        return false;
    char* real = realpath(work.c_str(), nullptr);
    const std::string w = real ? real : work;
    std::free(real);
    const std::string dir = real_dir_of(path);
    // The slash belongs to the compared prefix, so with w = "/tmp/w1" the folder "/tmp/w10" does
    // not match while "/tmp/w1/x" does.
    return dir == w || dir.compare(0, w.size() + 1, w + "/") == 0;
}

// Finds or adds the entry for path; null for a work-folder file. The pointer leads into
// g_rec.files, so it is good only until the next entry is added.
STRUCT_RECORD_FILE* file_entry(const std::string& path)
{
    for (STRUCT_RECORD_FILE& f : g_rec.files)
        if (f.path == path)
            return &f;
    if (in_work_dir(path))
        return nullptr;
    STRUCT_RECORD_FILE f;
    f.path = path;
    // Only files directly in the sign data folder match; one in a subfolder does not.
    f.exchange = !g_rec.sign_dir.empty() && real_dir_of(path) == g_rec.sign_dir;
    g_rec.files.push_back(f);
    return &g_rec.files.back();
}

std::string iso_time()
{
    struct tm tm {};
    // A SOURCE_DATE_EPOCH that source_date_tm accepts replaces the clock; otherwise gmtime_r
    // supplies the UTC time that the Z suffix promises.
    if (!source_date_tm(std::getenv("SOURCE_DATE_EPOCH"), tm)) {
        const time_t now = time(nullptr);
        gmtime_r(&now, &tm);
    }
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string host_name()
{
    // The zeroed buffer and the byte held back keep the name terminated even if it is cut.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "";
    return buf;
}

// Names the effective user. The number stands in when there is no entry or the lookup fails, for
// instance because the entry does not fit the buffer.
std::string user_name()
{
    const uid_t uid = geteuid();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// Uses the lookup that reports nothing, so a missing key adds no line to the command's output.
std::string setting_or_empty(const char* key)
{
    std::string v;
    return find_ini_key_val(key, v) ? v : "";
}

std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }

std::string files_json()
{
    std::string out = "[";
    for (size_t i = 0; i < g_rec.files.size(); ++i) {
        const STRUCT_RECORD_FILE& f = g_rec.files[i];
        // Exchange wins over the other roles, whether the file was read or written.
        const char* role = f.exchange ? "exchange" : f.written ? "output" : "input";
        // A file only read is unchanged by the run.
        const std::string& after = f.written ? f.after : f.before;
        out += std::string(i ? ", " : "") + "{\"path\": " + json_string(f.path) + ", \"role\": \"" + role +
               "\", \"sha256_before\": " + json_or_null(f.before) + ", \"sha256_after\": " + json_or_null(after) +
               ", \"size\": " + std::to_string(f.size) + "}";
    }
    return out + "]";
}

std::string line_json(int status)
{
    std::string args = "[";
    for (size_t i = 0; i < g_rec.args.size(); ++i)
        args += std::string(i ? ", " : "") + json_string(g_rec.args[i]);
    args += "]";
    // A missing or unknown value falls back to "local" here and to "rsa" below, so both fields
    // always hold a known word.
    std::string state = setting_or_empty("sign_state");
    if (state != "extract" && state != "inject")
        state = "local";
    std::string algo = setting_or_empty("sign_algo");
    if (algo != "ec" && algo != "sm2")
        algo = "rsa";
    std::string tool = version_text("vellum");
    tool = tool.substr(0, tool.find('\n'));
    // The command's own result code: the exit status read as a signed byte.
    const int code = status > 127 ? status - 256 : status;
    return "{\"time\": " + json_string(iso_time()) + ", \"tool\": " + json_string(tool) +
           ", \"host\": " + json_string(host_name()) + ", \"user\": " + json_string(user_name()) +
           ", \"command\": " + json_string(g_rec.command) + ", \"args\": " + args +
           ", \"chip\": " + json_or_null(setting_or_empty("select_chip")) + ", \"state\": \"" + state +
           "\", \"algo\": \"" + algo + "\", \"key\": " + (g_rec.key.empty() ? "null" : g_rec.key) +
           ", \"files\": " + files_json() + ", \"result\": {\"status\": " + std::to_string(status) +
           ", \"code\": " + std::to_string(code) +
           ", \"message\": " + json_string(g_rec.last_line) + "}}\n";
}

// Appends one line: one write, under a lock of the whole file, synced.
bool append_line(const std::string& line)
{
    // O_NOFOLLOW refuses a link as the record's last path component; O_APPEND puts the line at the
    // end even if another run has added lines since the open.
    CFd fd(open(g_rec.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    int err = errno;
    struct stat st;
    bool ok = fd.get() >= 0;
    if (ok && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        ok = false;
        err = EINVAL;
    }
    // Start and length stay zero, and length zero means up to the end of the file however far it
    // grows.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (ok) {
        // Waits for the lock and starts again when a signal interrupts the wait; any other error
        // ends the loop with ok false.
        while ((ok = fcntl(fd.get(), F_SETLKW, &lock) == 0) == false && errno == EINTR) {
        }
        err = errno;
    }
    if (ok) {
        // The line is synced while the lock is still held; closing the descriptor releases it.
        ok = write_full(fd.get(), line.data(), line.size()) && fsync(fd.get()) == 0;
        err = errno;
        // close_checked stands first so that the descriptor is closed even when the write failed.
        ok = fd.close_checked() && ok;
    }
    if (!ok) {
        say("failed to write the signing record %s,err=%d\n", g_rec.file.c_str(), err);
        return false;
    }
    return true;
}

}  // namespace

std::string sha256_hex(const uint8_t* data, size_t size)
{
    CDigest sha(DigestKind::SHA256);
    sha.update(data, size);
    std::string hex;
    return sha.final_hex(hex) ? hex : "";
}

void record_begin(int argc, char** argv)
{
    if (argc < 2)
        return;
    bool recorded = false;
    for (const char* w : kRecorded)
        recorded = recorded || std::strcmp(argv[1], w) == 0;
    if (!recorded)
        return;
    std::string file;
    // A non-empty VELLUM_RECORD wins and is used as given, so a relative one counts from the
    // current folder. Otherwise the lookup in the second condition fills file, and an absolute
    // name needs no further step.
    if (const char* env = std::getenv("VELLUM_RECORD"); env && *env) {
        file = env;
    } else if (find_ini_key_val("sign_record", file) && !file.empty() && file[0] != '/') {
        file = get_home_dir() + "/" + file;  // a relative name is in the settings folder
    }
    if (file.empty())
        return;
    g_rec.enabled = true;
    g_rec.file = file;
    g_rec.command = argv[1];
    for (int i = 2; i < argc; ++i)
        g_rec.args.push_back(show_key_id(argv[i]));
    std::string dir;
    if (get_sign_data_dir(dir, true)) {
        // real_dir_of yields no trailing slash except for "/", so the folder is brought to the
        // same form before the two are compared.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        char* real = realpath(dir.c_str(), nullptr);
        g_rec.sign_dir = real ? real : dir;
        std::free(real);
    }
    // Comes last so that lines printed during the setup above do not become the message.
    tee_stdout();
}

bool record_enabled() { return g_rec.enabled; }

void record_key(EVP_PKEY* key, bool is_private, bool hsm, const std::string& where)
{
    if (!g_rec.enabled || !key)
        return;
    // A held key gives way only when it is public and the new one is private.
    if (!g_rec.key.empty() && (g_rec.key_private || !is_private))
        return;
    std::string kind = "rsa";
    std::string size;
    if (EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")) {
        char curve[80] = {};
        size_t n = 0;
        EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &n);
        // An SM2 key can also appear as type EC with the group SM2, so the curve name is checked
        // as well.
        kind = EVP_PKEY_is_a(key, "SM2") || std::strcmp(curve, "SM2") == 0 ? "sm2" : "ec";
        size = "\"curve\": " + json_string(curve[0] ? curve : "SM2");
    } else {
        size = "\"bits\": " + std::to_string(EVP_PKEY_get_bits(key));
    }
    unsigned char* der = nullptr;
    // Encodes only the public part, so a private key and its public key give the same digest.
    // OpenSSL allocates der because it starts null.
    const int n = i2d_PUBKEY(key, &der);
    const std::string pub = n > 0 ? sha256_hex(der, static_cast<size_t>(n)) : "";
    OPENSSL_free(der);
    g_rec.key = "{\"kind\": \"" + kind + "\", " + size + ", \"public_sha256\": " + json_or_null(pub) +
                ", \"source\": \"" + (hsm ? "hsm" : "file") + "\", " +
                (hsm ? "\"hsm_id\": " + json_string(show_key_id(where)) : "\"file\": " + json_string(where)) + "}";
    g_rec.key_private = is_private;
}

void record_read(const std::string& path, const uint8_t* data, size_t size)
{
    if (g_rec.enabled)
        record_read_digest(path, sha256_hex(data, size), size);
}

void record_read_file(const std::string& path)
{
    std::vector<uint8_t> data;
    if (g_rec.enabled && read_whole_file(path, data))
        record_read(path, data.data(), data.size());
}

void record_read_digest(const std::string& path, const std::string& sha256, uint64_t size)
{
    if (!g_rec.enabled)
        return;
    STRUCT_RECORD_FILE* f = file_entry(path);
    // The first read counts. A read after a write is ignored, since it would see this run's own
    // output.
    if (f && f->before.empty() && !f->written) {
        f->before = sha256;
        f->size = size;
    }
}

void record_written(const std::string& path, const std::string& sha256, uint64_t size)
{
    if (!g_rec.enabled)
        return;
    // The last write counts, and the digest from an earlier read stays. An empty sha256 appears as
    // null.
    if (STRUCT_RECORD_FILE* f = file_entry(path)) {
        f->after = sha256;
        f->written = true;
        f->size = size;
    }
}

void record_written(const std::string& path, const uint8_t* data, size_t size)
{
    if (g_rec.enabled)
        record_written(path, sha256_hex(data, size), size);
}

bool record_before_put_in_place(const std::string& path)
{
    // Once the line is written, later files pass without a new one, so outputs must be recorded
    // before the first call to appear in it.
    if (!g_rec.enabled || g_rec.written || in_work_dir(path))
        return true;
    std::fflush(stdout);
    // After one failure each later file is refused too, without another attempt.
    if (g_rec.failed || !append_line(line_json(0))) {
        g_rec.failed = true;
        return false;
    }
    g_rec.written = true;
    return true;
}

void record_put_in_place_failed()
{
    // Only leaves a mark, because the final status is not known until record_end.
    if (g_rec.enabled)
        g_rec.put_failed = true;
}

int record_end(int status)
{
    if (!g_rec.enabled)
        return status;
    std::fflush(stdout);
    if (g_rec.failed)
        return RECORD_FAILED;
    // A run that ends with 0 despite a failed put-in-place needs no second line: the first already
    // says status 0.
    const bool due = !g_rec.written || (g_rec.put_failed && status != 0);
    if (!due)
        return status;
    const bool ok = append_line(line_json(status));
    g_rec.written = true;
    std::fflush(stdout);
    return ok ? status : RECORD_FAILED;
}
