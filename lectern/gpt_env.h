#pragma once
// Conversion of a GPT parameter file into the one-line partition text that a
// boot loader's GPT command takes from its environment.
#include <string>

#include "common/param.h"

// The environment text for a partition list: "uuid_disk=${uuid_gpt_disk};"
// followed by one "name=...,start=...,size=...,[bootable,]uuid=...;" per
// partition. Starts and sizes are in MB when `unitMB`, else in KB.
std::string make_env_text(const PARAM_ITEM_VECTOR& parts, const CONFIG_ITEM_VECTOR& uuids, bool unitMB);

// "" when every start and size is a whole unit (MB when `unitMB`, else KB),
// else a line naming the first partition that is not.
std::string check_env_units(const PARAM_ITEM_VECTOR& parts, bool unitMB);

// Reads `gptFile`, converts it and writes `outFile`. Prints the reason of a
// failure and returns false; a list that check_gpt_extents or
// check_env_units refuses is a failure. The output file is created only
// after the parameter file was read, parsed and checked.
bool convert_gpt_to_env(const std::string& gptFile, const std::string& outFile, bool unitMB);
