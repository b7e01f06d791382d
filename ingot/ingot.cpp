// ingot: converts an update firmware image, a parameter file or a raw or
// Android sparse image into images for a factory flash programmer.
#include <getopt.h>
#include <strings.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/os/linux/platform.h"
#include "common/version.h"
#include "ingot/FlashStorage.h"

namespace {

void usage()
{
    std::printf(
        "NAME\n"
        "\tingot - creating image for programming on flash\n"
        "SYNOPSIS\n"
        "\tingot [-iotbpsvh]\n"
        "DESCRIPTION\n"
        "\tThis tool aims to convert firmware into image for programming\n"
        "\tFrom now on,it can support slc nand(zt)|spi nand|nor|emmc.\n"
        "OPTIONS:\n"
        "\t  -i\tinput file\n"
        "\t  -o\toutput directory\n"
        "\t  -t\tstorage type,range in[SLC|SPINAND|SPINOR|EMMC]\n"
        "\t  -f\tinput format,range in[UPDATE|PARAMETER|IMAGE]\n"
        "\t  -b\tblock size,unit KB\n"
        "\t  -p\tpage size,unit KB\n"
        "\t  -s\toob size,unit B\n"
        "\t  -2\t2k data in one page\n"
        "\t  -l\tusing page linked list\n"
        "\t  -v\tshow version\n");
}

const char kVersionLine[] = "ingot v1.25\n";

// `ingot --help` adds to the usage text what it leaves out.
const char kHelpMore[] =
    "\t  -h\tshow this text\n"
    "LONG OPTIONS\n"
    "\t--in --out --flash_type --input_format --block_size --page_size\n"
    "\t--oob_size --2k_data --page_list --version --help\n"
    "\tSLC needs -b, -p and -s; SPINAND -b and -p; SPINOR and EMMC none.\n"
    "\tWithout -o the images go to the program's own folder.\n"
    "EXIT STATUS\n"
    "\t0 success, -v, -h; 255 no arguments, unknown flash type or input format;\n"
    "\t254/253/252 bad number for -b/-p/-s; 251 no flash type;\n"
    "\t250/249/248 zero block, page or oob size; 247 output directory missing;\n"
    "\t245 input missing; 242 the input could not be read;\n"
    "\t241 writing the images failed.\n";

int finish(int status)
{
    std::fflush(stdout);
    return status;
}

// A decimal number as the geometry options take it: leading digits count,
// anything else raises. Values that would overflow the byte sizes derived
// from them are out of range too.
int parse_size(const char* text, long long limit)
{
    int value = std::stoi(text);
    if (value < 0 || value > limit)
        throw std::out_of_range("value out of range");
    return value;
}

}  // namespace

