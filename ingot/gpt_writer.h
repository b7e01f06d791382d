#pragma once
// ingot's GPT module: its reading of the parameter text (GPT flag, partition
// list, GUID lines) and the 34 sectors of protective MBR, primary header and
// partition array built from them. The on-disk layout is common/formats/gpt.h.
// CStorage's GPT operations of the same names delegate here; these need no
// storage object.
#include <cstdint>
#include <string>
#include <vector>

#include "common/param.h"

// One partition of the parameter's list, and one GUID line, as the GPT writer
// uses them. The names are strings of any length: the table holds 36
// characters, and a longer name is refused with its own message by
// check_list / create_buffer rather than cut or refused by the parser.
struct STRUCT_PART_ITEM {
    std::string name;
    uint32_t offset;  // sectors
    uint32_t size;    // sectors; 0xFFFFFFFF for "-"
};
struct STRUCT_UUID_ITEM {
    std::string name;
    uint8_t guid[16];
};

// A partition list that check_list refuses (before anything is written).
constexpr int WRITE_ERR_GPT_LIST = -9;

namespace gpt {

// Sectors the table fills: MBR, header and the 128-entry array.
constexpr uint32_t kTableSectors = 34;
// Sectors of the backup table at the end of the device: the array, then the
// backup header in the last sector.
constexpr uint32_t kBackupSectors = kTableSectors - 1;
// The smallest device a table with room for one partition sector fits:
// the primary table, one usable sector and the backup table.
constexpr uint64_t kMinDeviceSectors = kTableSectors + 1 + kBackupSectors;

bool get_flag(const char* text);
// The partition list and GUID lines of the text (common/param's grammar).
bool parse_parameter(const char* text, std::vector<STRUCT_PART_ITEM>& params);
bool get_uuid_from_parameter(const char* text, std::vector<STRUCT_UUID_ITEM>& uuids);
// Index of the first GUID line whose name equals `name` ignoring ASCII case, or -1.
int find_uuid_item(const std::vector<STRUCT_UUID_ITEM>& uuids, const std::string& name);
// 32 hexadecimal digits to the mixed-endian binary GUID; a missing or
// non-hexadecimal digit counts as 0.
void string_to_uuid(const std::string& text, uint8_t* out);
// A version-4 style GUID from the C library's unseeded rand(): the same
// GUIDs on every run.
void gen_rand_uuid(uint8_t* out);
// Last sector of a partition's entry on a disk of diskSectors sectors: a
// "grow" partition ends at the last usable sector.
uint64_t last_sector(const STRUCT_PART_ITEM& p, uint64_t diskSectors);
// 0 when a sound GPT can be written for the list on a disk of diskSectors
// sectors. Else the line saying why: -3 more partitions or longer names
// than the table holds, WRITE_ERR_GPT_LIST a partition that
// check_gpt_extents refuses.
int check_list(const std::vector<STRUCT_PART_ITEM>& params, std::string& line,
               uint64_t diskSectors = GPT_DISK_SECTORS);
// Fills kTableSectors sectors at buffer; the names of `params` lose their
// ":" marks (lower-cased where they had some). -1 more than 128
// partitions, -2 a name longer than 36 characters (both printed). The
// protective MBR claims 0xFFFFFFFF sectors, whatever diskSectors says.
int create_buffer(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params,
                  const std::vector<STRUCT_UUID_ITEM>& uuids, uint32_t diskSectors);
// The same table for a device of known size (at least kMinDeviceSectors):
// the protective MBR covers the device (0xFFFFFFFF at most), as the
// partitioning tools expect, and a "grow" partition ends on the last 1 MiB
// boundary before the end of the usable sectors, where they would end it.
int create_device_buffer(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params,
                         const std::vector<STRUCT_UUID_ITEM>& uuids, uint64_t deviceSectors);
// The kBackupSectors sectors that end a device of deviceSectors sectors,
// from the table create_device_buffer made for it: the array again, then
// the header with its own and the other header's place swapped, the
// array's place at the end and its CRC recomputed.
void create_backup(const uint8_t* table, uint8_t* backup, uint64_t deviceSectors);

}  // namespace gpt
