// parcelkit: see packers/parcelkit_core.h for what it does.
#include "packers/parcelkit_core.h"

int main(int argc, char** argv)
{
    return packers::parcelkit_main(argc, argv);
}
