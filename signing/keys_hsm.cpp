// Key ids and the HSM engine: the PIN kept out of every line and of the URI
// the engine is given, the engine's keys, and the engine taken and released
// for the whole run. The HSM is reached through OpenSSL's ENGINE interface,
// which is still part of OpenSSL 3.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "signing/keys.h"

#include <strings.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cctype>
#include <string>

#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/hsm_retry.h"
#include "signing/keys_core.h"
#include "signing/record.h"
#include "signing/settings.h"

ENGINE* g_hsm_engine = nullptr;

namespace {

std::string reason_text()
{
    unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    std::string text = r ? r : "";
    ERR_clear_error();
    return text;
}

const std::string kPinAttr = "pin-value=";

}  // namespace

namespace keys_core {

// Position of the next "pin-value=" from pos on, in any case.
size_t find_pin(const std::string& id, size_t pos)
{
    for (size_t at = pos; at + kPinAttr.size() <= id.size(); ++at)
        if (strncasecmp(id.c_str() + at, kPinAttr.c_str(), kPinAttr.size()) == 0)
            return at;
    return std::string::npos;
}

}  // namespace keys_core

using namespace keys_core;

std::string show_key_id(const std::string& id)
{
    const std::string& kPin = kPinAttr;
    std::string shown;
    size_t pos = 0;
    for (;;) {
        size_t at = find_pin(id, pos);
        if (at == std::string::npos) {
            shown += id.substr(pos);
            return shown;
        }
        size_t value = at + kPin.size();
        size_t end = id.find_first_of(";&?", value);
        shown += id.substr(pos, value - pos);
        shown += "***";
        if (end == std::string::npos)
            return shown;
        pos = end;
    }
}