int main(int argc, char* argv[])
{
    guard_standard_fds();
    // A file-size limit then shows up as a failed write instead of a kill.
    std::signal(SIGXFSZ, SIG_IGN);

    // --help or --version alone: what -h or -v prints, then the rest of the
    // help, or the suite's version and key.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        if (argv[1][2] == 'h') {
            usage();
            std::fputs(kHelpMore, stdout);
        } else {
            std::fputs(kVersionLine, stdout);
            print_version("ingot");
        }
        return finish(0);
    }

    if (argc < 2) {
        usage();
        return finish(255);
    }

    static const struct option longOptions[] = {
        {"in", required_argument, nullptr, 'i'},
        {"out", required_argument, nullptr, 'o'},
        {"flash_type", required_argument, nullptr, 't'},
        {"input_format", required_argument, nullptr, 'f'},
        {"block_size", required_argument, nullptr, 'b'},
        {"page_size", required_argument, nullptr, 'p'},
        {"oob_size", required_argument, nullptr, 's'},
        {"2k_data", no_argument, nullptr, '2'},
        {"page_list", no_argument, nullptr, 'l'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    std::string input, output;
    ENUM_FLASH_TYPE flashType = FLASH_NONE;
    INPUT_FILE_FORMAT inputFormat = INPUT_UPDATE;
    int blockKiB = 0, pageKiB = 0, oobBytes = 0;
    bool twoKData = false, pageList = false;

    int c;
    while ((c = getopt_long(argc, argv, "-:i:o:t:f:b:p:s:2lvh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'i':
            std::printf("input firmware is '%s'\n", optarg);
            input = optarg;
            break;
        case 'o':
            std::printf("output directory is '%s'\n", optarg);
            output = optarg;
            break;
        case 't':
            std::printf("flash type is '%s'\n", optarg);
            if (strcasecmp(optarg, "slc") == 0)
                flashType = FLASH_SLC;
            else if (strcasecmp(optarg, "spinand") == 0)
                flashType = FLASH_SPINAND;
            else if (strcasecmp(optarg, "spinor") == 0)
                flashType = FLASH_SPINOR;
            else if (strcasecmp(optarg, "emmc") == 0)
                flashType = FLASH_EMMC;
            else {
                std::printf("flash type is not support.\n");
                return finish(255);
            }
            break;
        case 'f':
            std::printf("file format is '%s'\n", optarg);
            if (strcasecmp(optarg, "update") == 0)
                inputFormat = INPUT_UPDATE;
            else if (strcasecmp(optarg, "parameter") == 0)
                inputFormat = INPUT_PARAMETER;
            else if (strcasecmp(optarg, "image") == 0)
                inputFormat = INPUT_IMAGE;
            else {
                std::printf("input format is not support.\n");
                return finish(255);
            }
            break;
        case 'b':
        case 'p':
        case 's': {
            const char* what = c == 'b' ? "block" : c == 'p' ? "page" : "oob";
            std::printf("%s size is '%s'\n", what, optarg);
            try {
                // KiB values must leave their byte and sector counts in 32 bits;
                // pages and spare areas are held in memory, one at a time.
                if (c == 'b')
                    blockKiB = parse_size(optarg, 4194303);
                else if (c == 'p')
                    pageKiB = parse_size(optarg, 65535);
                else
                    oobBytes = parse_size(optarg, 16777216);
            } catch (const std::exception& e) {
                std::printf("exception is '%s'\n", e.what());
                return finish(c == 'b' ? 254 : c == 'p' ? 253 : 252);
            }
            break;
        }
        case '2':
            std::printf("2k data page on.\n");
            twoKData = true;
            break;
        case 'l':
            std::printf("page linked list on.\n");
            pageList = true;
            break;
        case 'v':
            std::fputs(kVersionLine, stdout);
            return finish(0);
        case 'h':
            usage();
            return finish(0);
        case 1:
            std::printf("regular argument '%s'\n", optarg);
            break;
        case ':':
            std::printf("Missing option for %c\n", optopt);
            break;
        case '?':
            std::printf("Unknown option %c\n", optopt);
            break;
        default:
            std::printf("?? getopt returned character code 0%o ??\n", c);
            break;
        }
    }

    if (flashType == FLASH_NONE) {
        std::printf("flash type is none\n");
        return finish(251);
    }
    if (flashType == FLASH_SLC || flashType == FLASH_SPINAND) {
        if (blockKiB == 0) {
            std::printf("block size is zero\n");
            return finish(250);
        }
        if (pageKiB == 0) {
            std::printf("page size is zero\n");
            return finish(249);
        }
        if (flashType == FLASH_SLC && oobBytes == 0) {
            std::printf("oob size is zero\n");
            return finish(248);
        }
    }
    if (!output.empty()) {
        if (!exist_dir(output)) {
            std::printf("%s failed to access\n", output.c_str());
            return finish(247);
        }
    } else {
        output = get_program_dir();
    }
    if (!exist_file(input)) {
        std::printf("%s failed to access\n", input.c_str());
        return finish(245);
    }

    std::unique_ptr<CStorage> storage =
        make_storage(flashType, inputFormat, static_cast<uint32_t>(blockKiB),
                     static_cast<uint32_t>(pageKiB), static_cast<uint32_t>(oobBytes), input, output,
                     twoKData, pageList);
    if (!storage->storage_init())
        return finish(242);
    if (!storage->create_image()) {
        std::printf("Failed to create programming image.\n");
        return finish(241);
    }
    return finish(0);
}
