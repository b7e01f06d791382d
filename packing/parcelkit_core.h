#pragma once
// parcelkit: packs a directory of partition images into a firmware package
// and unpacks one.
//
// The package layout is in common/formats/ZTFirmware.h; the item table is written
// in "package-file" order.
//
// The "parameter" item holds the parameter text in its wrapper
// (common/formats/parm.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/formats/ZTFirmware.h"
#include "packing/pack_common.h"

namespace packers {

using ::STRUCT_PACKAGE_HEAD;
using ::STRUCT_ZTIMAGE_ITEM;

constexpr uint64_t PK_ALIGN = 2048;
constexpr size_t PK_MAX_NAME = 31;
constexpr size_t PK_MAX_PATH = 49;
constexpr size_t PK_MAX_ITEMS = 16 + 0xFFFF;
constexpr uint32_t PK_NOT_FLASHED = 0xFFFFFFFFu;
constexpr uint32_t PK_PARAMETER_PART_SIZE = 0x2000;
// The largest list and parameter text the packer reads.
constexpr uint64_t PK_MAX_LIST = 1 << 20;
constexpr uint64_t PK_MAX_PARAMETER = 64 << 20;

// One item as the packer and the unpacker see it.
struct STRUCT_PK_ITEM {
    std::string sName;
    std::string sPath;
    uint64_t ullOffset = 0;  // bytes from the package start
    uint64_t ullSize = 0;    // bytes
    uint32_t uiFlashOffset = PK_NOT_FLASHED;  // sectors
    uint32_t uiPartSize = 0;                  // sectors
};

// "package-file" text -> items (name, path) in order. Blank lines and lines
// starting with "#" are skipped; each other line is a name and a path.
bool pk_parse_package_file(const std::string& text, std::vector<STRUCT_PK_ITEM>& items,
                           std::string& err);

// Flash offset and partition size of every item: "parameter" gets 0 and
// 0x2000, a name found in the mtdparts list of the parameter text that
// partition's values, every other item 0xFFFFFFFF and 0.
bool pk_assign_flash(std::vector<STRUCT_PK_ITEM>& items, const std::string& parameter_text,
                     std::string& err);

// Item offsets from their sizes, the package length, and the bytes of the
// header with the item table (140 + 112n bytes).
bool pk_layout(std::vector<STRUCT_PK_ITEM>& items, std::vector<uint8_t>& head,
               uint64_t& package_length, std::string& err);

std::vector<uint8_t> pk_wrap_parameter(const std::string& text);
bool pk_unwrap_parameter(const std::vector<uint8_t>& data, std::string& text, std::string& err);

// Reads and checks the header and item table of a package: every item inside
// the package, every recorded path safe, names printable. err names the
// reason only.
bool pk_read_table(const CSource& src, std::vector<STRUCT_PK_ITEM>& items,
                   uint64_t& package_length, std::string& err);

// Further checks before anything is written: recorded paths that repeat must
// hold the same data, and no path may be a directory of another.
bool pk_check_paths(const CSource& src, const std::vector<STRUCT_PK_ITEM>& items,
                    std::string& err);

int parcelkit_main(int argc, char** argv);

}  // namespace packers
