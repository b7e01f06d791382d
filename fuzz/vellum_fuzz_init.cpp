// Start-up of the vellum fuzz targets that need only the shared set-up of
// vellum_fuzz_env.h (a home folder, its key pair and setting.ini).
#include "fuzz/vellum_fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vfuzz::init();
    return 0;
}
