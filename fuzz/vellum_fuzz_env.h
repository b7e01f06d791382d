#pragma once
// Shared set-up of the vellum fuzz targets. vellum reads setting.ini beside
// its executable on every call, so each vellum target is built into a folder
// of its own (see reliability.cmake) and rewrites that file per input: the
// first input byte picks the offline mode and the chip sets, the rest is the
// file under test. Keys: one RSA-2048 pair made at start-up beside the
// target. Standard output (vellum's lines) goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/os/linux/platform.h"

namespace vfuzz {

inline std::string& dir()
{
    static std::string d;
    return d;
}

inline bool write_text(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

inline bool write_bytes(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline void make_keys()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    if (!key)
        std::abort();
    FILE* f = std::fopen((dir() + "/fuzz_priv.pem").c_str(), "wb");
    FILE* g = std::fopen((dir() + "/fuzz_pub.pem").c_str(), "wb");
    if (!f || !g || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_PUBKEY(g, key))
        std::abort();
    std::fclose(f);
    std::fclose(g);
    EVP_PKEY_free(key);
}

// mode bits: 0-1 sign_state (local, extract, inject), 2 new_idb holds the
// chip, 3 hard_sign_pss, 4 hard_sign_big_hash.
inline void write_settings(uint8_t mode)
{
    static const char* states[] = {"", "extract", "inject", "extract"};
    const std::string chip = "ZT3588";
    std::string s = "[System]\nusing_hsm=false\nhsm_engine_id=\nhsm_private_key_id=\nhsm_public_key_id=\n";
    s += "select_private_key=" + dir() + "/fuzz_priv.pem\n";
    s += "select_public_key=" + dir() + "/fuzz_pub.pem\n";
    s += "support_chip=" + chip + "\nselect_chip=" + chip + "\n";
    s += "new_idb=" + std::string(mode & 4 ? chip : "") + "\n";
    s += "hard_sign_pss=" + std::string(mode & 8 ? chip : "") + "\n";
    s += "hard_sign_big_hash=" + std::string(mode & 16 ? chip : "") + "\n";
    s += "sign_state=" + std::string(states[mode & 3]) + "\n";
    s += "sign_out=\nsign_flag=\nsign_soft_version=\nsign_nonce=\nsign_cert=\nsign_algo=\nbin_root_dir=\n";
    if (!write_text(dir() + "/setting.ini", s))
        std::abort();
}

inline void init()
{
    dir() = get_program_dir();
    make_keys();
    write_settings(0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

// Path of the per-target input file.
inline std::string input_path(const char* name) { return dir() + "/" + name; }

}  // namespace vfuzz
