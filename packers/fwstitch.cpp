// fwstitch: see packers/fwstitch_core.h for what it does.
#include "packers/fwstitch_core.h"

int main(int argc, char** argv)
{
    return packers::fwstitch_main(argc, argv);
}
