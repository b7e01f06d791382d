#pragma once
// Bindery's packing run: reads the INI description, writes Firmware.img and
// Firmware.md5 into the output directory. Every message goes to standard
// output and ends in CR LF.
#include <cstdint>
#include <ctime>
#include <string>

#include "common/formats/firmware_img.h"

// Packs one firmware image. Returns 0 on success or a negative code:
//  -1 configuration not loaded      -6 IDBlock partition
//  -2 output directory              -7 a user partition
//  -3 Firmware.img not created      -8 metadata (header, table, backup)
//  -4 FwVersion                     -9 digest
//  -5 user partition list           -10 Firmware.md5
int pack_firmware(const std::string& configPath, const std::string& outputPath);

// Helpers of the run, exposed for the tests.

// FwVersion "a.b.c" -> a<<24 | b<<16 | c; false when the value has no parts.
bool parse_fw_version(const std::string& value, uint32_t* version);

// A configuration number read like C's strtoul for a 32-bit unsigned long:
// leading blanks, 0x/0X hexadecimal, leading 0 octal, else decimal, stops at
// the first stray character, 0 without digits, saturates on overflow.
uint32_t config_number(const std::string& value);

// The name shown in the "Adding" line: the File value without anything up to
// its last backslash and without anything from its last ".".
std::string adding_name(const std::string& file);

// The header's release time: SOURCE_DATE_EPOCH (UTC) when `sourceDateEpoch`
// is a valid number of seconds, else `now` in local time.
STRUCT_DATETIME release_time(const char* sourceDateEpoch, time_t now);
