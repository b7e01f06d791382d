#pragma once
// Signature, digest and cipher primitives over caller-owned buffers, all on
// OpenSSL 3. Every failure prints one line and returns false (the ciphers
// return a negative code). Raw RSA values and signatures are big-endian; the
// boot-ROM structures store numbers little-endian, so callers convert with
// memory_reverse. EC and SM2 signatures are 64 bytes r || s, each 32 bytes
// big-endian.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One coordinate, or one half (r or s) of a signature, on the 256-bit curves
// of EC and SM2; a signature is r || s, a public point x || y.
constexpr size_t EC_HALF_SIZE = 32;
constexpr size_t EC_SIGNATURE_SIZE = 2 * EC_HALF_SIZE;
// Signature lengths of the RSA keys the formats take (2048 and 4096 bits).
constexpr size_t RSA2048_SIGNATURE_SIZE = 256;
constexpr size_t RSA4096_SIGNATURE_SIZE = 512;

// Word order of the last do_sha_256 call: true is standard SHA-256, false the
// sha256big form.
extern bool g_littleEndian;

// s := in^d mod n with the selected private key, written over exactly the
// byte length of n (leading zeros kept). out_len is the capacity; it is not
// changed. The operation runs in the key object (RSA with no padding), so an
// HSM key signs inside its token (CKM_RSA_X_509).
bool rsa_encrypt(uint8_t* out, uint16_t out_len, const uint8_t* in, uint16_t in_len);

// Raw RSA check with the selected public key: sig must be exactly the
// modulus' length and 2 <= sig < n, hash 20 or 32 bytes (a 32-byte one whose
// first 12 bytes are zero is refused: it is the number of a 20-byte one),
// and sig^e mod n must equal hash zero-extended to the modulus' length
// ("hash is not same" otherwise). Each refusal prints one line.
bool rsa_verify(const uint8_t* sig, uint16_t sig_len, const uint8_t* hash, uint16_t hash_len);

// Boot-ROM factors of a modulus: np = floor(2^K / n), K = 2180 for up to
// 2048 bits, else 4228; c = 2^4100 mod n. Written least significant byte
// first without the high zero bytes; out_len: in capacity, out bytes written.
bool compute_np(const BIGNUM* n, uint8_t* out, uint16_t& out_len);
bool compute_c(const BIGNUM* n, uint8_t* out, uint16_t& out_len);
// The same for a modulus given as big-endian bytes.
bool compute_np(const std::vector<uint8_t>& n_be, uint8_t* out, uint16_t& out_len);
bool compute_c(const std::vector<uint8_t>& n_be, uint8_t* out, uint16_t& out_len);

// RSA-PSS over a 32-byte (SHA-256) or 20-byte (SHA-1) digest, salt length =
// digest length, MGF1 with the same digest. key empty: the selected private
// key; otherwise an HSM key id in HSM mode, else a PEM file. sig_len: in
// capacity, out signature length.
bool pss_sign(uint8_t* sig, uint16_t& sig_len, const uint8_t* hash, uint16_t hash_len,
              const std::string& key = "");
bool pss_verify(const uint8_t* sig, uint16_t sig_len, const uint8_t* hash, uint16_t hash_len);

// ECDSA over a digest. The capacity (sig_len in) must be at least the
// DER maximum (72 for 256-bit curves); out sig_len = 64. key_file empty: the
// selected private key; otherwise a PEM file (also in HSM mode).
bool ec_sign(uint8_t* sig, uint16_t& sig_len, const uint8_t* hash, uint16_t hash_len,
             const std::string& key_file = "");
// sig is 64 bytes r || s; sig_len is not used.
bool ec_verify(const uint8_t* sig, uint16_t sig_len, const uint8_t* hash, uint16_t hash_len);

// SM2 with SM3 and the user id "1234567812345678" over a message (not a
// digest). Same buffer rules as ec_sign / ec_verify.
bool sm2_sign(uint8_t* sig, uint16_t& sig_len, const uint8_t* msg, uint32_t msg_len,
              const std::string& key_file = "");
bool sm2_verify(const uint8_t* sig, uint16_t sig_len, const uint8_t* msg, uint32_t msg_len);

// The same with a key object the caller holds. ECDSA takes only an EC key
// off the SM2 curve, SM2 only an SM2 key; another key is refused with the
// line "the private|public key is <type>,<form> needs <type>".
bool ec_sign_with(EVP_PKEY* key, uint8_t* sig, uint16_t& sig_len, const uint8_t* hash, uint16_t hash_len);
bool ec_verify_with(EVP_PKEY* key, const uint8_t* sig, const uint8_t* hash, uint16_t hash_len);
bool sm2_sign_with(EVP_PKEY* key, uint8_t* sig, uint16_t& sig_len, const uint8_t* msg, uint32_t msg_len);
bool sm2_verify_with(EVP_PKEY* key, const uint8_t* sig, const uint8_t* msg, uint32_t msg_len);

// Reverses len bytes in place.
void memory_reverse(uint8_t* buf, uint32_t len);

// SHA-256 into a 32-byte digest. little_endian true: standard SHA-256;
// false: the sha256big form, which equals SHA-256 of the message with every
// complete 4-byte group reversed and a final 1..3-byte group reversed within
// itself. false for a null pointer or len 0.
bool do_sha_256(uint8_t* digest, const uint8_t* data, uint32_t len, bool little_endian);
// do_sha_256(digest, data, len, false) for any length.
bool sha256big(uint8_t* digest, const uint8_t* data, size_t len);

// SM3 into a 32-byte digest; false for a null pointer or len 0.
bool do_sm3(uint8_t* digest, const uint8_t* data, uint32_t len);

// AES-128-CTR (is_aes) or SM4-CTR with a 16-byte key and a full 16-byte
// initial counter block (big-endian increment over the whole block). out
// holds at least in_len bytes. Returns the bytes written (in_len; 0 for empty
// input) or -1 context, -2 init, -3 update, -4 final.
int do_ctr_encrypt(const uint8_t* in, int32_t in_len, const uint8_t* key, const uint8_t* iv,
                   uint8_t* out, bool is_aes);
int do_ctr_decrypt(const uint8_t* in, int32_t in_len, const uint8_t* key, const uint8_t* iv,
                   uint8_t* out, bool is_aes);

// Size of an open file; the position is left at the end.
int64_t get_file_size(FILE* file);

// Text of the latest OpenSSL error (ERR_error_string of ERR_get_error), and
// its reason text alone ("" when there is none).
std::string openssl_error_text();
std::string openssl_reason_text();
