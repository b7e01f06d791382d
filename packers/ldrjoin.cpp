// ldrjoin: see packers/ldrjoin_core.h for what it does.
#include "packers/ldrjoin_core.h"

#include "common/os/linux/platform.h"

int main(int argc, char** argv)
{
    guard_standard_fds();
    return packers::ldrjoin_main(argc, argv);
}
