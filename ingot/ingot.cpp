// ingot: converts an update firmware image, a parameter file or a raw or
// Android sparse image into images for a factory flash programmer.
#include <getopt.h>
#include <strings.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/os/linux/platform.h"
#include "common/sector.h"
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
    "\t--device-sectors=N  SPINOR and EMMC: the image is for a device of N\n"
    "\t  sectors of 512 bytes (blockdev --getsz DEVICE): its GPT describes\n"
    "\t  that device and the backup GPT is written at its end, so the image\n"
    "\t  is N sectors long. Without it the GPT describes 0xFFFFFFFF sectors\n"
    "\t  and has no backup.\n"
    "\tSLC needs -b, -p and -s; SPINAND -b and -p; SPINOR and EMMC none.\n"
    "\tWithout -o the images go to the program's own folder.\n"
    "EXIT STATUS\n"
    "\t0 success, -v, -h; 255 no arguments, unknown flash type or input format;\n"
    "\t254/253/252 bad number for -b/-p/-s; 251 no flash type;\n"
    "\t250/249/248 zero block, page or oob size; 247 output directory missing;\n"
    "\t246 bad --device-sectors value, or not SPINOR or EMMC;\n"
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

// The values -t and -f take, compared ignoring case.
template <typename T>
struct STRUCT_NAMED_VALUE {
    const char* name;
    T value;
};
constexpr STRUCT_NAMED_VALUE<ENUM_FLASH_TYPE> kFlashTypes[] = {
    {"slc", FLASH_SLC},
    {"spinand", FLASH_SPINAND},
    {"spinor", FLASH_SPINOR},
    {"emmc", FLASH_EMMC},
};
constexpr STRUCT_NAMED_VALUE<INPUT_FILE_FORMAT> kInputFormats[] = {
    {"update", INPUT_UPDATE},
    {"parameter", INPUT_PARAMETER},
    {"image", INPUT_IMAGE},
};

template <typename T, size_t N>
bool lookup(const STRUCT_NAMED_VALUE<T> (&table)[N], const char* text, T& value)
{
    for (const auto& row : table)
        if (strcasecmp(text, row.name) == 0) {
            value = row.value;
            return true;
        }
    return false;
}

struct STRUCT_INGOT_ARGS {
    std::string input, output;
    ENUM_FLASH_TYPE flashType = FLASH_NONE;
    INPUT_FILE_FORMAT inputFormat = INPUT_UPDATE;
    int blockKiB = 0, pageKiB = 0, oobBytes = 0;
    bool twoKData = false, pageList = false;
    uint64_t deviceSectors = 0;  // 0: not given
};

constexpr int kGoOn = -1;

// --device-sectors: a decimal sector count from the smallest device a GPT
// with its backup fits on up to the largest whose bytes a file offset holds.
constexpr int kDeviceSectorsOption = 256;
constexpr int kDeviceSectorsStatus = 246;

int take_device_sectors(const char* text, STRUCT_INGOT_ARGS& a)
{
    std::printf("device sectors is '%s'\n", text);
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) / SECTOR_SIZE;
    uint64_t value = 0;
    bool ok = *text != '\0';
    for (const char* p = text; ok && *p; ++p) {
        ok = *p >= '0' && *p <= '9' && value <= (limit - static_cast<uint64_t>(*p - '0')) / 10;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (!ok || value < gpt::kMinDeviceSectors) {
        std::printf("device sectors must be a decimal number of sectors from %llu to %llu\n",
                    static_cast<unsigned long long>(gpt::kMinDeviceSectors),
                    static_cast<unsigned long long>(limit));
        return kDeviceSectorsStatus;
    }
    a.deviceSectors = value;
    return kGoOn;
}

// The geometry options: what each echoes, its largest value and the status
// of a value that does not parse. KiB values must leave their byte and
// sector counts in 32 bits; pages and spare areas are held in memory, one at
// a time.
struct STRUCT_SIZE_OPTION {
    int letter;
    const char* what;
    long long limit;
    int status;
    int STRUCT_INGOT_ARGS::* field;
};
constexpr STRUCT_SIZE_OPTION kSizeOptions[] = {
    {'b', "block", 4194303, 254, &STRUCT_INGOT_ARGS::blockKiB},
    {'p', "page", 65535, 253, &STRUCT_INGOT_ARGS::pageKiB},
    {'s', "oob", 16777216, 252, &STRUCT_INGOT_ARGS::oobBytes},
};

// Echoes and stores one geometry option; kGoOn, or the status of a value
// that does not parse.
int take_size(int letter, const char* text, STRUCT_INGOT_ARGS& a)
{
    for (const STRUCT_SIZE_OPTION& o : kSizeOptions) {
        if (o.letter != letter)
            continue;
        std::printf("%s size is '%s'\n", o.what, text);
        try {
            a.*o.field = parse_size(text, o.limit);
        } catch (const std::exception& e) {
            std::printf("exception is '%s'\n", e.what());
            return o.status;
        }
    }
    return kGoOn;
}

