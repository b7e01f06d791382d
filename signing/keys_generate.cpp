// Command kk: new RSA, EC and SM2 key pairs. The EC key files use the EC_KEY
// PEM forms, which are still part of OpenSSL 3.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include "signing/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/ossl_ptr.h"
#include "signing/record.h"
#include "signing/settings.h"

namespace {

struct EcKeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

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
