// ldrjoin: see packers/ldrjoin_core.h for what it does.
#include "packers/ldrjoin_core.h"

int main(int argc, char** argv)
{
    return packers::ldrjoin_main(argc, argv);
}
