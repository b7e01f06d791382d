#pragma once
// DDR test configs in memory. The operations sign_ddr and verify_ddr are in
// operations.h.
#include <cstddef>
#include <string>
#include <vector>

// DDR test config in memory: the header offset (length - 2052) and the boot
// test item, both checked against the file. 0; -3 when they lie outside.
int locate_ddr_item(const std::vector<uint8_t>& file, size_t& hdr_off, size_t& item_off,
                    size_t& item_size);
// verify_ddr over bytes in memory; path only names the file in messages.
// Codes as verify_ddr, without -1 and -2 (reading the file).
int verify_ddr_data(const std::vector<uint8_t>& file, const std::string& path);
