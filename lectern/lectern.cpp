// lectern: converts the partition list of a GPT parameter file into one line
// of boot-loader environment text.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "common/cli_help.h"
#include "common/os/linux/platform.h"
#include "lectern/gpt_env.h"

namespace {

// Shown only when the program starts with no arguments; --help prints kHelp instead.
void usage()
{
    puts("NAME");
    puts("\tlectern - Converting gpt into env variable tool");
    puts("SYNOPSIS");
    puts("\tlectern [-i:o:n::]");
    puts("OPTIONS:");
    puts("\t  -i\tinput the gpt parameter file");
    puts("\t  -o\tset output file");
    puts("\t  -n\tpartition unit[MB|KB],default as MB,");
}

// The exit statuses listed at the end repeat the return values in main(), so change both together.
const char kHelp[] =
    "usage: lectern -i PARAMETER [-o OUT] [-n MB|KB]\n"
    "       lectern --help | --version\n"
    "\n"
    "Writes the partition list of a GPT parameter file as one line of boot-loader\n"
    "environment text (uuid_disk=...;name=...,start=...,size=...,uuid=...;).\n"
    "\n"
    "  -i, --gpt PARAMETER  the parameter file to convert (required)\n"
    "  -o, --out OUT        the output file (default: gpt_env.bin in the\n"
    "                       program's own folder)\n"
    "  -n, --unit MB|KB     unit of starts and sizes: MB (the default) gives\n"
    "                       mebibytes, any other text kibibytes\n"
    "\n"
    "Exit status: 0 converted, 252 the conversion failed, 253 the input file does\n"
    "not exist, 254 no input file named, 255 started without arguments.\n";

}  // namespace

int main(int argc, char* argv[])
{
    guard_standard_fds();
    // Runs before the banner, so that help and version output stays free of it. A negative result
    // means neither was asked for; any other is the exit status.
    const int answered = answer_help_or_version(argc, argv, "lectern", kHelp);
    if (answered >= 0)
        return answered;
    puts("********lectern ver 1.0********");
    if (argc < 2) {
        usage();
        return 255;
    }

    // Each long option returns its short letter, so one case in the switch serves both spellings.
    static const option kOptions[] = {
        {"gpt", required_argument, nullptr, 'i'},
        {"out", required_argument, nullptr, 'o'},
        {"unit", required_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    std::string gpt, out, unit;
    opterr = 0;
    int c;
    // The leading '-' delivers plain arguments as code 1 in their given order, and the ':' after
    // it reports a missing value as ':' instead of '?'. Such arguments are only printed and do not
    // stop the run; when an option is repeated, the last value wins.
    while ((c = getopt_long(argc, argv, "-:i:o:n:", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'i':
            gpt = optarg;
            printf("gpt is %s\n", optarg);
            break;
        case 'o':
            out = optarg;
            printf("output File is %s\n", optarg);
            break;
        case 'n':
            unit = optarg;
            printf("Unit is %s\n", optarg);
            break;
        case 1:
            printf("regular argument %s\n", optarg);
            break;
        case ':':
            // Prints the character code, so -i without a value shows 105.
            printf("Missing option for %d\n", optopt);
            break;
        default:
            printf("Unknown option %d\n", optopt);
            break;
        }
    }

    if (gpt.empty()) {
        puts("gpt file is blank!");
        return 254;
    }
    if (unit.empty()) {
        unit = "MB";
        puts("Using MB as Unit ");
    }
    if (out.empty())
        out = get_program_dir() + "/" + "gpt_env.bin";
    // Tested separately from the conversion so that a missing input gets its own status, 253,
    // rather than 252.
    if (!exist_file(gpt)) {
        printf("%s is not existed!\n", gpt.c_str());
        return 253;
    }
    // The comparison is exact and case-sensitive: "-n mb" selects kibibytes, just as "-n KB" does.
    if (!convert_gpt_to_env(gpt, out, unit == "MB")) {
        puts("Converting gpt failed!");
        return 252;
    }
    printf("Converting ok.(%s)\n", out.c_str());
    return 0;
}
