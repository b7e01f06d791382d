// fwinfo: looks inside the files of the toolset, checks them and draws
// their layout. It only reads the files it is given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "common/version.h"
#include "fwinfo/diff.h"
#include "fwinfo/inspect.h"
#include "fwinfo/output.h"
#include "fwinfo/record_lookup.h"
#include "fwinfo/signature.h"

namespace {

// A file that cannot be shown outranks a failed check: main sets kUsage whenever it applies but
// kFailed only while the status is still kOk, so with one unreadable file and one bad checksum the
// run ends with 2.
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

const char kUsageText[] =
    "usage: fwinfo [--json] [--verify] [--pubkey=PEM] [--pss | --raw] [--svg=OUT.svg]\n"
    "              [--key-file=FILE] [--record=RECORD] FILE...\n"
    "       fwinfo --diff [--json] [--pubkey=PEM] [--key-file=FILE] [--svg=OUT.svg] OLD NEW\n"
    "       fwinfo --help | --version\n"
    "\n"
    "Shows the format, the header fields and the parts of each FILE (a loader,\n"
    "IDBlock, update image, firmware package, Firmware.img, sparse image, GPT\n"
    "programmer image, boot, U-Boot or trust image, DDR test config, or a folder\n"
    "of SPI NAND / SLC NAND programmer files).\n"
    "\n"
    "  --json           one JSON document {\"files\": [...]} instead of the text report\n"
    "  --verify         check every checksum, digest and bound the files carry;\n"
    "                   exit status 1 when a check fails\n"
    "  --pubkey=PEM     with --verify: check the signatures with this public key\n"
    "  --pss, --raw     RSA signatures whose form the file does not record (the\n"
    "                   update image's) must be RSA-PSS / raw RSA; by default\n"
    "                   either is accepted and the check says which one matched\n"
    "  --svg=OUT.svg    also draw the layout of every file into OUT.svg\n"
    "  --key-file=FILE  read scrambled parts with the 16-byte key held in FILE as\n"
    "                   32 hexadecimal digits (default: the build's key)\n"
    "  --record=RECORD  also show the lines of vellum's signing record RECORD\n"
    "                   that made each FILE (its SHA-256 is a file they wrote)\n"
    "  --diff           compare OLD with NEW part by part: the parts changed (bytes\n"
    "                   that differ, the first of them), moved, added or removed,\n"
    "                   the header fields that differ, and with --pubkey the checks\n"
    "                   of both; exit status 0 equal, 1 different, 2 trouble\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 all shown (and every check passed), 1 a check failed,\n"
    "2 usage error or a file that cannot be read or is not recognised.\n";

int usage_error(const std::string& why)
{
    // The message goes to standard error, which keeps standard output free for the report, and the
    // returned code lets main leave with a single return statement.
    std::fprintf(stderr, "fwinfo: %s\n%s", why.c_str(), kUsageText);
    return kUsage;
}

// The key file holds 32 hexadecimal digits, optionally followed by a line
// end. Its content is never echoed.
bool load_key_file(const std::string& path, std::string& err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot open the key file " + path + ": " + std::strerror(errno);
        return false;
    }
    // A single read of at most 80 bytes covers 32 digits and a line end; whatever follows the 80th
    // byte is not looked at.
    char buf[80];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n < 0) {
        err = "cannot read the key file " + path;
        return false;
    }
    std::string text(buf, static_cast<size_t>(n));
    // Only white space at the end is dropped. A space in front or between digits stays and fails
    // the length or the digit test below. The cast is needed because isspace is undefined for
    // negative char values.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    uint8_t key[16];
    bool ok = text.size() == 32;
    // Testing ok in the loop condition keeps text from being indexed when its length is wrong, and
    // stops at the first bad digit. Two digits make one byte, high half first: "a3" gives 10 << 4
    // | 3 = 0xA3.
    for (size_t i = 0; ok && i < 16; ++i) {
        auto nib = [](char ch) {
            return ch >= '0' && ch <= '9' ? ch - '0'
                   : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                   : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        };
        int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memset(buf, 0, sizeof(buf));
    std::fill(text.begin(), text.end(), '\0');
    if (!ok) {
        err = "the key file " + path + " does not hold 32 hexadecimal digits";
        return false;
    }
    // Reached only with all 16 bytes decoded, so a refused key file leaves the key setting alone.
    use_scrambler_key(key);
    std::memset(key, 0, sizeof(key));
    return true;
}

