// fwstitch: see packing/fwstitch_core.h for what it does.
#include "packing/fwstitch_core.h"

#include "common/os/linux/platform.h"

int main(int argc, char** argv)
{
    guard_standard_fds();
    return packers::fwstitch_main(argc, argv);
}
