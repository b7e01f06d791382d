#pragma once
// Signature checks through vellum's verifiers, with the public key of
// --pubkey and nothing from setting.ini. Each check hands the verifier the
// whole file or part, exactly as vellum's verify command reads it, so both
// reach the same verdict. The verifiers say their findings (common/say.h);
// a capture takes those lines, which become the check's detail, and no
// stream is redirected.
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

// The checks of vl, vb, vd and vi over the bytes of a loader container, an
// IDBlock, a DDR test config or a boot image (U-Boot, trust in both forms,
// Android); name is what the verifier's lines call the file.
SigResult check_loader(const std::vector<uint8_t>& loader);
SigResult check_idblock(const std::vector<uint8_t>& idb);
SigResult check_ddr(const std::vector<uint8_t>& file);
SigResult check_image(const std::vector<uint8_t>& image, const std::string& name);
// The signature of a new-format secure header alone (2048 bytes), by the
// check vb and vl make of it first.
SigResult check_nidb_header(const uint8_t* header2048);
// The update image's signature of its 32-byte digest field, by vf's rule:
// RSA-PSS or raw RSA as form says (ANY accepts either and says which), a
// 64-byte signature EC or SM2 (either), always exactly as long as the key's.
SigResult check_update(const uint8_t* field32, const uint8_t* sig, size_t len, RsaForm form);
// vf's checks of the parts of the update image in v (its loader, the
// signable images of the package, the package's list).
SigResult check_update_parts(const View& v);
