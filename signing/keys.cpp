// The HSM is reached through OpenSSL's ENGINE interface and the EC key files
// use the EC_KEY PEM forms; both are still part of OpenSSL 3.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "signing/keys.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/cmIniFile.h"
#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/hsm_retry.h"
#include "signing/ossl_ptr.h"
#include "signing/record.h"
#include "signing/settings.h"

bool g_using_hsm = false;
ENGINE* g_hsm_engine = nullptr;

namespace {

struct EcKeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string reason_text()
{
    unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    std::string text = r ? r : "";
    ERR_clear_error();
    return text;
}

// The files of a new key pair are written under temporary names beside their
// targets and renamed over them only when both are complete, so a kk that
// fails (full disk, quota) leaves the previous pair as it was. Private keys
// get mode 0600, public keys the usual 0644 less the umask.
class CKeyFiles {
public:
    // A stream for the file that will become path; null (errno set) when it
    // cannot be made there or path is not a regular file.
    FILE* open(const std::string& path, bool secret)
    {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return nullptr;
        }
        // A link at the name is replaced, never written through: one planted
        // there would otherwise receive the private key.
        ReplaceOptions options;
        options.links = LinkPolicy::kReplaceLink;
        options.sync = SyncPolicy::kAlways;
        options.keep_mode = false;
        options.mode = secret ? 0600 : 0644;
        options.apply_umask = !secret;
        CReplaceFile file;
        if (!file.open(path, options))
            return nullptr;
        // The stream gets its own descriptor: closing it leaves the file's,
        // which commit() syncs.
        int fd = fcntl(file.fd(), F_DUPFD_CLOEXEC, 3);
        FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!f) {
            const int saved = errno;
            if (fd >= 0)
                close(fd);
            errno = saved;
            return nullptr;
        }
        m_pending.push_back(std::move(file));
        m_paths.push_back(path);
        m_secret.push_back(secret);
        return f;
    }

    // Renames every finished file over its target; false (errno set) when
    // one of them fails. The signing record (when kept) gets its line, with
    // the digests of the new files, before the first is in place.
    bool commit()
    {
        if (record_enabled())
            for (size_t i = 0; i < m_pending.size(); ++i) {
                // Nothing taken from a private key goes into the record.
                std::vector<uint8_t> text;
                struct stat st {};
                if (m_secret[i])
                    record_written(m_paths[i], std::string(),
                                   fstat(m_pending[i].fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
                else if (read_fd_whole(m_pending[i].fd(), text))
                    record_written(m_paths[i], text.data(), text.size());
            }
        for (CReplaceFile& file : m_pending)
            if (!file.finish())
                return false;
        if (!m_paths.empty() && !record_before_put_in_place(m_paths[0])) {
            errno = EIO;
            return false;
        }
        for (CReplaceFile& file : m_pending)
            if (!file.commit()) {
                record_put_in_place_failed();
                return false;
            }
        return true;
    }

private:
    // A key file as written so far (a few kilobytes).
    static bool read_fd_whole(int fd, std::vector<uint8_t>& out)
    {
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > (1 << 20))
            return false;
        out.resize(static_cast<size_t>(st.st_size));
        return pread_full(fd, out.data(), out.size(), 0);
    }

    std::vector<CReplaceFile> m_pending;
    std::vector<std::string> m_paths;
    std::vector<bool> m_secret;
};

std::string key_dir(const std::string& out)
{
    return out.empty() ? get_home_dir() : out;
}

}  // namespace

namespace {

const std::string kPinAttr = "pin-value=";

// Position of the next "pin-value=" from pos on, in any case.
size_t find_pin(const std::string& id, size_t pos)
{
    for (size_t at = pos; at + kPinAttr.size() <= id.size(); ++at)
        if (strncasecmp(id.c_str() + at, kPinAttr.c_str(), kPinAttr.size()) == 0)
            return at;
    return std::string::npos;
}

// A PEM key file read without any prompt: what came of it.
struct STRUCT_PEM_READ {
    PkeyPtr key;
    bool opened = false;
    bool encrypted = false;  // the file wants a passphrase
    int err = 0;             // errno of a failed open
};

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

}  // namespace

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

