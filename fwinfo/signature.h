#pragma once
// Signature checks through vellum's verifiers, with the public key of
// --pubkey and nothing from setting.ini. The verifiers print their findings;
// those lines are caught and become the check's detail.
#include <cstdint>
#include <string>
#include <vector>

#include "fwinfo/inspect.h"

struct SigResult {
    bool ok = false;
    std::string detail;
};

// Selects the public key file for every check below.
void select_public_key(const std::string& pem);

SigResult check_rsak(const uint8_t* header2048);
SigResult check_nidb(const uint8_t* header2048);
SigResult check_idblock(const std::vector<uint8_t>& idb);
SigResult check_ddr(const std::vector<uint8_t>& file);
SigResult check_uboot(const std::vector<uint8_t>& prefix);
SigResult check_android(const std::vector<uint8_t>& prefix);
SigResult check_trust(const std::vector<uint8_t>& prefix);
// The update image's signature of its 32-byte digest field: RSA (len 256 or
// 512: RSA-PSS or raw RSA as form says; ANY accepts either and says which),
// or EC / SM2 (len 64, either).
SigResult check_update(const uint8_t* field32, const uint8_t* sig, size_t len, RsaForm form);
