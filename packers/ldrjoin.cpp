// ldrjoin: see packing/ldrjoin_core.h for what it does.
#include "packing/ldrjoin_core.h"

#include "common/os/linux/platform.h"

int main(int argc, char** argv)
{
    guard_standard_fds();
    return packers::ldrjoin_main(argc, argv);
}
