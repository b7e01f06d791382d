#pragma once
// IDBlocks and secure certificates in memory. The operations sign_idb,
// sign_new_idb, verify_idb and create_cert are in operations.h.
#include <cstdint>
#include <string>
#include <vector>

#include "common/formats/idblock.h"

// Old IDBlock taken apart: sector 0 in plain form, the data and code parts
// unscrambled. -4 "invalid idblock tag"; -5 "failed to check idblock size".
struct STRUCT_OLD_IDB {
    ZT28_IDB_SEC0 sec0 = {};
    bool scrambled_sec0 = false;
    bool scrambled_parts = false;
    bool signed_before = false;  // the data part starts with an "RSAK" header
    uint32_t data_sec = 0, code_total = 0;
    std::vector<uint8_t> data, code;
};
int split_old_idb(const std::vector<uint8_t>& idb, STRUCT_OLD_IDB& parts);
// verify_idb over bytes in memory; codes as verify_idb from -4 on (the
// checks after reading the file).
int verify_idb_data(const std::vector<uint8_t>& idb, const std::string& name);

// Secure certificate of the key pubkey, signed with key (empty: the
// configured private key). false after printing why (key unreadable or
// invalid, of another kind than sign_algo's, hash or signature failed).
bool create_cert_nidb(const std::string& key, const std::string& pubkey, uint8_t* cert, bool sign);
