#pragma once
// What the key files of the signing library share (keys.cpp: the getters and
// the PEM key cache; keys_hsm.cpp: key ids and the engine; keys_select.cpp:
// lk and its pair check; keys_generate.cpp: kk).
#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "signing/ossl_ptr.h"

namespace keys_core {

// A PEM key file read without any prompt: what came of it.
struct STRUCT_PEM_READ {
    PkeyPtr key;
    bool opened = false;
    bool encrypted = false;  // the file wants a passphrase
    int err = 0;             // errno of a failed open
};

// Reads a PEM key file (from the cache of keys read in this run when the
// file is unchanged), never asking for a passphrase.
STRUCT_PEM_READ read_pem(const std::string& path, bool private_key);

// The line for a private key file that wants a passphrase.
std::string encrypted_key_line(const std::string& path);

// Position of the next "pin-value=" from pos on, in any case.
size_t find_pin(const std::string& id, size_t pos);

// A key of the engine, or null; the PIN goes to the engine apart from the
// URI. retry: a transient failure of the token is tried again (hsm_retry).
EVP_PKEY* engine_key(const std::string& id, bool private_key, bool retry = true);

// engine_key, printing the failure line.
EVP_PKEY* load_hsm_key(const std::string& id, bool private_key);

}  // namespace keys_core
