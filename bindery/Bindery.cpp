// Bindery: packs Firmware.img and Firmware.md5 from an INI description.
//   Bindery -P <config file> <output directory>
#include <cctype>
#include <cstdio>
#include <string>

#include "bindery/packer.h"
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

}  // namespace

int main(int argc, char* argv[])
{
    guard_standard_fds();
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
