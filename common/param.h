#pragma once
// Parameter file: the text file of the firmware build that carries the
// partition list, partition GUIDs and the GPT flag.
//
//   mtdparts=<dev>:<size>@<offset>(<name>),...   partition list (first such line)
//       <size>   "0x" + hex digits, or anything holding "-" (rest of device)
//       <offset> "0x" + hex digits
//       <name>   may carry a suffix after ":" (userdata:grow), kept in the name
//   uuid:<name>=<guid>                            partition GUID, dashes dropped
//   TYPE: GPT                                     GPT flag (line not starting "#")
//
// Sizes and offsets are hexadecimal counts of 512-byte sectors and are kept in
// sectors. Lines are cut at LF with one trailing CR removed; only the GPT flag
// scan honours "#" comments. The parsers read the text up to its first NUL.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One partition of the list.
struct STRUCT_PARAM_ITEM {
    char szItemName[30];   // NUL-terminated, at most 29 characters
    uint32_t uiItemOffset; // start, in sectors
    uint32_t uiItemSize;   // size in sectors; 0xFFFFFFFF: rest of the device
};

// One partition GUID.
struct STRUCT_CONFIG_ITEM {
    char szItemName[20];   // NUL-terminated, at most 19 characters
    char szItemValue[256]; // the GUID without dashes, always 32 characters
};

typedef std::vector<STRUCT_PARAM_ITEM> PARAM_ITEM_VECTOR;
typedef std::vector<STRUCT_CONFIG_ITEM> CONFIG_ITEM_VECTOR;

// Size value of a partition that takes the rest of the device.
constexpr uint32_t PARAM_ITEM_SIZE_GROW = 0xFFFFFFFFu;

// Reads the whole file into `text` (its c_str() is the NUL-terminated text
// buffer the parsers take). false when the file cannot be opened, is not a
// regular file, or is not read completely; `text` is then empty.
bool ReadFileToBuffer(const std::string& szFile, std::string& text);

// true when a line not starting with "#" contains, upper-cased, both "TYPE"
// and "GPT". A null text is an empty text.
bool get_parameter_gptflag(const char* pParam);
inline bool get_parameter_gptflag(const std::string& param) { return get_parameter_gptflag(param.c_str()); }

// The one walker of the text's lines and lists; the record-filling parsers
// below (and ingot's, whose names are strings of any length) are adapters.
//
// for_each_param_line: fn(line) for every non-empty line; false stops.
void for_each_param_line(const char* text, const std::function<bool(std::string_view)>& fn);
// fn(name, offset, size) for every well-formed entry of the first line
// holding "mtdparts" and a ":" after it; fn returns false to stop the walk.
// true when a line holding "mtdparts" was seen.
bool for_each_param_partition(const char* text,
                              const std::function<bool(const std::string&, uint32_t, uint32_t)>& fn);
// fn(name, guid) for every well-formed "uuid:" line in file order (guid: the
// 32 digits); fn returns false to stop the walk.
void for_each_param_uuid(const char* text,
                         const std::function<bool(const std::string&, const std::string&)>& fn);

// A partition name may carry marks after its first ":" (boot:bootable,
// userdata:grow). When it holds a ":", the whole name is lower-cased (ASCII)
// and searched for "bootable" and "grow" anywhere, base name included, and
// the name is cut at the ":"; a name without ":" keeps its case and has
// neither mark. The GPT writer and the env text of the boot loader both read
// the marks this way, so a table and its env text agree.
struct STRUCT_NAME_MARKS {
    std::string name;
    bool bootable = false;
    bool grow = false;
};
STRUCT_NAME_MARKS split_name_marks(std::string_view name);

// Fills vecItem (emptied first) from the first line holding "mtdparts";
// malformed entries are skipped. Returns true when such a line was seen.
// A partition name of 30 or more characters does not fit its record: the
// whole list is refused (vecItem empty, false) and *pbNameTooLong, when
// given, is set to true.
bool parse_parameter(const char* pParameter, PARAM_ITEM_VECTOR& vecItem, bool* pbNameTooLong = nullptr);
inline bool parse_parameter(const std::string& parameter, PARAM_ITEM_VECTOR& vecItem,
                            bool* pbNameTooLong = nullptr)
{
    return parse_parameter(parameter.c_str(), vecItem, pbNameTooLong);
}

// One list entry such as "0x2000@0x4000(boot)" or "-@0x1A000(userdata:grow)".
// true when well formed; the outputs are set only then.
bool ParsePartitionInfo(const std::string& strPartInfo, std::string& strName, uint32_t& uiOffset,
                        uint32_t& uiLen);

// Fills vecItem (emptied first) with every well-formed "uuid:" line, in file
// order. true when at least one GUID was taken. A GUID-line name of 20 or
// more characters does not fit its record: all GUIDs are refused (vecItem
// empty, false) and *pbNameTooLong, when given, is set to true.
bool get_uuid_from_parameter(const char* pParameter, CONFIG_ITEM_VECTOR& vecItem,
                             bool* pbNameTooLong = nullptr);
inline bool get_uuid_from_parameter(const std::string& parameter, CONFIG_ITEM_VECTOR& vecItem,
                                    bool* pbNameTooLong = nullptr)
{
    return get_uuid_from_parameter(parameter.c_str(), vecItem, pbNameTooLong);
}

// The text after "uuid:", such as "rootfs=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d".
// true when the GUID is 32 characters once dashes are removed; the outputs
// are set only then (the name may be empty).
bool ParseUuidInfo(const std::string& strUuidInfo, std::string& strName, std::string& strUUid);

// Index of the first record whose name equals pszName ignoring ASCII case,
// or -1. A null name matches nothing.
int find_uuid_item(const CONFIG_ITEM_VECTOR& vecItems, const char* pszName);
inline int find_uuid_item(const CONFIG_ITEM_VECTOR& vecItems, const std::string& name)
{
    return find_uuid_item(vecItems, name.c_str());
}

// The GPT written for a partition list covers a device of GPT_DISK_SECTORS
// sectors: sectors 0-33 hold the protective MBR, the header and the entry
// array, and partitions may use sectors GPT_FIRST_USABLE_SECTOR up to
// GPT_LAST_USABLE_SECTOR.
constexpr uint32_t GPT_DISK_SECTORS = 0xFFFFFFFFu;
constexpr uint64_t GPT_FIRST_USABLE_SECTOR = 34;
constexpr uint64_t GPT_LAST_USABLE_SECTOR = GPT_DISK_SECTORS - 34ull;

// The sectors a partition occupies, first to last (inclusive), as the
// program that writes the table computes them.
struct STRUCT_PARTITION_EXTENT {
    std::string name;
    uint64_t first;
    uint64_t last;  // first - 1 for a partition of size 0
};

// Extents of a list as the env text gives them to the boot loader: a size
// of 0xFFFFFFFF takes the device up to its last usable sector.
std::vector<STRUCT_PARTITION_EXTENT> gpt_extents(const PARAM_ITEM_VECTOR& parts);

// Checks that every partition of a GPT list lies in the usable sectors (up
// to lastUsable; a table made for a known device ends earlier), is not empty
// and overlaps no other. Returns "" for a sound list, else one line naming
// the first partition at fault and the reason, such as
// "partition boot overlaps partition uboot".
std::string check_gpt_extents(const std::vector<STRUCT_PARTITION_EXTENT>& extents,
                              uint64_t lastUsable = GPT_LAST_USABLE_SECTOR);
