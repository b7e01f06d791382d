// eccforge: adds BCH parity (t = 16) and spare areas to every 1 KiB unit of a
// raw NAND image for a given page and spare size.
//
//   eccforge input output page-size spare-size [input-spare-size]
//
// Exit status: 0 on success, 1 on any failure (after its message).
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/bch.h"
#include "common/cli_help.h"
#include "common/os/linux/platform.h"
#include "eccforge/page_encoder.h"

namespace {

void print_usage()
{
    std::puts("argument 1 : Input filename");
    std::puts("argument 2 : Output BIN filename (.bin)");
    std::puts("argument 3 : Page Size");
    std::puts("argument 4 : Spare Size");
    std::puts("[argument 5 : input data spare size: 0 or 32 bytes pre 1K data]");
}

// Decimal number read like atoi (leading blanks, optional sign, digits, no
// digits gives 0), but held to the int range instead of overflowing.
int64_t parse_size(const char* s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        if (v > int64_t(INT_MAX) + 1)
            v = int64_t(INT_MAX) + 1;
    }
    v = neg ? -v : v;
    if (v > INT_MAX)
        v = INT_MAX;
    return v;
}

// The checks of the sizes and the encoding, once the output is open.
int encode(int argc, char** argv, int in, int out)
{
    const int64_t page = parse_size(argv[3]);
    if (page % 1024 != 0) {
        std::puts("Page size not 1024B aligned!");
        return 1;
    }
    const int64_t spare = parse_size(argv[4]);
    const int64_t units = page / 1024;
    if (spare < 32 * units) {
        std::puts("Spare size is too small!");
        return 1;
    }

    STRUCT_ECC_LAYOUT layout;
    layout.llUnitsPerPage = units;
    layout.llExtraSpare = spare - 32 * units;
    layout.uiInputSpare = (argc > 5 && parse_size(argv[5]) == 32) ? 32 : 0;

    bch_init(16);
    return encode_image(in, out, layout) != 0 ? 1 : 0;
}

int run(int argc, char** argv)
{
    const bool help = argc > 1 && std::strcmp(argv[1], "/?") == 0;
    if (help)
        print_usage();
    if (argc < 5) {
        print_usage();
        return help ? 0 : 1;
    }

    CFd in(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        std::printf("open %s failed!\n", argv[1]);
        return 1;
    }
    // Truncating an output that is the input would destroy the input and
    // leave an empty output behind a success status.
    if (same_file(argv[1], argv[2])) {
        std::puts("Output file is the input file!");
        return 1;
    }
    // Written beside its name and renamed over it: a link planted at the
    // name is replaced, never written through (a device or pipe the user
    // names, /dev/stdout for one, is written as it is). As with a plain
    // truncating open, the output is there from now on, also after a
    // failure, with what was written before it.
    COutputFile out;
    if (!out.open(argv[2])) {
        std::printf("open %s failed!\n", argv[2]);
        return 1;
    }
    const int status = encode(argc, argv, in.get(), out.fd());
    if (!out.commit() && status == 0) {
        std::puts("write output file failed!");
        return 1;
    }
    return status;
}

const char kHelp[] =
    "usage: eccforge INPUT OUTPUT PAGE-SIZE SPARE-SIZE [INPUT-SPARE-SIZE]\n"
    "       eccforge --help | --version\n"
    "\n"
    "Writes OUTPUT: every 1 KiB of INPUT with BCH parity (t = 16) and, after each\n"
    "page of PAGE-SIZE bytes (a multiple of 1024), the spare area of SPARE-SIZE\n"
    "bytes (at least 32 per KiB of page). INPUT-SPARE-SIZE 32 means INPUT holds\n"
    "32 spare bytes after every KiB of data; 0 (the default) or any other value\n"
    "means plain data. Sizes are decimal byte counts. eccforge /? shows the\n"
    "argument list.\n"
    "\n"
    "Exit status: 0 written (or the argument list shown for /?), 1 a failure\n"
    "(after its message) or fewer than four arguments.\n";

} // namespace

int main(int argc, char** argv)
{
    guard_standard_fds();
    const int answered = answer_help_or_version(argc, argv, "eccforge", kHelp);
    if (answered >= 0)
        return answered;
    return run(argc, argv);
}
