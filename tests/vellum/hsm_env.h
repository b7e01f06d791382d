#pragma once
// SoftHSM2 tokens for the HSM signing tests: the token module, OpenSSL's
// PKCS#11 engine, a token with one RSA-2048 key pair whose public key is
// exported as PEM, and the openssl.cnf that loads the engine with a module.
#include <string>

#include "support/testutil.h"

namespace hsmtest {

inline std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

inline std::string engine_path()
{
    return first_line(
        testutil::sh("find /usr/lib /usr/local/lib -name pkcs11.so -path '*engines*' 2>/dev/null | head -n 1").out);
}

inline std::string softhsm_module()
{
    for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
        if (testutil::fs::exists(p))
            return p;
    return "";
}

// Empty when SoftHSM2, its tools and the engine are all there, else what is
// missing (for GTEST_SKIP).
inline std::string missing_tools()
{
    if (!testutil::have_tool("softhsm2-util") || !testutil::have_tool("pkcs11-tool") ||
        engine_path().empty() || softhsm_module().empty())
        return "softhsm2, opensc or the PKCS#11 engine for OpenSSL is not installed";
    return "";
}

// A token labelled label in dir/tokens with an RSA-2048 pair "sig" (id 02);
// its public key goes to dir/pub.pem. Returns the SOFTHSM2_CONF setting of
// the token's configuration, or "" after a failure.
inline std::string make_token(const std::string& dir, const std::string& label, const std::string& pin)
{
    testutil::fs::create_directory(dir + "/tokens");
    testutil::write_file(dir + "/softhsm2.conf", "directories.tokendir = " + dir +
                                                     "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
    const std::string conf = "SOFTHSM2_CONF=" + dir + "/softhsm2.conf", module = softhsm_module();
    testutil::RunResult r = testutil::sh(
        conf + " softhsm2-util --init-token --free --label " + label + " --pin " + pin +
            " --so-pin 13572468 >/dev/null && " + conf + " pkcs11-tool --module " + module + " --token-label " +
            label + " --login --pin " + pin + " --keypairgen --key-type rsa:2048 --label sig --id 02 >/dev/null && " +
            conf + " pkcs11-tool --module " + module + " --token-label " + label +
            " --read-object --type pubkey --label sig -o pub.der >/dev/null &&"
            " openssl pkey -pubin -inform DER -in pub.der -out pub.pem",
        dir);
    return r.status == 0 ? conf : "";
}

// openssl.cnf that loads OpenSSL's PKCS#11 engine as "pkcs11" with module.
inline void write_openssl_cnf(const std::string& path, const std::string& module)
{
    testutil::write_file(path, "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                               "[engine_section]\npkcs11 = pkcs11_section\n[pkcs11_section]\n"
                               "engine_id = pkcs11\ndynamic_path = " +
                                   engine_path() + "\nMODULE_PATH = " + module + "\ninit = 0\n");
}

}  // namespace hsmtest
