#include "fwinfo/inspect.h"

void describe_nand_folder(const std::string& dir, const Options& opt, Report& rep)
{
    (void)opt;
    rep.path = dir;
    rep.error = "folder reading is not built yet";
}
