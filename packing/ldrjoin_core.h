#pragma once
// ldrjoin: packs boot-stage binaries into a loader container and unpacks one.
//
// What pack writes (the container layout itself is in common/formats/ZTBoot.h):
//   header, 102 bytes: "BOOT", size 102, version MAJOR << 8 | MINOR, merge
//     version 0, release time, chip code, the three tables (count, offset,
//     record size 57), sign flag 'S' when a 471 entry is named "UsbDataVRL",
//     RC4-disable flag (-r 1), boot RC4 flag 0, the rest zero
//   tables: 471 (-1 files), 472 (-2), loader (-3), in command-line order;
//     record byte 0 = 57, bytes 1-4 = table kind, delay 0
//   entry data: each at a multiple of 512 bytes from the start, zero filled
//     between; 471 and 472 data scrambled with one rc4 call over the entry,
//     loader data with one call per whole 512-byte block (the last partial
//     block stays plain), or stored plain with -r 1
//   last 4 bytes: crc32 of everything before them
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/formats/ZTBoot.h"

namespace packers {

struct STRUCT_LDR_ENTRY {
    ENUM_ZTBOOTENTRY emKind;
    std::string sName;
    std::vector<uint8_t> data;  // plain (unscrambled) bytes
};

struct STRUCT_LDR_PACK_INFO {
    uint32_t uiChip = 0;
    uint32_t uiVersion = 0;
    bool bNoRc4 = false;
    STRUCT_RELEASE_TIME stReleaseTime{};
};

constexpr uint16_t LDR_HEADER_SIZE = 102;
constexpr uint8_t LDR_RECORD_SIZE = 57;
constexpr uint32_t LDR_DATA_ALIGN = 512;

// Entry name of a file: its last path component without the last extension
// ("out/UsbHead.bin" -> "UsbHead", "v1.2.bin" -> "v1.2"). False when the name
// is empty, longer than 20 characters or not a safe file name.
bool ldr_entry_name(const std::string& path, std::string& name, std::string& err);

// "MAJOR.MINOR", decimal, each 0..255 -> MAJOR << 8 | MINOR.
bool ldr_parse_version(const std::string& text, uint32_t& version);

// Builds the container from entries grouped by kind in table order (471s,
// then 472s, then loaders; the order inside a kind is kept).
bool ldr_build(const STRUCT_LDR_PACK_INFO& info, const std::vector<STRUCT_LDR_ENTRY>& entries,
               std::vector<uint8_t>& out, std::string& err);

// Checks a container and hands out its entries with the scrambling undone.
// err names the reason only; the caller adds the file name.
bool ldr_extract(const uint8_t* data, size_t size, std::vector<STRUCT_LDR_ENTRY>& entries,
                 std::string& err);

// The two commands, argv as given to the program (argv[0] the program).
// Return the exit status and print their one line.
int ldrjoin_main(int argc, char** argv);

}  // namespace packers
