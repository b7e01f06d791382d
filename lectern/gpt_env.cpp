#include "lectern/gpt_env.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/os/linux/platform.h"

namespace {

std::string sectors_text(uint32_t sectors, bool unitMB)
{
    // A sector is 512 bytes here: 8192 sectors give "4MB" or "4096KB".
    return std::to_string(unitMB ? sectors / 2048 : sectors / 2) + (unitMB ? "MB" : "KB");
}

}  // namespace

// Reports only the first misfit, looking at a partition's start before its size. A start of 0x2010
// (8208 sectors) leaves 16 over in MB and is refused, while in KB it is exactly 4104.
std::string check_env_units(const PARAM_ITEM_VECTOR& parts, bool unitMB)
{
    const uint32_t unit = unitMB ? 2048 : 2;
    for (const auto& item : parts) {
        const std::string name(item.szItemName, strnlen(item.szItemName, sizeof item.szItemName));
        const char* what = nullptr;
        uint32_t sectors = 0;
        if (item.uiItemOffset % unit != 0) {
            what = "start";
            sectors = item.uiItemOffset;
        } else if (item.uiItemSize != PARAM_ITEM_SIZE_GROW && item.uiItemSize % unit != 0) {
            what = "size";
            sectors = item.uiItemSize;
        }
        if (!what)
            continue;
        char line[160];
        std::snprintf(line, sizeof line, "%s 0x%x sectors is not a whole %s%s", what, sectors,
                      unitMB ? "MB" : "KB", unitMB ? ", use the unit KB (-n KB)" : "");
        return "partition " + name + ": " + line;
    }
    return std::string();
}

std::string make_env_text(const PARAM_ITEM_VECTOR& parts, const CONFIG_ITEM_VECTOR& uuids, bool unitMB)
{
    std::string text = "uuid_disk=${uuid_gpt_disk};";
    for (const auto& item : parts) {
        // The name is split from its marks first, because the GUID lookup and the placeholder
        // below both use the bare name. strnlen bounds the read in case the name fills its array
        // with no terminator.
        const STRUCT_NAME_MARKS marks =
            split_name_marks(std::string_view(item.szItemName, strnlen(item.szItemName, sizeof item.szItemName)));
        const std::string& name = marks.name;
        const std::string flag = marks.bootable ? "bootable," : "";
        std::string size = item.uiItemSize == 0xFFFFFFFFu ? "-" : sectors_text(item.uiItemSize, unitMB);
        int idx = find_uuid_item(uuids, name.c_str());
        // Without a GUID in the parameter file, a variable reference such as ${uuid_gpt_boot} is
        // written literally, for the boot loader to resolve.
        std::string uuid = idx >= 0 ? std::string(uuids[static_cast<size_t>(idx)].szItemValue)
                                    : "${uuid_gpt_" + name + "}";
        text += "name=" + name + ",start=" + sectors_text(item.uiItemOffset, unitMB) + ",size=" + size +
                "," + flag + "uuid=" + uuid + ";";
    }
    return text;
}

bool convert_gpt_to_env(const std::string& gptFile, const std::string& outFile, bool unitMB)
{
    std::string text;
    if (!ReadFileToBuffer(gptFile, text)) {
        printf("Failed to read from gpt parameter!\n");
        return false;
    }
    if (!get_parameter_gptflag(text)) {
        printf("No found Gpt Line in the parameter!\n");
        return false;
    }
    PARAM_ITEM_VECTOR parts;
    // A name too long for its record refuses the list (or all GUIDs); that
    // is a parse failure here rather than a silently shorter table.
    bool tooLong = false;
    if (!parse_parameter(text, parts, &tooLong) || tooLong) {
        printf("Failed to parse gpt parameter!\n");
        return false;
    }
    CONFIG_ITEM_VECTOR uuids;
    get_uuid_from_parameter(text, uuids, &tooLong);
    if (tooLong) {
        printf("Failed to parse gpt parameter!\n");
        return false;
    }

    // A list the boot loader would write as a broken table, and a start or
    // size that the unit cannot express exactly, stop before any output.
    std::string fault = check_gpt_extents(gpt_extents(parts));
    if (fault.empty())
        fault = check_env_units(parts, unitMB);
    if (!fault.empty()) {
        printf("%s\n", fault.c_str());
        return false;
    }

    const std::string env = make_env_text(parts, uuids, unitMB);
    // Written beside its name and renamed over it: a link planted at the
    // name is replaced, never written through (a device or pipe the user
    // names is written as it is).
    COutputFile out;
    if (!out.open(outFile)) {
        printf("Failed to create %s ,err=%d\n", outFile.c_str(), errno);
        return false;
    }
    if (write_full(out.fd(), env.data(), env.size()) && out.commit())
        return true;
    const int e = errno;
    out.abort();
    printf("Failed to write %s ,err=%d\n", outFile.c_str(), e);
    return false;
}
