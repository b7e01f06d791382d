#pragma once
// Shared set-up of the vellum fuzz targets. vellum reads setting.ini from its
// home folder, so each process of a target takes a home folder of its own
// (VELLUM_HOME, a fresh folder beside the target, removed at exit) and
// rewrites that file per input: the first input byte picks the offline mode,
// the chip sets and the algorithm, the rest is the file under test. Keys:
// one RSA-2048 pair made at start-up in that folder (targets add more with
// make_key_pair). Parallel runs (-fork, -jobs) start many processes of one
// target at once; in a shared folder each new one would replace the key
// files and the settings under the others, which then signed with one key
// and checked with another. The packers are still run from beside the
// target. Standard output (vellum's lines) goes to /dev/null.
// vellum_fuzz_init.cpp calls init() for the targets that need nothing more
// at start-up.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/os/linux/platform.h"
#include "signing/settings.h"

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

// Writes the pair <name>_priv.pem / <name>_pub.pem beside the target: RSA
// (2048 bits), "EC" (a curve named by curve) or "SM2".
inline void make_key_pair(const std::string& name, const char* type = "RSA",
                          const char* curve = "")
{
    EVP_PKEY* key = std::string(type) == "RSA"
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                    : std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)
                                                : EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!key)
        std::abort();
    FILE* f = std::fopen((dir() + "/" + name + "_priv.pem").c_str(), "wb");
    FILE* g = std::fopen((dir() + "/" + name + "_pub.pem").c_str(), "wb");
    if (!f || !g || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_PUBKEY(g, key))
        std::abort();
    std::fclose(f);
    std::fclose(g);
    EVP_PKEY_free(key);
}

// The settings a target runs under; each target picks them from an input
// byte. The file is rewritten only when its text changes.
struct STRUCT_FUZZ_SETTINGS {
    const char* state = "";  // sign_state
    bool new_idb = false;
    bool pss = false;       // hard_sign_pss
    bool big_hash = false;  // hard_sign_big_hash
    const char* algo = "";  // sign_algo
    const char* key = "fuzz";  // key pair <key>_priv.pem / <key>_pub.pem (make_key_pair)
};

inline void write_setting_file(const STRUCT_FUZZ_SETTINGS& v)
{
    static std::string last;
    const std::string chip = "ZT3588";
    auto in_set = [&](bool on) { return std::string(on ? chip : "") + "\n"; };
    std::string s = "[System]\nusing_hsm=false\nhsm_engine_id=\nhsm_private_key_id=\nhsm_public_key_id=\n";
    s += "select_private_key=" + dir() + "/" + v.key + "_priv.pem\n";
    s += "select_public_key=" + dir() + "/" + v.key + "_pub.pem\n";
    s += "support_chip=" + chip + "\nselect_chip=" + chip + "\n";
    s += "new_idb=" + in_set(v.new_idb);
    s += "hard_sign_pss=" + in_set(v.pss);
    s += "hard_sign_big_hash=" + in_set(v.big_hash);
    s += "sign_state=" + std::string(v.state) + "\n";
    s += "sign_out=\nsign_flag=\nsign_soft_version=\nsign_nonce=\nsign_cert=\n";
    s += "sign_algo=" + std::string(v.algo) + "\nbin_root_dir=\n";
    if (s == last)
        return;
    if (!write_text(dir() + "/setting.ini", s))
        std::abort();
    reload_settings();  // a run reads setting.ini once; the next getter reads this one
    last = s;
}

// Signing targets: bits 0-1 sign_state (local, extract, inject), 2 new_idb
// holds the chip, 3 hard_sign_pss, 4 hard_sign_big_hash.
inline void write_settings(uint8_t mode)
{
    static const char* states[] = {"", "extract", "inject", "extract"};
    STRUCT_FUZZ_SETTINGS v;
    v.state = states[mode & 3];
    v.new_idb = mode & 4;
    v.pss = mode & 8;
    v.big_hash = mode & 16;
    write_setting_file(v);
}

// Reader targets (always the local state): bit 0 hard_sign_pss, 1
// hard_sign_big_hash, 2 new_idb, bits 3-4 sign_algo ("", "ec", "sm2").
inline void write_reader_settings(uint8_t bits)
{
    static const char* algos[] = {"", "ec", "sm2", ""};
    STRUCT_FUZZ_SETTINGS v;
    v.pss = bits & 1;
    v.big_hash = bits & 2;
    v.new_idb = bits & 4;
    v.algo = algos[(bits >> 3) & 3];
    write_setting_file(v);
}

inline void init()
{
    // Beside the target, so that what a crashed process leaves stays in the
    // build tree.
    std::string home = get_program_dir() + "/home.XXXXXX";
    if (!mkdtemp(home.data()) || setenv("VELLUM_HOME", home.c_str(), 1) != 0)
        std::abort();
    dir() = home;
    std::atexit([] { remove_dir(dir(), true); });
    make_key_pair("fuzz");
    write_settings(0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

// Path of the per-target input file.
inline std::string input_path(const char* name) { return dir() + "/" + name; }

// Signing targets: an input of 2 bytes to 1 MiB, whose byte 0 picks the
// settings; false for the others, which the target skips.
inline bool signing_input(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20))
        return false;
    write_settings(data[0] & 0x1F);
    return true;
}

// Writes the file under test as input_path(name); a write that fails stops
// the run.
inline std::string put_input(const char* name, const std::vector<uint8_t>& bytes)
{
    const std::string path = input_path(name);
    if (!write_bytes(path, bytes.data(), bytes.size()))
        __builtin_trap();
    return path;
}

}  // namespace vfuzz
