/*
 * Runs vellum's verifiers and turns each outcome into a pass flag with one line of text. The check
 * functions wrap a verifier in a lambda, and run() calls it through caught_output(), which points
 * the process's standard output elsewhere meanwhile. Checks must therefore not run at the same
 * time as each other or as other printing. The key is no argument: select_public_key() comes
 * before the checks.
 */
#include "fwinfo/signature.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "vellum/keys.h"
#include "vellum/sign_crypto.h"
#include "vellum/sign_ddr.h"
#include "vellum/sign_idb.h"
#include "vellum/sign_image.h"
#include "vellum/sign_nidb.h"
#include "vellum/sign_rsak.h"

namespace {

// Runs f with standard output sent to a temporary file and returns what it
// printed, joined into one line.
std::string caught_output(const std::function<void()>& f)
{
    // Text still buffered from earlier printing would otherwise end up in the temporary file.
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    int saved = tmp ? dup(STDOUT_FILENO) : -1;
    if (!tmp || saved < 0 || dup2(fileno(tmp), STDOUT_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        if (tmp)
            std::fclose(tmp);
        // Without a temporary file the lines go where they would anyway
        // (never into a JSON document: see the caller's note).
        f();
        return "";
    }
    f();
    // Flushed before the descriptor is put back, or the verifier's last lines would reach the real
    // output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[512];
    size_t n;
    // Eight full pieces of 512 bytes reach the limit of 4096; what follows is dropped.
    while ((n = std::fread(buf, 1, sizeof(buf), tmp)) > 0 && text.size() < 4096)
        text.append(buf, n);
    std::fclose(tmp);
    std::string line;
    for (char ch : text) {
        if (ch == '\n' || ch == '\r') {
            // Runs of line ends give one separator: "a\r\n\nb" becomes "a; b". The loop below
            // trims the one left at the end.
            if (!line.empty() && line.back() != ' ' && line.back() != ';')
                line += "; ";
            continue;
        }
        line += ch;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';'))
        line.pop_back();
    return line;
}

SigResult run(const std::function<bool()>& f, const char* ok_text)
{
    SigResult r;
    // r.ok is set while the output is caught, so it is valid once caught_output returns.
    std::string said = caught_output([&] { r.ok = f(); });
    // A pass is said in fwinfo's words; a failure in the verifier's.
    r.detail = r.ok ? ok_text : said.empty() ? "the signature does not match the public key" : said;
    return r;
}

}  // namespace

void select_public_key(const std::string& pem) { use_public_key_file(pem); }

SigResult check_rsak(const uint8_t* header)
{
    return run([&] { return verify_secure_hdr(header); }, "signature matches");
}

SigResult check_nidb(const uint8_t* header)
{
    return run([&] { return verify_nidb(header); }, "signature matches");
}

SigResult check_idblock(const std::vector<uint8_t>& idb)
{
    // This verifier and the four after it report success as 0, where the two above return true.
    return run([&] { return verify_idb_data(idb, "idblock") == 0; }, "signature matches");
}

SigResult check_ddr(const std::vector<uint8_t>& file)
{
    return run([&] { return verify_ddr_data(file, "ddr config") == 0; }, "signature matches");
}

SigResult check_uboot(const std::vector<uint8_t>& prefix)
{
    return run([&] { return verify_uboot_image(prefix, "image") == 0; }, "signature matches");
}

SigResult check_android(const std::vector<uint8_t>& prefix)
{
    return run([&] { return verify_boot_android_image(prefix, "image") == 0; }, "signature matches");
}

SigResult check_trust(const std::vector<uint8_t>& prefix)
{
    return run([&] { return verify_trust_image(prefix, "image") == 0; }, "signature matches");
}

SigResult check_update(const uint8_t* field32, const uint8_t* sig, size_t len, RsaForm form)
{
    // The length cannot tell EC from SM2, so both are tried and form plays no part. When both
    // fail, one sentence replaces their separate messages.
    if (len == 64) {
        SigResult ec = run([&] { return verify_ec(sig, field32, 32); }, "EC signature matches");
        if (ec.ok)
            return ec;
        SigResult sm2 = run([&] { return verify_sm2(sig, field32, 32); }, "SM2 signature matches");
        if (sm2.ok)
            return sm2;
        return {false, "neither an EC nor an SM2 signature of the digest field by this key"};
    }
    if (len != 256 && len != 512)
        return {false, "signature of " + std::to_string(len) + " bytes (256, 512 or 64 expected)"};
    // ANY goes on to raw RSA after a failed PSS check, while PSS stops here with the verifier's
    // own message.
    if (form != RsaForm::RAW) {
        SigResult pss = run([&] { return verify_pss(sig, len, field32, 32); }, "RSA-PSS signature matches");
        if (pss.ok || form == RsaForm::PSS)
            return pss;
    }
    SigResult raw = run([&] { return verify_raw_rsa(sig, len, field32, 32); }, "raw RSA signature matches");
    // With RAW no PSS check was made, so the verifier's message stays.
    if (!raw.ok && form == RsaForm::ANY)
        raw.detail = "neither an RSA-PSS nor a raw RSA signature of the digest field by this key";
    return raw;
}
