#pragma once
// Set-up shared by the in-memory vellum reader targets. vellum reads
// setting.ini beside its executable, so each target lives in a folder of its
// own (vellum.cmake) and writes that file: an RSA-2048 pair made at start-up,
// and the chip sets chosen per input. Standard output goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/os/linux/platform.h"

namespace vsfuzz {

inline const std::string& dir()
{
    static const std::string d = get_program_dir();
    return d;
}

inline void write_text(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        std::abort();
}

// Chip-set bits: 1 hard_sign_pss, 2 hard_sign_big_hash, 4 new_idb; sign_algo
// from bits 3-4 ("", "ec", "sm2").
inline void write_settings(uint8_t bits)
{
    static uint8_t last = 0xFF;
    if (bits == last)
        return;
    last = bits;
    static const char* algos[] = {"", "ec", "sm2", ""};
    std::string s = "[System]\nusing_hsm=false\nselect_chip=C\nsupport_chip=C\n";
    s += "select_private_key=" + dir() + "/vs_priv.pem\nselect_public_key=" + dir() + "/vs_pub.pem\n";
    s += std::string("hard_sign_pss=") + (bits & 1 ? "C" : "") + "\n";
    s += std::string("hard_sign_big_hash=") + (bits & 2 ? "C" : "") + "\n";
    s += std::string("new_idb=") + (bits & 4 ? "C" : "") + "\n";
    s += std::string("sign_algo=") + algos[(bits >> 3) & 3] + "\n";
    s += "sign_state=\nsign_out=\nsign_flag=\nsign_soft_version=\nsign_nonce=\nsign_cert=\nbin_root_dir=\n";
    write_text(dir() + "/setting.ini", s);
}

inline void init()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    FILE* f = std::fopen((dir() + "/vs_priv.pem").c_str(), "wb");
    FILE* g = std::fopen((dir() + "/vs_pub.pem").c_str(), "wb");
    if (!key || !f || !g || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_PUBKEY(g, key))
        std::abort();
    std::fclose(f);
    std::fclose(g);
    EVP_PKEY_free(key);
    write_settings(0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

}  // namespace vsfuzz
