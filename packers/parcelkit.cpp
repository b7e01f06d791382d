// parcelkit: see packing/parcelkit_core.h for what it does.
#include "packing/parcelkit_core.h"

#include "common/os/linux/platform.h"

int main(int argc, char** argv)
{
    guard_standard_fds();
    return packers::parcelkit_main(argc, argv);
}
