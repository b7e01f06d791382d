// vellum: secure-boot signing tool. One command word per run, then the long
// options of that command; every line goes to standard output, only the
// option parser's own complaints go to standard error.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cli_help.h"
#include "common/os/linux/platform.h"
#include "signing/digest_cmds.h"
#include "signing/operations.h"
#include "signing/keys.h"
#include "signing/record.h"
#include "signing/result.h"
#include "signing/settings.h"
#include "signing/sign_common.h"

namespace {

// Everything a command can be given; each command uses a few fields.
struct STRUCT_ARGS {
    // An empty string stands for "not given"; run_sha and run_sm3 test for exactly that, so --bin=
    // counts as a missing binary. out is filled by kk --out or by a plain argument of the commands
    // that take an output file.
    std::string bin, str, out, key, pubkey, nonce, loader, chip, hash, sign, img, cfg, idb,
        firmware;
    // Kept apart from the fields above because ss reuses option words: its --out and --nonce land
    // in sign_out and sign_nonce, not in out and nonce.
    std::string state, sign_out, algo, flag, version, sign_nonce, cert;  // ss
    long bits = 0;  // the command's default until --bits is given
    long init = 0;
    long align = 0;
    bool sm2 = false, ec = false, decrypt = false, do_hash = false;
};

// The kind decides which member pointer of STRUCT_OPTION parse_options follows, so a row must have
// that pointer set: text for OPT_STRING, OPT_SET and OPT_CLEAR, number for OPT_NUMBER, flag for
// OPT_FLAG.
enum ENUM_OPT_KIND {
    OPT_STRING,  // value stored, echo + value
    OPT_NUMBER,  // decimal value stored, echo + value
    OPT_FLAG,    // no value, echo alone, flag set
    OPT_SET,     // no value, echo alone, string := fixed text
    OPT_CLEAR,   // optional value: echo + value, or the clear echo and "null"
};

// One long option: how getopt_long should read it, what to echo, and which STRUCT_ARGS field
// receives the value. Just one of text, number and flag is non-null. The member pointers let a
// single parser loop serve all the commands.
struct STRUCT_OPTION {
    const char* name;
    int has_arg;
    ENUM_OPT_KIND kind;
    const char* echo;
    const char* clear_echo;  // OPT_CLEAR without a value
    std::string STRUCT_ARGS::* text;
    long STRUCT_ARGS::* number;
    bool STRUCT_ARGS::* flag;
    const char* fixed;  // OPT_SET
};

// The five builders below fill STRUCT_OPTION by position. Adding or moving a field there means
// changing each of these lists as well; a pointer in the wrong slot would leave the one that
// parse_options uses null.
constexpr STRUCT_OPTION str_opt(const char* name, const char* echo, std::string STRUCT_ARGS::* f)
{
    return {name, required_argument, OPT_STRING, echo, nullptr, f, nullptr, nullptr, nullptr};
}
constexpr STRUCT_OPTION num_opt(const char* name, const char* echo, long STRUCT_ARGS::* f)
{
    return {name, required_argument, OPT_NUMBER, echo, nullptr, nullptr, f, nullptr, nullptr};
}
constexpr STRUCT_OPTION flag_opt(const char* name, const char* echo, bool STRUCT_ARGS::* f)
{
    return {name, no_argument, OPT_FLAG, echo, nullptr, nullptr, nullptr, f, nullptr};
}
constexpr STRUCT_OPTION set_opt(const char* name, const char* echo, std::string STRUCT_ARGS::* f,
                                const char* fixed)
{
    return {name, no_argument, OPT_SET, echo, nullptr, f, nullptr, nullptr, fixed};
}
// optional_argument makes getopt_long accept a value only in the --name=value form. With "--flag
// 10" the option counts as bare, and 10 is a separate plain argument.
constexpr STRUCT_OPTION clear_opt(const char* name, const char* echo, const char* clear_echo,
                                  std::string STRUCT_ARGS::* f)
{
    return {name, optional_argument, OPT_CLEAR, echo, clear_echo, f, nullptr, nullptr, nullptr};
}

using A = STRUCT_ARGS;

// The order of rows in these tables carries no meaning to the user: parse_options derives each
// option's return code from its index, so rows can be added or moved without renumbering anything.
const std::vector<STRUCT_OPTION> kKkOptions = {
    flag_opt("sm2", "key type is sm2", &A::sm2),
    flag_opt("ec", "key type is ec", &A::ec),
    num_opt("bits", "bits is ", &A::bits),
    str_opt("out", "output is ", &A::out),
};
const std::vector<STRUCT_OPTION> kShaOptions = {
    str_opt("bin", "binary is ", &A::bin),
    str_opt("str", "message is ", &A::str),
    num_opt("bits", "bits is ", &A::bits),
};
const std::vector<STRUCT_OPTION> kSm3Options = {
    str_opt("bin", "binary is ", &A::bin),
    str_opt("str", "message is ", &A::str),
};
const std::vector<STRUCT_OPTION> kEncOptions = {
    str_opt("bin", "binary is ", &A::bin),
    str_opt("key", "key is ", &A::key),
    str_opt("nonce", "nonce is ", &A::nonce),
    num_opt("init", "init count is ", &A::init),
    flag_opt("decrypt", "decrypt flow", &A::decrypt),
    num_opt("align", "align is ", &A::align),
};
const std::vector<STRUCT_OPTION> kKeyPairOptions = {
    str_opt("key", "private key is ", &A::key),
    str_opt("pubkey", "public key is ", &A::pubkey),
};
// --hash is a switch here and sets do_hash, while sh and vh take a file name under the same word
// and store it in hash.
const std::vector<STRUCT_OPTION> kOtpOptions = {
    str_opt("loader", "input loader is ", &A::loader),
    flag_opt("hash", "doing hash as true ", &A::do_hash),
};
const std::vector<STRUCT_OPTION> kCcOptions = {str_opt("chip", "set chip is ", &A::chip)};
// The first three rows all write state, so --extract equals --state=extract apart from the echo,
// and the last of them on the command line wins. Options that are not given leave "" in their
// field, while a bare one stores "null", so set_sign_argument can tell the two apart.
const std::vector<STRUCT_OPTION> kSsOptions = {
    set_opt("extract", "extract state", &A::state, "extract"),
    set_opt("inject", "inject state", &A::state, "inject"),
    clear_opt("state", "sign state is ", "clear sign state", &A::state),
    clear_opt("out", "sign data location is ", "clear sign data location", &A::sign_out),
    clear_opt("algo", "sign algo is ", "clear sign algo", &A::algo),
    clear_opt("flag", "sign flag is ", "clear sign flag", &A::flag),
    clear_opt("version", "sign version is ", "clear sign version", &A::version),
    clear_opt("nonce", "sign nonce is ", "clear sign nonce", &A::sign_nonce),
    clear_opt("cert", "sign cert is ", "clear sign cert", &A::cert),
};
const std::vector<STRUCT_OPTION> kShOptions = {str_opt("hash", "Hash file is ", &A::hash)};
const std::vector<STRUCT_OPTION> kVhOptions = {
    str_opt("sign", "Sig file is ", &A::sign),
    str_opt("hash", "Hash file is ", &A::hash),
};
const std::vector<STRUCT_OPTION> kImgOptions = {str_opt("img", "Image is ", &A::img)};
const std::vector<STRUCT_OPTION> kCfgOptions = {str_opt("cfg", "DDR file is ", &A::cfg)};
const std::vector<STRUCT_OPTION> kLoaderOptions = {str_opt("loader", "Loader is ", &A::loader)};
const std::vector<STRUCT_OPTION> kIdbOptions = {str_opt("idb", "IDB binary is ", &A::idb)};
const std::vector<STRUCT_OPTION> kFwOptions = {str_opt("firmware", "Firmware is ", &A::firmware)};

// Picks the key type; --bits matters only when neither --ec nor --sm2 is given. Without any option
// the table's default applies, so a plain "vellum kk" calls generate_key with 2048 and an empty
// output name.
int run_kk(const A& a)
{
    if (a.ec && a.sm2) {
        std::printf("select one type from sm2 or ec,invalid input.\n");
        return 1;
    }
    if (a.ec)
        return generate_ec_key(a.out, "ec");
    if (a.sm2)
        return generate_ec_key(a.out, "sm2");
    return generate_key(static_cast<unsigned>(a.bits), a.out);
}

// Checks the digest size first, then prefers --bin over --str when both are given. A plain "vellum
// sha" passes the size check with the default 256, finds both inputs empty and ends with the lost
// argument message and status 1.
int run_sha(const A& a)
{
    const long bits = a.bits;
    if (bits != 256 && bits != 160) {
        std::printf("invalid bits,only support sha160 and sha256.\n");
        return 1;
    }
    if (!a.bin.empty())
        return bits == 256 ? gen_binary_sha256(a.bin, a.out) : gen_binary_sha160(a.bin, a.out);
    if (!a.str.empty())
        return bits == 256 ? gen_message_sha256(a.str, a.out) : gen_message_sha160(a.str, a.out);
    std::printf("generating sha failed,lost argument.\n");
    return 1;
}

// Same choice of input as run_sha, without a size to check. The message goes on as raw bytes with
// its length, so no terminating zero is counted.
int run_sm3(const A& a)
{
    if (!a.bin.empty())
        return gen_binary_sm3(a.bin, a.out);
    if (!a.str.empty())
        return gen_message_sm3(reinterpret_cast<const uint8_t*>(a.str.data()),
                               static_cast<uint32_t>(a.str.size()), a.out);
    std::printf("generating sm3 failed,lost argument.\n");
    return 1;
}

int run_aes(const A& a)
{
    // The cipher is selected by name; run_sm4 differs only in that string. The last argument is
    // true unless --decrypt was given.
    return do_enc("aes", a.bin, a.key, a.nonce, a.out, static_cast<uint8_t>(a.align),
                  static_cast<uint8_t>(a.init), !a.decrypt);
}
int run_sm4(const A& a)
{
    return do_enc("sm4", a.bin, a.key, a.nonce, a.out, static_cast<uint8_t>(a.align),
                  static_cast<uint8_t>(a.init), !a.decrypt);
}
// a.out comes from the plain [outfile] argument here and in run_otp, and stays empty when none was
// given.
int run_mcr(const A& a) { return create_cert(a.key, a.pubkey, a.out); }
int run_otp(const A& a) { return extract_otp(a.loader, a.out, a.do_hash); }
int run_lk(const A& a) { return load_key(a.key, a.pubkey); }
int run_cc(const A& a) { return set_chip(a.chip); }
int run_ss(const A& a)
{
    return set_sign_argument(a.state, a.sign_out, a.flag, a.version, a.sign_nonce, a.cert, a.algo);
}
int run_sh(const A& a) { return sign_hash(a.hash); }
int run_vh(const A& a) { return verify_hash(a.sign, a.hash); }
int run_si(const A& a) { return sign_image(a.img); }
int run_vi(const A& a) { return verify_image(a.img); }
int run_sd(const A& a) { return sign_ddr(a.cfg); }
int run_vd(const A& a) { return verify_ddr(a.cfg); }

int run_sl(const A& a) { return sign_loader_for_chip(a.loader); }
int run_vl(const A& a) { return verify_loader(a.loader); }
int run_sb(const A& a) { return current_chip_in("new_idb") ? sign_new_idb(a.idb) : sign_idb(a.idb); }
int run_vb(const A& a) { return verify_idb(a.idb); }
int run_sf(const A& a) { return sign_firmware(a.firmware); }
int run_vf(const A& a) { return verify_firmware(a.firmware); }

// One command word with its options, defaults and handler. dispatch searches these rows, and
// parse_options reads options and positional_echo from the row found.
struct STRUCT_COMMAND {
    const char* word;
    // When null, plain arguments are neither echoed nor stored; kk therefore takes its output name
    // through --out.
    const char* positional_echo;  // in-order mode when set: the output file
    const std::vector<STRUCT_OPTION>* options;
    // Looked at only when the command word stands alone. With further arguments, the handler runs
    // whenever parsing succeeds.
    bool run_without_options;  // no options: the handler with defaults, else the failure
    // Copied into args.bits before parsing, so --bits overrides it. Only run_kk and run_sha read
    // bits; the other rows hold 0.
    long default_bits;
    const char* failure;
    int (*handler)(const A&);
};

// Rows hold the addresses of the option tables, so related commands can share one, as aes and sm4
// do. A new command needs a row here, a handler, and a line in kLines or kMoreLines to show up in
// the help.
const STRUCT_COMMAND kCommands[] = {
    {"kk", nullptr, &kKkOptions, true, 2048, "generating key failed,invalid argument.", run_kk},
    {"sha", "Out is ", &kShaOptions, true, 256, "generating sha failed,invalid argument.", run_sha},
    {"sm3", "out is ", &kSm3Options, true, 0, "generating sm3 failed,invalid argument.", run_sm3},
    {"aes", "out is ", &kEncOptions, true, 0, "aes encrypt failed,invalid argument.", run_aes},
    {"sm4", "out is ", &kEncOptions, true, 0, "aes encrypt failed,invalid argument.", run_sm4},
    {"mcr", "Out is ", &kKeyPairOptions, false, 0, "creating cert failed,invalid argument.", run_mcr},
    {"otp", "Out is ", &kOtpOptions, false, 0, "extracting otp failed,invalid argument.", run_otp},
    {"lk", nullptr, &kKeyPairOptions, false, 0, "loading key failed,invalid argument.", run_lk},
    {"cc", nullptr, &kCcOptions, false, 0, "setting chip failed,invalid argument.", run_cc},
    {"ss", nullptr, &kSsOptions, true, 0, "setting sign argument failed,invalid argument.", run_ss},
    {"sh", nullptr, &kShOptions, false, 0, "signing Hash failed,invalid argument.", run_sh},
    {"vh", nullptr, &kVhOptions, false, 0, "verify Hash failed,invalid argument.", run_vh},
    {"si", nullptr, &kImgOptions, false, 0, "signing image failed,invalid argument.", run_si},
    {"vi", nullptr, &kImgOptions, false, 0, "verify image failed,invalid argument.", run_vi},
    {"sd", nullptr, &kCfgOptions, false, 0, "signing ddr failed,invalid argument.", run_sd},
    {"vd", nullptr, &kCfgOptions, false, 0, "verify ddr failed,invalid argument.", run_vd},
    {"sl", nullptr, &kLoaderOptions, false, 0, "signing loader failed,invalid argument.", run_sl},
    {"vl", nullptr, &kLoaderOptions, false, 0, "verifying loader failed,invalid argument.", run_vl},
    {"sb", nullptr, &kIdbOptions, false, 0, "signing idb failed,invalid argument.", run_sb},
    {"vb", nullptr, &kIdbOptions, false, 0, "verifying idb failed,invalid argument.", run_vb},
    {"sf", nullptr, &kFwOptions, false, 0, "signing firmware failed,invalid argument.", run_sf},
    {"vf", nullptr, &kFwOptions, false, 0, "verifying firmware failed,invalid argument.", run_vf},
};

// The synopsis lines of the usage text: the command, then its comment.
const char* const kLines[][2] = {
    {"\tvellum kk [--bits=2048] [--sm2|--ec] [--out]", "//generating key-pairs"},
    {"\tvellum lk <--key> <--pubkey>", "//loading key-pairs"},
    {"\tvellum cc <--chip>", "//set current chip"},
    {"\tvellum ss <--extract>", "//set sign state to extract,extract data to sign from external"},
    {"\tvellum ss <--inject>", "//set sign state to inject,write signed data back into source"},
    {"\tvellum ss <--out>", "//set location for saving and reading data"},
    {"\tvellum ss <--flag>", "//set sign flag,value is hex"},
    {"\tvellum ss <--version>", "//set sign version,value is hex"},
    {"\tvellum ss <--nonce>", "//set sign nonce,value <= 8 chars"},
    {"\tvellum ss <--cert>", "//set secure cert for signing"},
    {"\tvellum si <--img>", "//sign image like (uboot,boot,trust)"},
    {"\tvellum vi <--img>", "//verify image like (uboot,boot,trust)"},
    {"\tvellum sl <--loader>", "//sign loader"},
    {"\tvellum vl <--loader>", "//verify loader"},
    {"\tvellum sb <--idb>", "//sign idblock binary"},
    {"\tvellum vb <--idb>", "//verify idblock binary"},
    {"\tvellum sf <--firmware>", "//sign update firmware"},
    {"\tvellum vf <--firmware>", "//verify update firmware"},
    {"\tvellum sd <--cfg>", "//sign ddr test config"},
    {"\tvellum vd <--cfg>", "//verify ddr test config"},
    {"\tvellum mcr <--key> <--pubkey> [outfile]", "//create secondary cert"},
    {"\tvellum otp <--loader> [--hash] [outfile]",
     "//extract otp data from signed loader with doing hash optionally"},
    {"\tvellum sha <--bin>|<--str> [--bits=256] [outfile]", "//do sha on binary or string"},
    {"\tvellum sm3 <--bin>|<--str> [outfile]", "//do sm3 on binary or string"},
    {"\tvellum aes <--bin> <--key> <--nonce> <--init> [--align] [outfile]",
     "//do aes_128_ctr on binary"},
    {"\tvellum sm4 <--bin> <--key> <--nonce> <--init> [--align] [outfile]",
     "//do sm4_128_ctr on binary"},
};

void usage(FILE* to = stdout)
{
    std::fprintf(to, "NAME\n\tvellum is a secureboot tool for signing\nSYNOPSIS\n");
    for (const auto& line : kLines)
        std::fprintf(to, "%-60s%s\n", line[0], line[1]);
}

// `vellum --help`: the usage text, then the commands and options it leaves
// out, the settings folder and the exit statuses.
const char* const kMoreLines[][2] = {
    {"\tvellum ss <--algo>", "//set sign algo,sm2 or ec (cleared: rsa)"},
    {"\tvellum ss <--state>", "//set sign state,extract or inject (cleared: sign at once)"},
    {"\tvellum aes|sm4 <--bin> <--key> <--nonce> <--init> --decrypt", "//decrypt instead"},
    {"\tvellum sh <--hash>", "//sign a hash file"},
    {"\tvellum vh <--sign> <--hash>", "//verify the signature of a hash file"},
    {"\tvellum --help | --version", "//show this text | the version and the scrambler key"},
};

const char kHelpNotes[] =
    "OPTIONS\n"
    "\tValues of long options follow '=' or come as the next argument; the values\n"
    "\tof the ss options must follow '=' (an ss option alone clears its setting).\n"
    "\t[outfile] is an output file given as a plain argument.\n"
    "FILES\n"
    "\tsetting.ini (selected keys, chip, signing settings) and the default\n"
    "\toutputs are in $VELLUM_HOME, or beside the program when it is unset.\n"
    "EXIT STATUS\n"
    "\t0 success;\n"
    "\t1 no or unknown command word, bad or missing options;\n"
    "\t254 HSM mode on and the engine cannot be set up;\n"
    "\t74 the signing record (VELLUM_RECORD, sign_record) could not be written;\n"
    "\totherwise the command's failure code, low 8 bits (-3 gives 253).\n";

// N is deduced from the array, so tables of different lengths can be passed without a separate
// count.
template <size_t N>
void append_synopsis(std::string& text, const char* const (&lines)[N][2])
{
    char line[256];
    for (const auto& l : lines) {
        // snprintf stops at 255 characters plus the terminating zero. A longer row would be cut
        // and lose its newline, so the buffer has to grow if the table texts ever get that long.
        std::snprintf(line, sizeof(line), "%-60s%s\n", l[0], l[1]);
        text += line;
    }
}

// Builds the full help as a string, because main hands it to answer_help_or_version instead of
// printing it here. The heading repeats the one in usage; a change to one belongs in the other.
std::string help_text()
{
    std::string text = "NAME\n\tvellum is a secureboot tool for signing\nSYNOPSIS\n";
    append_synopsis(text, kLines);
    append_synopsis(text, kMoreLines);
    return text + kHelpNotes;
}

void echo(const char* text, const char* value)
{
    // A null value prints the text alone, as the switches and cleared settings need; passing null
    // to %s would be undefined.
    std::printf("%s%s\n", text, value ? value : "");
}

// Parses the options after the command word; false when the list was not
// well formed (the parser has complained on standard error).
bool parse_options(const STRUCT_COMMAND& cmd, int argc, char** argv, A& args)
{
    const std::vector<STRUCT_OPTION>& opts = *cmd.options;
    std::vector<option> table;
    // Each option gets 256 plus its index as return code, above any single character and clear of
    // the codes 1 and '?' that getopt_long uses itself. For kk, bits is row 2 and returns 258. The
    // null flag pointer makes getopt_long return this code instead of storing it.
    for (size_t i = 0; i < opts.size(); ++i)
        table.push_back({opts[i].name, opts[i].has_arg, nullptr, static_cast<int>(i) + 256});
    // getopt_long finds the end of the table by this all-zero entry.
    table.push_back({nullptr, 0, nullptr, 0});
    // A leading "-" makes getopt_long hand over each plain argument in place as code 1, with the
    // text in optarg. No short options are defined in either mode.
    const char* optstring = cmd.positional_echo ? "-" : "";
    bool valid = true;
    // optind is global to the parser. Index 1 is the first argument after the command word, since
    // argv was shifted by one in dispatch.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, optstring, table.data(), nullptr)) != -1) {
        // Plain arguments are the output file. If several are given, each is echoed and the last
        // one is kept.
        if (c == 1 && cmd.positional_echo) {
            echo(cmd.positional_echo, optarg);
            args.out = optarg;
            continue;
        }
        // Catches '?', returned for an unknown option or a missing value. The loop goes on rather
        // than stopping, so one run reports all the bad options; the handler is still not called
        // because valid stays false.
        if (c < 256 || c >= 256 + static_cast<int>(opts.size())) {
            valid = false;
            continue;
        }
        const STRUCT_OPTION& o = opts[static_cast<size_t>(c - 256)];
        switch (o.kind) {
        case OPT_STRING:
            // Key ids may carry the token PIN, which is never shown.
            if (o.text == &A::key || o.text == &A::pubkey)
                echo(o.echo, show_key_id(optarg).c_str());
            else
                echo(o.echo, optarg);
            // The field keeps the value as typed; only the echo goes through show_key_id. That
            // test compares member pointers, so it covers --key of aes and sm4 as well as the key
            // pairs of lk and mcr.
            args.*o.text = optarg;
            break;
        case OPT_NUMBER:
            echo(o.echo, optarg);
            // strtol reads as far as the decimal digits go and reports nothing here: "--bits=abc"
            // stores 0, which run_sha then rejects.
            args.*o.number = std::strtol(optarg, nullptr, 10);
            break;
        case OPT_FLAG:
            echo(o.echo, nullptr);
            args.*o.flag = true;
            break;
        case OPT_SET:
            echo(o.echo, nullptr);
            args.*o.text = o.fixed;
            break;
        case OPT_CLEAR:
            // optarg is null only when no "=" was given. "--cert=" therefore stores an empty
            // string, while "--cert" stores "null".
            if (optarg) {
                echo(o.echo, optarg);
                args.*o.text = optarg;
            } else {
                echo(o.clear_echo, nullptr);
                args.*o.text = "null";
            }
            break;
        }
    }
    return valid;
}