bool write_svg(const std::string& path, const std::string& doc, std::string& err)
{
    // The chain stops at the first step that fails, so commit is called only once the whole
    // document has been written.
    CReplaceFile out;
    if (!out.open(path) || !write_full(out.fd(), doc.data(), doc.size()) || !out.commit()) {
        err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Marks the parts of failed checks and puts the path of the part a check is
// about in front of its name ("firmware/bootloader: loader CRC-32": the
// containers on the way), so that checks of nested containers can be told
// apart.
void name_checks(Report& rep)
{
    // c.part is a path of child indexes starting at the root: {1, 0} means root.parts[1].parts[0].
    // An index out of range ends the walk at the deepest part found, and an empty path stays at
    // the root.
    for (Check& c : rep.checks) {
        std::string where;
        Part* p = &rep.root;
        for (size_t i : c.part) {
            if (i >= p->parts.size())
                break;
            p = &p->parts[i];
            // A part without a format adds nothing to the prefix, but the walk still goes through
            // it to its children.
            if (p->format.empty())
                continue;
            if (!where.empty())
                where += "/";
            where += p->name;
        }
        // Only the part where the walk ended is marked, not the containers above it.
        if (!c.ok)
            p->failed = true;
        // The name is changed in place, so a second call on the same report would put the prefix
        // in twice.
        if (!where.empty())
            c.what = where + ": " + c.what;
    }
}

// "--name=value" or "--name value".
bool option_value(const std::vector<std::string>& args, size_t& i, const char* name, std::string& value)
{
    const std::string& a = args[i];
    size_t n = std::strlen(name);
    if (a.compare(0, n, name) != 0)
        return false;
    // "--svg=" yields an empty value and still counts as a match; the caller then reports what is
    // missing.
    if (a.size() > n && a[n] == '=') {
        value = a.substr(n + 1);
        return true;
    }
    // The next argument is taken whatever it looks like, so "--svg --json" names the output
    // "--json". Advancing i, which is the caller's loop index, keeps that argument from being
    // parsed again.
    if (a.size() == n && i + 1 < args.size()) {
        value = args[++i];
        return true;
    }
    // The name came last with nothing behind it. Returning true with an empty value gets the
    // caller's specific message instead of "unknown option".
    if (a.size() == n) {
        value.clear();
        return true;
    }
    // Only the prefix matched, as with "--svgx" against "--svg".
    return false;
}

// --record: the record lines of each file, after its report (text) or as
// {"records": [{"path", "sha256", "lines": [...]}]} after the files (JSON).
bool add_record_lines(const std::string& record, const std::vector<std::string>& files, bool json,
                      std::string& out)
{
    std::string text, list;
    for (const std::string& f : files) {
        std::string sha, err;
        std::vector<RecordMatch> found;
        if (!file_sha256(f, sha))
            continue;  // a folder, or a file the report above already failed on
        if (!find_record_lines(record, sha, found, err)) {
            std::fprintf(stderr, "fwinfo: %s\n", text_escape(err).c_str());
            return false;
        }
        text += '\n';
        text += text_escape(f);
        text += ":\n";
        text += record_text(found, sha);
        list += std::string(list.empty() ? "" : ",\n") + "  {\"path\": " + json_string(f) + ", \"sha256\": \"" + sha +
                "\", \"lines\": " + record_json(found) + "}";
    }
    if (!json) {
        out += text;
        return true;
    }
    // The document's closing brace gives way to the records.
    const size_t end = out.rfind('}');
    if (end == std::string::npos)
        return false;
    out.erase(end);
    out += ",\n \"records\": [\n" + list + "\n ]}\n";
    return true;
}

// What the command line asks for.
struct Args {
    Options opt;
    bool json = false, diff = false, pss = false, raw = false;
    std::string svg, key_file, record;
    std::vector<std::string> files;
};

constexpr int kGoOn = -1;  // an option's answer when the run goes on

// One row per option, in the order they are tried: its word (and a second
// spelling), for an option with a value the error of an empty one (nullptr
// for a flag), and what it does: kGoOn, or the status the run ends with.
struct OptionRow {
    const char* name;
    const char* alias;
    const char* empty_value;
    int (*apply)(Args& a, const std::string& value);
};

const OptionRow kOptions[] = {
    {"--help", "-h", nullptr, [](Args&, const std::string&) { std::fputs(kUsageText, stdout); return kOk; }},
    {"--version", nullptr, nullptr,
     [](Args&, const std::string&) { return print_version("fwinfo") ? kOk : kUsage; }},
    {"--json", nullptr, nullptr, [](Args& a, const std::string&) { a.json = true; return kGoOn; }},
    {"--diff", nullptr, nullptr, [](Args& a, const std::string&) { a.diff = true; return kGoOn; }},
    {"--verify", nullptr, nullptr, [](Args& a, const std::string&) { a.opt.verify = true; return kGoOn; }},
    {"--pss", nullptr, nullptr, [](Args& a, const std::string&) { a.pss = true; return kGoOn; }},
    {"--raw", nullptr, nullptr, [](Args& a, const std::string&) { a.raw = true; return kGoOn; }},
    {"--pubkey", nullptr, "--pubkey needs a PEM file",
     [](Args& a, const std::string& v) { a.opt.pubkey = v; return kGoOn; }},
    {"--svg", nullptr, "--svg needs an output file", [](Args& a, const std::string& v) { a.svg = v; return kGoOn; }},
    {"--record", nullptr, "--record needs a record file",
     [](Args& a, const std::string& v) { a.record = v; return kGoOn; }},
    {"--key-file", nullptr, "--key-file needs a file",
     [](Args& a, const std::string& v) { a.key_file = v; return kGoOn; }},
};

// Reads the command line into a through kOptions; kGoOn, or the status to
// end with (after --help, --version or a usage error).
int parse_args(const std::vector<std::string>& args, Args& a)
{
    bool only_files = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
            a.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_files = true;
            continue;
        }
        const OptionRow* row = nullptr;
        std::string value;
        for (const OptionRow& r : kOptions)
            if (r.empty_value ? option_value(args, i, r.name, value) : arg == r.name || (r.alias && arg == r.alias)) {
                row = &r;
                break;
            }
        if (!row)
            return usage_error("unknown option " + arg);
        if (row->empty_value && value.empty())
            return usage_error(row->empty_value);
        const int status = row->apply(a, value);
        if (status != kGoOn)
            return status;
    }
    return kGoOn;
}

