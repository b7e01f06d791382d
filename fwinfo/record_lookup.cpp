/*
 * Finds the lines of a record that produced a file by plain text search, without building a JSON
 * tree. Each completed line is first tested for an output object with the wanted digest, and only
 * a line that passes has its fields cut out into a RecordMatch. The searches depend on the exact
 * spacing of the record, one space after each colon and comma, so a writer that spaces its JSON
 * differently would match nothing. The collected matches are then rendered as text or as a JSON
 * array, where a field that was absent shows up as an empty string or null.
 */
#include "fwinfo/record_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/json.h"
#include "common/md5.h"
#include "common/os/linux/platform.h"
#include "fwinfo/output.h"

namespace {

constexpr size_t kMaxLine = 1u << 20;  // longer lines are not vellum's

// The value of the first "name": "..." in text from pos on (a quote inside
// a JSON string is always escaped, so the pattern cannot start inside one),
// with its escapes undone as far as this report needs; "" when absent.
std::string string_value(const std::string& text, const std::string& name, size_t pos = 0)
{
    const std::string key = "\"" + name + "\": \"";
    size_t at = text.find(key, pos);
    if (at == std::string::npos)
        return "";
    std::string out;
    for (size_t i = at + key.size(); i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            if (text[i] == 'u' && i + 4 < text.size()) {
                out += static_cast<char>(std::strtol(text.substr(i + 1, 4).c_str(), nullptr, 16) & 0xFF);
                i += 4;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The number after the first "name": from pos on.
std::string number_value(const std::string& text, const std::string& name, size_t pos = 0)
{
    const std::string key = "\"" + name + "\": ";
    size_t at = text.find(key, pos);
    if (at == std::string::npos)
        return "";
    size_t start = at + key.size(), end = start;
    // The digits are kept as text and never converted, so no value can overflow. A value that is
    // no number, such as null, gives "".
    while (end < text.size() && (text[end] == '-' || (text[end] >= '0' && text[end] <= '9')))
        ++end;
    return text.substr(start, end - start);
}

// Whether a file object of role "output" in the line has this digest after.
bool names_output(const std::string& line, const std::string& sha256)
{
    const std::string after = "\"sha256_after\": \"" + sha256 + "\"";
    // The same digest may stand in several objects of the line, for instance under another role
    // first, so the search goes on until one of them is an output.
    for (size_t at = line.find(after); at != std::string::npos; at = line.find(after, at + 1)) {
        const size_t object = line.rfind('{', at);
        const size_t role = line.rfind("\"role\": \"", at);
        // The nearest role before the digest counts only if it comes after the nearest '{', which
        // puts both in the same object. The 19 characters compared run through the opening quote
        // of the next member, so the role must be exactly "output" and be followed by another
        // member.
        if (object != std::string::npos && role != std::string::npos && role > object &&
            line.compare(role, 19, "\"role\": \"output\", \"") == 0)
            return true;
    }
    return false;
}

RecordMatch match_of(const std::string& line)
{
    RecordMatch m;
    m.time = string_value(line, "time");
    m.user = string_value(line, "user");
    m.host = string_value(line, "host");
    m.command = string_value(line, "command");
    // Names like "kind" and "status" are looked up only from the start of their own object on, so
    // an equal name earlier in the line is not taken. Without the object its fields stay empty,
    // and record_text then says "no key".
    const size_t key = line.find("\"key\": {");
    if (key != std::string::npos) {
        m.key_kind = string_value(line, "kind", key);
        m.key_sha256 = string_value(line, "public_sha256", key);
        m.key_source = string_value(line, "source", key);
    }
    const size_t result = line.find("\"result\": {");
    if (result != std::string::npos) {
        m.status = number_value(line, "status", result);
        m.message = string_value(line, "message", result);
    }
    return m;
}

}  // namespace

bool file_sha256(const std::string& path, std::string& hex)
{
    CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    uint64_t bytes = 0;
    // The type is checked on the open descriptor, so it is that of the very file which is then
    // digested, even if the path changes in between.
    return fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           digest_fd_hex(fd.get(), DigestKind::SHA256, hex, bytes);
}

bool find_record_lines(const std::string& record, const std::string& sha256, std::vector<RecordMatch>& out,
                       std::string& err)
{
    std::FILE* f = std::fopen(record.c_str(), "rbe");
    if (!f) {
        err = "cannot read the record " + record + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    bool too_long = false;
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        if (ch != '\n') {
            // Past the limit the bytes are dropped but still read up to the newline, so an
            // overlong line costs at most 1 MiB and the next one starts cleanly.
            if (line.size() < kMaxLine)
                line += static_cast<char>(ch);
            else
                too_long = true;
            continue;
        }
        // A line is judged only when its newline arrives. Matches are appended to out, which is
        // not cleared first.
        if (!too_long && names_output(line, sha256))
            out.push_back(match_of(line));
        line.clear();
        too_long = false;
    }
    // EOF from fgetc means either the end or an error, and the stream must be asked which before
    // fclose ends its life.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        err = "cannot read the record " + record;
        return false;
    }
    return true;
}

std::string record_text(const std::vector<RecordMatch>& matches, const std::string& sha256)
{
    if (matches.empty())
        return "record: no line of the record made this file (sha256 " + sha256 + ")\n";
    std::string out;
    for (const RecordMatch& m : matches) {
        // The first 16 digits of the key digest are enough to tell keys apart in a text line;
        // record_json gives it in full.
        std::string key = m.key_kind.empty() ? "no key"
                                             : m.key_kind + " key " + m.key_sha256.substr(0, 16) + " (" + m.key_source + ")";
        // The newline is added after text_escape, so it stays outside the escaped text.
        out += text_escape("record: vellum " + m.command + " at " + m.time + " by " + m.user + "@" + m.host + ", " + key +
                           ", status " + m.status + ": " + m.message) +
               "\n";
    }
    return out;
}

std::string record_json(const std::vector<RecordMatch>& matches)
{
    std::string out = "[";
    for (size_t i = 0; i < matches.size(); ++i) {
        const RecordMatch& m = matches[i];
        out += std::string(i ? ", " : "") + "{\"time\": " + json_string(m.time) + ", \"user\": " + json_string(m.user) +
               ", \"host\": " + json_string(m.host) + ", \"command\": " + json_string(m.command) +
               ", \"key_kind\": " + json_string(m.key_kind) + ", \"key_public_sha256\": " + json_string(m.key_sha256) +
               ", \"key_source\": " + json_string(m.key_source) +
               ", \"status\": " + (m.status.empty() ? "null" : m.status) + ", \"message\": " + json_string(m.message) + "}";
    }
    return out + "]";
}
