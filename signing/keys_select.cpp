// Command lk: the keys given are loaded and checked as a pair with the half
// already selected before their names are stored.
#include "signing/keys.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <string>

#include "common/cmIniFile.h"
#include "common/say.h"
#include "signing/keys_core.h"
#include "signing/ossl_ptr.h"
#include "signing/settings.h"

using namespace keys_core;

namespace {

// Signs a test message with priv the way keys of its type sign here
// (RSA-PSS with SHA-256 and a 32-byte salt, ECDSA over SHA-256, SM2 with SM3
// and the default user id) and checks the signature with pub.
bool pair_signs(EVP_PKEY* priv, EVP_PKEY* pub)
{
    static const unsigned char kMessage[] = "vellum key pair check";
    static const unsigned char kSm2Id[] = "1234567812345678";
    const size_t n = sizeof kMessage - 1;
    const ENUM_KEY_TYPE type = key_type(priv);
    if (type == KEY_TYPE_OTHER || key_type(pub) != type)
        return false;
    const EVP_MD* md = type == KEY_TYPE_SM2 ? EVP_sm3() : EVP_sha256();
    auto init = [&](EVP_MD_CTX* ctx, EVP_PKEY* key, bool sign) {
        EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
        if ((sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key)
                  : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key)) != 1)
            return false;
        if (type == KEY_TYPE_SM2)
            return EVP_PKEY_CTX_set1_id(pctx, kSm2Id, 16) > 0;
        if (type == KEY_TYPE_RSA)
            return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) > 0;
        return true;
    };
    MdCtxPtr sctx(EVP_MD_CTX_new()), vctx(EVP_MD_CTX_new());
    std::vector<unsigned char> sig;
    size_t len = 0;
    bool ok = sctx && vctx && init(sctx.get(), priv, true) &&
              EVP_DigestSign(sctx.get(), nullptr, &len, kMessage, n) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(sctx.get(), sig.data(), &len, kMessage, n) == 1;
        sig.resize(len);
    }
    ok = ok && init(vctx.get(), pub, false) &&
         EVP_DigestVerify(vctx.get(), sig.data(), sig.size(), kMessage, n) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

namespace {

// One key of lk: the given one, or else the one setting.ini already selects.
struct STRUCT_LK_KEY {
    PkeyPtr key;
    std::string shown;  // the file, or the key id without its PIN
};

// Loads a key given to lk, printing lk's numbered lines; its code on
// failure, else 0.
int load_given_key(const std::string& name, bool private_key, bool hsm, STRUCT_LK_KEY& out)
{
    const char* which = private_key ? "private" : "public";
    out.shown = hsm ? show_key_id(name) : name;
    if (hsm) {
        out.key.reset(load_hsm_key(name, private_key));
        return out.key ? 0 : private_key ? -2 : -5;
    }
    STRUCT_PEM_READ r = read_pem(name, private_key);
    if (!r.opened) {
        say("loading %s key failed,2.opening error is %d\n", which, r.err);
        return private_key ? -2 : -5;
    }
    if (!r.key) {
        if (r.encrypted)
            say("loading %s key failed,3.%s\n", which, encrypted_key_line(name).c_str());
        else
            say("loading %s key failed,3.invalid %s key\n", which, which);
        return private_key ? -3 : -6;
    }
    out.key = std::move(r.key);
    return 0;
}

// The key setting.ini already selects, loaded without any line or prompt;
// out.key stays null when there is none or it does not load. An HSM private
// key is only tried when its id carries the PIN, so that the token is never
// asked to log in without one.
void load_selected_key(const cm::cmIniSectionA& section, bool private_key, bool hsm,
                       STRUCT_LK_KEY& out)
{
    const std::string name = section.GetKeyValue(
        hsm ? (private_key ? "hsm_private_key_id" : "hsm_public_key_id")
            : (private_key ? "select_private_key" : "select_public_key"));
    if (name.empty())
        return;
    out.shown = hsm ? show_key_id(name) : name;
    if (!hsm) {
        out.key = read_pem(name, private_key).key;
        return;
    }
    if (private_key && find_pin(name, 0) == std::string::npos &&
        name.find("pin-source=") == std::string::npos)
        return;
    // Only a check of the pair: a key the token does not give at once is
    // left out rather than waited for.
    out.key.reset(engine_key(name, private_key, false));
    ERR_clear_error();
}

}  // namespace

int load_key(const std::string& key, const std::string& pubkey)
{
    const bool hsm = g_hsm_engine != nullptr;
    STRUCT_LK_KEY priv, pub;
    if (!key.empty()) {
        int ret = load_given_key(key, true, hsm, priv);
        if (ret != 0)
            return ret;
    }
    if (!pubkey.empty()) {
        int ret = load_given_key(pubkey, false, hsm, pub);
        if (ret != 0)
            return ret;
    }
    CSettingsChange change;
    const std::string path = get_setting_path();
    int code = 0;
    cm::cmIniSectionA* section = change.system_section("loading key failed,", -7, -8, code);
    if (!section)
        return code;
    // The pair that will be selected: a half not given is the one selected
    // now. The halves must belong together before anything is stored; their
    // type is not tied to sign_algo here (sh and vh take any EC or SM2 pair,
    // and the commands that sign by sign_algo check the key they are given).
    if (key.empty())
        load_selected_key(*section, true, hsm, priv);
    if (pubkey.empty())
        load_selected_key(*section, false, hsm, pub);
    if (priv.key && pub.key && !pair_signs(priv.key.get(), pub.key.get())) {
        say("loading key failed,6.private key %s and public key %s do not belong together\n",
                    priv.shown.c_str(), pub.shown.c_str());
        return -11;
    }
    if (!key.empty())
        section->SetKeyValue(hsm ? "hsm_private_key_id" : "select_private_key", key);
    if (!pubkey.empty())
        section->SetKeyValue(hsm ? "hsm_public_key_id" : "select_public_key", pubkey);
    // A key id that carries the token PIN makes setting.ini a secret: only
    // its owner may read it from now on. The mode is set before the save,
    // which keeps it, so the PIN is never in a file others may read.
    if (hsm && (find_pin(key, 0) != std::string::npos || find_pin(pubkey, 0) != std::string::npos) &&
        chmod(path.c_str(), 0600) != 0) {
        say("loading key failed,4.failed to protect setting.ini,err=%d\n", errno);
        return -10;
    }
    if (!change.save()) {
        say("loading key failed,3.failed to save setting.ini\n");
        return -9;
    }
    say("loading key ok.\n");
    return 0;
}
