// Bindery: packs Firmware.img and Firmware.md5 from an INI description.
//   Bindery -P <config file> <output directory>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "bindery/packer.h"
#include "common/cli_help.h"
#include "common/os/linux/platform.h"

namespace {

void usage()
{
    printf("\r\n----------------Bindery");
    printf(" v1.0");
    printf("--------------------\r\n");
    printf("Packing:\t\t-P <config file> <output file>\r\n");
    printf("-------------------------------------------------------\r\n\r\n");
}

// `Bindery --help` adds to the usage text what it leaves out.
const char kHelpMore[] =
    "usage: Bindery -P CONFIG OUTDIR\n"
    "       Bindery --help | --version\n"
    "\n"
    "Packs OUTDIR/Firmware.img and OUTDIR/Firmware.md5 from the INI file CONFIG.\n"
    "-P may be written -p. When OUTDIR does not exist, the folder part before its\n"
    "last '/' is used. Relative paths inside CONFIG are taken from the folder of\n"
    "CONFIG when CONFIG holds a '/' (./bindery.ini), else from the program's own\n"
    "folder (bindery.ini).\n"
    "\n"
    "Exit status: 0 packed (and the usage text for any other number of\n"
    "arguments), 2 the first of three arguments is not -P, 3 packing failed.\n";

}  // namespace

int main(int argc, char* argv[])
{
    guard_standard_fds();
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        usage();
        std::fputs(kHelpMore, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const int answered = answer_help_or_version(argc, argv, "Bindery", "");
    if (answered >= 0)
        return answered;
    if (argc != 4) {
        usage();
        return 0;
    }
    std::string cmd = argv[1];
    for (auto& c : cmd)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (cmd != "-P") {
        printf("command is invalid!\r\n");
        return 2;
    }
    // A reader of the messages that went away changes nothing: the files are
    // complete or not whatever became of the lines about them.
    int ret = pack_firmware(argv[2], argv[3]);
    fflush(stdout);
    return ret == 0 ? 0 : 3;
}