int generate_key(unsigned bits, const std::string& out)
{
    const std::string dir = key_dir(out);
    say("start to generate key...\n");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, g_hsm_engine));
    if (!ctx) {
        say("generating key failed,1.create key context.\n");
        return -1;
    }
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        say("generating key failed,2.init key context.\n");
        return -2;
    }
    // The library refuses sizes below its minimum (a --bits that is not a
    // number arrives here as 0).
    int ibits = bits > 65536u ? 0 : static_cast<int>(bits);
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), ibits) <= 0) {
        say("generating key failed,3.set key length.\n");
        return -3;
    }
    // The boot ROMs and the secure headers take RSA-2048 and RSA-4096 only;
    // a key of another size would sign headers nothing can verify.
    if (bits != 2048 && bits != 4096) {
        say("generating key failed,3.set key length,%u bits is not supported,use 2048 or 4096.\n",
                    bits);
        return -3;
    }
    if (g_using_hsm && g_hsm_engine)
        ENGINE_set_default_RSA(g_hsm_engine);
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0 || !raw) {
        say("generating key failed,4.create key.\n");
        return -4;
    }
    PkeyPtr key(raw);

    const std::string priv = dir + "/private_key.pem";
    record_key(key.get(), true, false, priv);
    say("saving private key at %s...\n", priv.c_str());
    CKeyFiles files;
    FILE* f = files.open(priv, true);
    if (!f) {
        say("generating key failed,5.create key file.\n");
        return -5;
    }
    bool ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        say("generating key failed,6.save key to file.\n");
        return -6;
    }

    const std::string pub = dir + "/public_key.pem";
    say("saving public key at %s...\n", pub.c_str());
    f = files.open(pub, false);
    if (!f) {
        say("generating key failed,7.create key file.\n");
        return -7;
    }
    ok = PEM_write_PUBKEY(f, key.get()) == 1;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || !files.commit()) {
        say("generating key failed,8.save key tofile.\n");
        return -8;
    }
    say("generating key ok.\n");
    return 0;
}

int generate_ec_key(const std::string& out, const std::string& type)
{
    const std::string dir = key_dir(out);
    const std::string priv = dir + "/" + type + "_private_key.pem";
    const std::string pub = dir + "/" + type + "_public_key.pem";
    say("start to generate %s key...\n", type.c_str());
    std::unique_ptr<EC_KEY, EcKeyFree> key(
        EC_KEY_new_by_curve_name(type == "ec" ? NID_secp256k1 : NID_sm2));
    if (!key) {
        say("generating key failed,1.create ec key context.\n");
        return -1;
    }
    if (EC_KEY_generate_key(key.get()) != 1) {
        say("generating key failed,2.generate %s private key.\n", type.c_str());
        return -4;
    }
    say("generate %s private key...OK\n", type.c_str());
    if (record_enabled()) {
        PkeyPtr whole(EVP_PKEY_new());
        if (whole && EVP_PKEY_set1_EC_KEY(whole.get(), key.get()) == 1)
            record_key(whole.get(), true, false, priv);
    }

    // Each file: a file stream bound to the opened file, the PEM text, and a
    // close whose result counts (a full disk shows up there).
    struct Step {
        const std::string& path;
        bool secret;
        const char* what;
        int code;
        const char* fail_new;
        const char* fail_bind;
        const char* fail_write;
    };
    const Step steps[] = {
        {priv, true, "private", -5, "generating key failed,3.new bio for saving private key.",
         "generating key failed,4.set bio filename for private key.",
         "generating key failed,5.write key into bio for private key."},
        {pub, false, "public", -8, "generating key failed,6.new bio for saving public key.",
         "generating key failed,7.set bio filename for public key.",
         "generating key failed,8.write key into bio for public key."},
    };
    CKeyFiles files;
    for (const Step& s : steps) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_file()));
        if (!bio) {
            say("%s\n", s.fail_new);
            return s.code;
        }
        say("saving %s key at %s...\n", s.what, s.path.c_str());
        FILE* f = files.open(s.path, s.secret);
        if (!f) {
            say("%s\n", s.fail_bind);
            return s.code - 1;
        }
        BIO_set_fp(bio.get(), f, BIO_NOCLOSE);
        bool ok = s.secret ? PEM_write_bio_ECPrivateKey(bio.get(), key.get(), nullptr, nullptr,
                                                        0, nullptr, nullptr) == 1
                           : PEM_write_bio_EC_PUBKEY(bio.get(), key.get()) == 1;
        ok = (BIO_flush(bio.get()) == 1) && ok;
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) {
            say("%s\n", s.fail_write);
            return s.code - 2;
        }
    }
    if (!files.commit()) {
        say("%s\n", steps[1].fail_write);
        return steps[1].code - 2;
    }
    say("generating %s key ok.\n", type.c_str());
    return 0;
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

// A key of the engine, or null; the PIN goes to the engine apart from the
// URI. retry: a transient failure of the token is tried again (hsm_retry).
EVP_PKEY* engine_key(const std::string& id, bool private_key, bool retry = true)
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

}  // namespace

EVP_PKEY* load_hsm_private_key(const std::string& id)
{
    return load_hsm_key(id, true);
}

EVP_PKEY* load_hsm_public_key(const std::string& id)
{
    return load_hsm_key(id, false);
}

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