// The checks of the options against each other and their files, and the
// set-up they ask for (the public key, the key file); kGoOn, or the status
// of a usage error.
int check_args(Args& a)
{
    Options& opt = a.opt;
    if (a.files.empty())
        return usage_error("no FILE given");
    if (a.pss && a.raw)
        return usage_error("--pss and --raw exclude each other");
    if (a.diff && (opt.verify || a.pss || a.raw))
        return usage_error("--diff takes --pubkey for the checks of both files, not --verify, --pss or --raw");
    if (a.diff && !a.record.empty())
        return usage_error("--record shows the record of the files inspected, not of a --diff");
    if (a.diff && a.files.size() != 2)
        return usage_error("--diff compares two files: OLD NEW");
    opt.rsa = a.pss ? RsaForm::PSS : a.raw ? RsaForm::RAW : RsaForm::ANY;
    if (!opt.pubkey.empty()) {
        if (access(opt.pubkey.c_str(), R_OK) != 0)
            return usage_error("cannot read the public key " + opt.pubkey + ": " + std::strerror(errno));
        if (!opt.verify)
            opt.verify = true;
        select_public_key(opt.pubkey);
    }
    // The picture never replaces a file it shows.
    for (const std::string& f : a.files)
        if (!a.svg.empty() && same_file(a.svg, f))
            return usage_error("the --svg output " + a.svg + " is one of the files to inspect");
    if (!a.key_file.empty()) {
        std::string err;
        if (!load_key_file(a.key_file, err))
            return usage_error(err);
    }
    return kGoOn;
}

// Reads every file into its report and names on standard error what keeps
// it from being reported; returns the status so far (kOk, kFailed for a
// failed check under --verify, kUsage).
int inspect_all(const std::vector<std::string>& files, const Options& opt, std::vector<Report>& reports)
{
    reports.assign(files.size(), Report{});
    int status = kOk;
    for (size_t i = 0; i < files.size(); ++i) {
        Report& rep = reports[i];
        inspect_file(files[i], opt, rep);
        name_checks(rep);
        if (!rep.error.empty()) {
            std::fprintf(stderr, "fwinfo: %s: %s\n", text_escape(files[i]).c_str(), text_escape(rep.error).c_str());
            status = kUsage;
            continue;
        }
        if (rep.root.format == "unknown") {
            std::fprintf(stderr, "fwinfo: %s: not a file format fwinfo knows\n", text_escape(files[i]).c_str());
            status = kUsage;
        }
        for (const Check& c : rep.checks) {
            if (c.ok)
                continue;
            if (!opt.verify) {
                std::fprintf(stderr, "fwinfo: %s: %s: %s\n", text_escape(files[i]).c_str(), text_escape(c.what).c_str(),
                             text_escape(c.detail).c_str());
                status = kUsage;
            } else if (status == kOk) {
                status = kFailed;
            }
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    guard_standard_fds();
    Args parsed;
    int status = parse_args(std::vector<std::string>(argv + 1, argv + argc), parsed);
    if (status == kGoOn)
        status = check_args(parsed);
    if (status != kGoOn)
        return status;
    const Options& opt = parsed.opt;
    const bool json = parsed.json, diff = parsed.diff;
    const std::string &svg = parsed.svg, &record = parsed.record;
    const std::vector<std::string>& files = parsed.files;

    std::vector<Report> reports;
    status = inspect_all(files, opt, reports);
    std::string out, picture;
    if (diff) {
        // The plain run's messages about either file have been printed.
        if (status == kUsage)
            return kUsage;
        status = diff_reports(reports[0], reports[1], json, opt.verify, out, svg.empty() ? nullptr : &picture);
        if (status == kUsage)
            return kUsage;
    } else if (json) {
        out = json_document(reports, opt.verify);
    } else {
        for (size_t i = 0; i < reports.size(); ++i) {
            if (i)
                out += "\n";
            out += text_report(reports[i], opt.verify);
        }
    }
    if (!record.empty() && !diff && !add_record_lines(record, files, json, out))
        return kUsage;
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "fwinfo: cannot write the report\n");
        return kUsage;
    }
    if (!svg.empty()) {
        std::string err;
        if (!write_svg(svg, diff ? picture : svg_document(reports), err)) {
            std::fprintf(stderr, "fwinfo: %s\n", err.c_str());
            return kUsage;
        }
    }
    return status;
}
