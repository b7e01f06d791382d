// The key getters every primitive uses, and the PEM key files behind them,
// read once per run. key_type finds the SM2 curve through EC_KEY, which is
// still part of OpenSSL 3.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "signing/keys.h"

#include <sys/stat.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/keys_core.h"
#include "signing/ossl_ptr.h"
#include "signing/record.h"
#include "signing/settings.h"

bool g_using_hsm = false;

namespace {

// Key files are never unlocked with a passphrase: the library would ask on
// the terminal, which hangs a job without one. The callback only notes that
// a passphrase was wanted and refuses.
int refuse_passphrase(char*, int, int, void* wanted)
{
    *static_cast<bool*>(wanted) = true;
    return -1;
}

// Key files read in this run: a signing run asks for the same files for
// every signature and check, and decoding a PEM key costs more than a
// signature. An entry holds while the file is the one read (same inode,
// size and change time); the keys live to the end of the process (the list
// is never destroyed, so that no key is freed after the library's own
// clean-up at exit).
struct STRUCT_KEY_READ {
    std::string path;
    bool private_key;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec ctime;
    EVP_PKEY* key;
};
std::vector<STRUCT_KEY_READ>& keys_read()
{
    static auto* list = new std::vector<STRUCT_KEY_READ>;
    return *list;
}

}  // namespace

namespace keys_core {

STRUCT_PEM_READ read_pem(const std::string& path, bool private_key)
{
    STRUCT_PEM_READ r;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        r.err = errno;
        return r;
    }
    r.opened = true;
    struct stat st {};
    const bool known = fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode);
    for (const STRUCT_KEY_READ& k : keys_read())
        if (known && k.path == path && k.private_key == private_key && k.dev == st.st_dev &&
            k.ino == st.st_ino && k.size == st.st_size && k.ctime.tv_sec == st.st_ctim.tv_sec &&
            k.ctime.tv_nsec == st.st_ctim.tv_nsec && EVP_PKEY_up_ref(k.key) == 1) {
            r.key.reset(k.key);
            return r;
        }
    r.key.reset(private_key ? PEM_read_PrivateKey(f.get(), nullptr, refuse_passphrase, &r.encrypted)
                            : PEM_read_PUBKEY(f.get(), nullptr, refuse_passphrase, &r.encrypted));
    if (!r.key)
        ERR_clear_error();
    else if (known && EVP_PKEY_up_ref(r.key.get()) == 1)
        keys_read().push_back({path, private_key, st.st_dev, st.st_ino, st.st_size, st.st_ctim, r.key.get()});
    return r;
}

std::string encrypted_key_line(const std::string& path)
{
    return "private key " + path +
           " is encrypted with a passphrase,vellum takes unencrypted key files (kept private) or hsm keys";
}

}  // namespace keys_core

using namespace keys_core;

ENUM_KEY_TYPE key_type(const EVP_PKEY* key)
{
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS"))
        return KEY_TYPE_RSA;
    if (EVP_PKEY_is_a(key, "SM2"))
        return KEY_TYPE_SM2;
    if (!EVP_PKEY_is_a(key, "EC"))
        return KEY_TYPE_OTHER;
    // A key on the SM2 curve can still come as a plain EC key (engine keys).
    char group[64] = "";
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1)
        return std::string(group) == "SM2" ? KEY_TYPE_SM2 : KEY_TYPE_EC;
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
    const EC_GROUP* g = ec ? EC_KEY_get0_group(ec) : nullptr;
    return g && EC_GROUP_get_curve_name(g) == NID_sm2 ? KEY_TYPE_SM2 : KEY_TYPE_EC;
}

const char* key_type_text(ENUM_KEY_TYPE type)
{
    switch (type) {
    case KEY_TYPE_RSA:
        return "an RSA key";
    case KEY_TYPE_EC:
        return "an EC key";
    case KEY_TYPE_SM2:
        return "an SM2 key";
    case KEY_TYPE_OTHER:
        break;
    }
    return "a key of another type";
}

EVP_PKEY* read_private_key_file(const std::string& path)
{
    STRUCT_PEM_READ r = read_pem(path, true);
    if (!r.opened)
        say("failed to open private key, file = %s\n", path.c_str());
    else if (!r.key && r.encrypted)
        say("%s\n", encrypted_key_line(path).c_str());
    else if (!r.key)
        say("failed to load private key, file = %s\n", path.c_str());
    record_key(r.key.get(), true, false, path);
    return r.key.release();
}

EVP_PKEY* read_public_key_file(const std::string& path)
{
    STRUCT_PEM_READ r = read_pem(path, false);
    if (!r.opened)
        say("failed to open public key, file = %s\n", path.c_str());
    else if (!r.key)
        say("failed to load public key, file = %s\n", path.c_str());
    record_key(r.key.get(), false, false, path);
    return r.key.release();
}

EVP_PKEY* get_private_key()
{
    if (g_using_hsm) {
        std::string id;
        get_ini_key_val("hsm_private_key_id", id);
        return load_hsm_private_key(id);
    }
    std::string path;
    get_ini_key_val("select_private_key", path);
    return read_private_key_file(path);
}

namespace {
// Public key file chosen by a program that verifies without setting.ini.
std::string g_public_key_file;
// Public key object that stands in for the selected one (see use_public_key).
EVP_PKEY* g_public_key_object = nullptr;
}  // namespace

void use_public_key_file(const std::string& path) { g_public_key_file = path; }

void use_public_key(EVP_PKEY* key)
{
    if (key && EVP_PKEY_up_ref(key) != 1)
        key = nullptr;
    EVP_PKEY_free(g_public_key_object);
    g_public_key_object = key;
}

EVP_PKEY* public_half(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int len = key ? i2d_PUBKEY(key, &der) : 0;
    const unsigned char* p = der;
    EVP_PKEY* pub = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
    OPENSSL_free(der);
    ERR_clear_error();
    return pub;
}

EVP_PKEY* get_public_key()
{
    if (g_public_key_object && EVP_PKEY_up_ref(g_public_key_object) == 1)
        return g_public_key_object;
    if (!g_public_key_file.empty())
        return read_public_key_file(g_public_key_file);
    if (g_using_hsm) {
        std::string id;
        get_ini_key_val("hsm_public_key_id", id);
        return load_hsm_public_key(id);
    }
    std::string path;
    get_ini_key_val("select_public_key", path);
    return read_public_key_file(path);
}