int dispatch(int argc, char** argv)
{
    const std::string word = argv[1];
    for (const STRUCT_COMMAND& cmd : kCommands) {
        if (word != cmd.word)
            continue;
        A args;
        args.bits = cmd.default_bits;
        if (argc == 2) {
            if (!cmd.run_without_options) {
                std::printf("%s\n", cmd.failure);
                return 1;
            }
            return cmd.handler(args);
        }
        // The command word stands where the parser expects the program name,
        // so its complaints name the command.
        if (!parse_options(cmd, argc - 1, argv + 1, args)) {
            std::printf("%s\n", cmd.failure);
            return 1;
        }
        return cmd.handler(args);
    }
    // Standard output stays as it always was (the banner alone); the hint
    // goes to standard error.
    std::fflush(stdout);
    std::fprintf(stderr, "vellum: unknown command '%s'\n", word.c_str());
    usage(stderr);
    return 1;
}

// The operations' lines, printed as they are said to the stream each is
// meant for (standard output is line-buffered, so the lines keep their order
// with the outside packers' output and with the parser's complaints).
class CPrintSaid final : public CSayListener {
public:
    void heard(bool to_err, const char* s, size_t n) override { std::fwrite(s, 1, n, to_err ? stderr : stdout); }
};

// One run after the banner: settings folder, signing record, HSM, the command.
int run_vellum(int argc, char** argv)
{
    if (!check_home_dir())
        return 1;
    record_begin(argc, argv);
    bool hsm = false;
    if (get_hsm_flag(hsm) && hsm) {
        g_using_hsm = true;
        if (!load_pkcs11_module())
            return record_end(254);
    }
    int result = dispatch(argc, argv);
    if (g_using_hsm)
        free_pkcs11_module();
    // The record's line, when one is kept, comes last; a line that cannot be
    // written fails the run.
    const int status = result & 0xFF;
    return record_end(status) == status ? result : RECORD_FAILED;
}

}  // namespace

int main(int argc, char** argv)
{
    guard_standard_fds();
    const int answered = answer_help_or_version(argc, argv, "vellum", help_text().c_str());
    if (answered >= 0)
        return answered;
    // Lines must come out in order also when standard output is a pipe and the
    // parser writes to standard error in between.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("********vellum ver 1.4********\n");
    if (argc < 2) {
        usage();
        return 1;
    }
    // The signing library gives each operation's code and lines; vellum prints
    // the lines as they come and turns the code into the exit status.
    CPrintSaid print;
    return result_of([&] { return run_vellum(argc, argv); }, &print).code;
}