namespace {

// One step of key_id_without_pin: the first attribute.
std::string drop_first_pin(const std::string& id, std::string& pin)
{
    static const std::string kPin = "pin-value=";
    pin.clear();
    // An attribute starts after the scheme or a separator.
    size_t at = id.find(kPin);
    while (at != std::string::npos && (at == 0 || std::string(":;?&").find(id[at - 1]) == std::string::npos))
        at = id.find(kPin, at + 1);
    if (at == std::string::npos)
        return id;
    size_t value = at + kPin.size();
    size_t end = id.find_first_of(";?&", value);
    size_t stop = end == std::string::npos ? id.size() : end;
    for (size_t i = value; i < stop; ++i) {
        if (id[i] == '%' && i + 2 < stop && std::isxdigit(static_cast<unsigned char>(id[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(id[i + 2]))) {
            pin += static_cast<char>(std::stoi(id.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            pin += id[i];
        }
    }
    // Drop the attribute and one separator next to it.
    std::string rest = id;
    const char before = id[at - 1];
    if (end == std::string::npos)
        rest.erase(before == ':' ? at : at - 1);
    else if (id[end] == '?')  // the last path attribute: the query stays
        rest.erase(before == ':' ? at : at - 1, before == ':' ? end - at : end - (at - 1));
    else if (before == ':' || before == '?')
        rest.erase(at, end + 1 - at);
    else
        rest.erase(at - 1, end - (at - 1));
    return rest;
}

}  // namespace

std::string key_id_without_pin(const std::string& id, std::string& pin)
{
    std::string rest = drop_first_pin(id, pin);
    if (rest == id)
        return rest;
    for (;;) {
        std::string other;
        std::string next = drop_first_pin(rest, other);
        OPENSSL_cleanse(other.data(), other.size());
        if (next == rest)
            return rest;
        rest = next;
    }
}

namespace {

// The engine holds its functional reference from ENGINE_init while this is
// true; a restart that could not init again leaves it false.
bool g_engine_live = false;

}  // namespace

namespace keys_core {

EVP_PKEY* engine_key(const std::string& id, bool private_key, bool retry)
{
    if (!g_hsm_engine)
        return nullptr;
    std::string pin;
    std::string uri = key_id_without_pin(id, pin);
    EVP_PKEY* key = nullptr;
    auto attempt = [&] {
        // Set on every try: a restarted engine has forgotten it.
        const std::string& target =
            !pin.empty() && ENGINE_ctrl_cmd_string(g_hsm_engine, "PIN", pin.c_str(), 0) != 1
                ? id  // an engine without a PIN command reads it from the URI
                : uri;
        key = private_key ? ENGINE_load_private_key(g_hsm_engine, target.c_str(), nullptr, nullptr)
                          : ENGINE_load_public_key(g_hsm_engine, target.c_str(), nullptr, nullptr);
        return key != nullptr;
    };
    if (retry)
        hsm_retry(std::string("loading ") + (private_key ? "private" : "public") + " key " +
                      show_key_id(id),
                  attempt);
    else
        attempt();
    OPENSSL_cleanse(pin.data(), pin.size());
    return key;
}

// engine_key, printing the failure line.
EVP_PKEY* load_hsm_key(const std::string& id, bool private_key)
{
    EVP_PKEY* key = engine_key(id, private_key);
    if (!key)
        say("failed to load %s key from hsm, id = %s\n", private_key ? "private" : "public",
                    show_key_id(id).c_str());
    record_key(key, private_key, true, id);
    return key;
}

}  // namespace keys_core

EVP_PKEY* load_hsm_private_key(const std::string& id)
{
    return load_hsm_key(id, true);
}

EVP_PKEY* load_hsm_public_key(const std::string& id)
{
    return load_hsm_key(id, false);
}

bool load_pkcs11_module()
{
    const std::string cnf = get_home_dir() + "/openssl.cnf";
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    if (!settings) {
        say("loading pkcs11 engine failed:%s\n", reason_text().c_str());
        return false;
    }
    OPENSSL_INIT_set_config_filename(settings, cnf.c_str());
    // A missing or broken openssl.cnf is an error here: without it the
    // engine cannot be there.
    OPENSSL_INIT_set_config_file_flags(settings, CONF_MFLAGS_DEFAULT_SECTION);
    int ok = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, settings);
    OPENSSL_INIT_free(settings);
    if (ok != 1) {
        say("loading pkcs11 engine failed:%s\n", reason_text().c_str());
        return false;
    }
    const std::string id = get_hsm_engine_id();
    if (id.empty()) {
        say("getting hsm engine id failed\n");
        return false;
    }
    ENGINE_load_builtin_engines();
    bool found = false;
    for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e)) {
        const char* eid = ENGINE_get_id(e);
        say("Engine: %s\n", eid ? eid : "");
        if (eid && id == eid)
            found = true;
    }
    if (!found) {
        say("not found hsm engine id = %s\n", id.c_str());
        return false;
    }
    ENGINE* e = ENGINE_by_id(id.c_str());
    if (!e) {
        say("Finding pkcs11 engine failed:\n");
        return false;
    }
    if (ENGINE_init(e) != 1) {
        ENGINE_free(e);
        g_hsm_engine = nullptr;
        say("init pkcs11 engine failed:%s\n", reason_text().c_str());
        return false;
    }
    // ENGINE_init took a functional reference; the structural one from
    // ENGINE_by_id is kept too and dropped in free_pkcs11_module.
    g_hsm_engine = e;
    g_engine_live = true;
    return true;
}

bool restart_hsm_engine()
{
    if (!g_hsm_engine)
        return false;
    // The engine lets go of the module, its sessions and what it read of the
    // slots only when no key of it is alive; then init starts it afresh.
    if (g_engine_live)
        ENGINE_finish(g_hsm_engine);
    g_engine_live = ENGINE_init(g_hsm_engine) == 1;
    ERR_clear_error();
    return g_engine_live;
}

void free_pkcs11_module()
{
    if (g_hsm_engine) {
        if (g_engine_live)
            ENGINE_finish(g_hsm_engine);
        g_engine_live = false;
        ENGINE_free(g_hsm_engine);
        g_hsm_engine = nullptr;
    }
    CONF_modules_finish();
    CONF_modules_unload(1);
}