// Echoes and stores one option getopt_long returned; kGoOn, or the exit
// status (a refused -t or -f value, a bad size, -v, -h).
int take_option(int c, STRUCT_INGOT_ARGS& a)
{
    switch (c) {
    case 'i':
        std::printf("input firmware is '%s'\n", optarg);
        a.input = optarg;
        break;
    case 'o':
        std::printf("output directory is '%s'\n", optarg);
        a.output = optarg;
        break;
    case 't':
        std::printf("flash type is '%s'\n", optarg);
        if (!lookup(kFlashTypes, optarg, a.flashType)) {
            std::printf("flash type is not support.\n");
            return 255;
        }
        break;
    case 'f':
        std::printf("file format is '%s'\n", optarg);
        if (!lookup(kInputFormats, optarg, a.inputFormat)) {
            std::printf("input format is not support.\n");
            return 255;
        }
        break;
    case 'b':
    case 'p':
    case 's':
        if (int status = take_size(c, optarg, a); status != kGoOn)
            return status;
        break;
    case '2':
        std::printf("2k data page on.\n");
        a.twoKData = true;
        break;
    case 'l':
        std::printf("page linked list on.\n");
        a.pageList = true;
        break;
    case kDeviceSectorsOption:
        if (int status = take_device_sectors(optarg, a); status != kGoOn)
            return status;
        break;
    case 'v':
        std::fputs(kVersionLine, stdout);
        return 0;
    case 'h':
        usage();
        return 0;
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
    return kGoOn;
}

// Reads the options in order, echoing each; kGoOn when the run goes on, else
// the exit status of take_option.
int parse_options(int argc, char* argv[], STRUCT_INGOT_ARGS& a)
{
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
        {"device-sectors", required_argument, nullptr, kDeviceSectorsOption},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "-:i:o:t:f:b:p:s:2lvh", longOptions, nullptr)) != -1) {
        if (int status = take_option(c, a); status != kGoOn)
            return status;
    }
    return kGoOn;
}

// 0 when the flash type and geometry can be written, else the exit status
// with its line printed: a flash type is needed, the NAND types need their
// block and page sizes (SLC its spare size too), and a device size is for
// the types whose image is one file laid out like the device.
int check_geometry(ENUM_FLASH_TYPE flash, int blockKiB, int pageKiB, int oobBytes, uint64_t deviceSectors)
{
    if (flash == FLASH_NONE) {
        std::printf("flash type is none\n");
        return 251;
    }
    if (deviceSectors != 0 && flash != FLASH_SPINOR && flash != FLASH_EMMC) {
        std::printf("device sectors apply to spinor and emmc images only\n");
        return kDeviceSectorsStatus;
    }
    if (flash != FLASH_SLC && flash != FLASH_SPINAND)
        return 0;
    if (blockKiB == 0) {
        std::printf("block size is zero\n");
        return 250;
    }
    if (pageKiB == 0) {
        std::printf("page size is zero\n");
        return 249;
    }
    if (flash == FLASH_SLC && oobBytes == 0) {
        std::printf("oob size is zero\n");
        return 248;
    }
    return 0;
}

// 0 when the output directory (the program's own when none is given) and
// the input exist, else the exit status with its line printed.
int check_paths(STRUCT_INGOT_ARGS& a)
{
    if (!a.output.empty()) {
        if (!exist_dir(a.output)) {
            std::printf("%s failed to access\n", a.output.c_str());
            return 247;
        }
    } else {
        a.output = get_program_dir();
    }
    if (!exist_file(a.input)) {
        std::printf("%s failed to access\n", a.input.c_str());
        return 245;
    }
    return 0;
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

    STRUCT_INGOT_ARGS a;
    if (int status = parse_options(argc, argv, a); status != kGoOn)
        return finish(status);
    if (int status = check_geometry(a.flashType, a.blockKiB, a.pageKiB, a.oobBytes, a.deviceSectors);
        status != 0)
        return finish(status);
    if (int status = check_paths(a); status != 0)
        return finish(status);

    std::unique_ptr<CStorage> storage =
        make_storage(a.flashType, a.inputFormat, static_cast<uint32_t>(a.blockKiB),
                     static_cast<uint32_t>(a.pageKiB), static_cast<uint32_t>(a.oobBytes), a.input, a.output,
                     a.twoKData, a.pageList);
    if (a.deviceSectors != 0)
        storage->set_device_sectors(a.deviceSectors);
    if (!storage->storage_init())
        return finish(242);
    if (!storage->create_image()) {
        std::printf("Failed to create programming image.\n");
        return finish(241);
    }
    return finish(0);
}
