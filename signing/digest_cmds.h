#pragma once
// Stand-alone digest, cipher and raw-hash commands: sha, sm3, aes, sm4, sh,
// vh. Files are streamed in 256 KiB pieces. Default outputs go beside the
// executable, named after the input's base name.
#include <cstdint>
#include <string>

//  0 ok; -1 bin empty; -2 bin unopenable; -3 out not creatable; -5 digest
//  init; -6 read or write failure.
int gen_binary_sha256(const std::string& bin, const std::string& out);
int gen_binary_sha160(const std::string& bin, const std::string& out);
//  0 ok; -1 out not creatable; -2 digest init; -6 write failure.
int gen_message_sha256(const std::string& msg, const std::string& out);
int gen_message_sha160(const std::string& msg, const std::string& out);
//  0 ok; -1 no SM3; -2 init; -3 bin unopenable; -4 out not creatable;
//  -6 update or read; -7 final; -8 write failure.
int gen_binary_sm3(const std::string& bin, const std::string& out);
//  0 ok; -1 no SM3; -2 init; -3 update; -4 final; -5 out not creatable;
//  -8 write failure.
int gen_message_sm3(const uint8_t* data, uint32_t len, const std::string& out);

// aes / sm4 counter mode over a file (cmd "sm4" selects SM4, anything else
// AES-128). The input is zero-padded to a multiple of align * 512 bytes.
//  0 ok (also for an empty input, after "encrypt failed,err=0"); -1..-3 a
//  path is blank; -4 key, -5 nonce, -6 bin unopenable; -7 out not
//  creatable; -8 read or write failure; cipher codes of do_ctr_encrypt.
int do_enc(const std::string& cmd, const std::string& bin, const std::string& key,
           const std::string& nonce, const std::string& out, uint8_t align, uint8_t init,
           bool encrypt);

// sh: EC signature of the first 32 bytes of hash_file, written to
// base name + ".sign.ec" beside the executable.
//  0 ok; -1 output not creatable (or not written); -2 hash file unopenable;
//  -3 signing failed.
int sign_hash(const std::string& hash_file);
// vh: 0 ok; -1 signature file, -2 hash file unopenable; -3 does not verify.
int verify_hash(const std::string& sign_file, const std::string& hash_file);

// Reads the whole file into buf when it fits capacity. false after
// "Error:open " + path + " failed,err=" + errno, or
// "Error:read " + path + "failed,buffer is not enough".
bool fill_buffer_from_file(const std::string& path, uint8_t* buf, uint32_t capacity);
