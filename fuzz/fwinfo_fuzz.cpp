// fwinfo's readers over any bytes: every format's reader, the checks of
// --verify (the signature checks with a key made at start-up) and the three
// printers. A hostile input must give a report, never a crash, a hang or a
// huge allocation.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fwinfo/inspect.h"
#include "fwinfo/output.h"
#include "fwinfo/signature.h"

namespace {

std::string make_public_key()
{
    char dir[] = "/tmp/fwinfo_fuzz.XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    std::string path = std::string(dir) + "/pub.pem";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!key || !f || PEM_write_PUBKEY(f, key) != 1)
        std::abort();
    std::fclose(f);
    EVP_PKEY_free(key);
    static std::string made = dir;
    std::atexit([] {
        unlink((made + "/pub.pem").c_str());
        rmdir(made.c_str());
    });
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string pub = [] {
        std::string p = make_public_key();
        select_public_key(p);
        // The verifiers' lines go to standard output; keep the log short.
        if (!std::freopen("/dev/null", "w", stdout))
            std::abort();
        return p;
    }();
    Options opt;
    opt.verify = size > 0 && (data[0] & 1);
    if (size > 0 && (data[0] & 2))
        opt.pubkey = pub;
    Report rep;
    rep.path = "input";
    inspect_bytes(data, size, opt, rep);
    std::vector<Report> reps{rep};
    volatile size_t n = text_report(rep, opt.verify).size() + json_document(reps, opt.verify).size() +
                        svg_document(reps).size();
    (void)n;
    return 0;
}
