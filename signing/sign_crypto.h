#pragma once
// The signing commands' view of the keys and primitives: byte vectors in,
// byte vectors out, keys released on every path. Signatures come back in the
// primitives' big-endian form; callers reverse them (memory_reverse) where a
// header stores numbers least significant byte first. Digests and byte
// reversal are the primitives' own (do_sm3, memory_reverse); only what the
// primitives lack is added here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ENUM_KEY_KIND { KEY_NONE, KEY_RSA, KEY_EC, KEY_SM2 };

// Public parts of the configured public key.
struct STRUCT_PUBLIC_KEY {
    ENUM_KEY_KIND kind = KEY_NONE;
    int bits = 0;
    std::vector<uint8_t> n;   // RSA modulus, big-endian, no leading zeros
    std::vector<uint8_t> e;   // RSA exponent, big-endian, no leading zeros
    std::vector<uint8_t> np;  // compute_np, least significant byte first (RSA)
    std::vector<uint8_t> c;   // compute_c, least significant byte first (RSA)
    uint8_t xy[64] = {};      // EC/SM2 point x || y
};

// Loads the configured public key (the key getter prints its own failure
// lines) and takes its parts; the factors are computed only when asked.
// An EC/SM2 key whose point cannot be read prints "failed to get ec key
// point = " + what.
bool load_public_parts(STRUCT_PUBLIC_KEY& key, bool factors, const std::string& what = "");

// Loads a PEM public key file, or in HSM mode a key id, and takes its parts
// (RSA factor np included). Prints the key loader's lines on failure.
bool load_public_parts_from(const std::string& file_or_id, STRUCT_PUBLIC_KEY& key);

// Raw RSA private operation on value (big-endian), 256-byte result.
bool sign_raw_rsa(const uint8_t* value, size_t len, std::vector<uint8_t>& sig);
// Raw RSA public operation: sig^e mod n must equal value.
bool verify_raw_rsa(const uint8_t* sig, size_t sig_len, const uint8_t* value, size_t len);

// RSA-PSS over a digest (SHA-256 for 32 bytes, SHA-1 for 20), salt = digest
// length. key empty: the configured private key; otherwise a PEM file, or an
// HSM key id in HSM mode.
bool sign_pss(const uint8_t* digest, size_t len, std::vector<uint8_t>& sig, size_t capacity,
              const std::string& key = "");
bool verify_pss(const uint8_t* sig, size_t sig_len, const uint8_t* digest, size_t len);

// ECDSA over a digest, 64-byte r||s. key empty: the configured private key.
bool sign_ec(const uint8_t* digest, size_t len, std::vector<uint8_t>& sig,
             const std::string& key = "");
bool verify_ec(const uint8_t* sig, const uint8_t* digest, size_t len);

// SM2 with SM3 and the default user id over a message, 64-byte r||s.
bool sign_sm2(const uint8_t* msg, size_t len, std::vector<uint8_t>& sig,
              const std::string& key = "");
bool verify_sm2(const uint8_t* sig, const uint8_t* msg, size_t len);

// SHA-256 in the standard form (std_form) or the sha256big form; an empty
// input gives the digest of the empty message.
bool sha256_form(uint8_t* digest, const uint8_t* data, size_t len, bool std_form);
// sha256_form of data zero-padded to a multiple of 2048 bytes (a DDR boot
// test item as its headers hold its digest).
bool sha256_padded(uint8_t* digest, const uint8_t* data, size_t len, bool std_form);
