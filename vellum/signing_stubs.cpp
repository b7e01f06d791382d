// Placeholders for the signing commands that are not built yet.
#include "vellum/handlers.h"

#include <cstdio>

namespace {
// Returns -1 after naming the command. dispatch and main pass that on unchanged, so the shell sees
// exit status 255, not success.
int not_built(const char* what)
{
    std::printf("%s: not built yet\n", what);
    return -1;
}
}  // namespace

// These definitions ignore their arguments, hence the unnamed parameters. The run_ functions in
// vellum.cpp call them, so the signatures must keep matching those calls.
int sign_idb(const std::string&) { return not_built("sign_idb"); }
int sign_new_idb(const std::string&) { return not_built("sign_new_idb"); }
int verify_idb(const std::string&) { return not_built("verify_idb"); }
int create_cert(const std::string&, const std::string&, const std::string&) { return not_built("create_cert"); }
int sign_ddr(const std::string&) { return not_built("sign_ddr"); }
int verify_ddr(const std::string&) { return not_built("verify_ddr"); }
int sign_firmware(const std::string&) { return not_built("sign_firmware"); }
int verify_firmware(const std::string&) { return not_built("verify_firmware"); }
int extract_otp(const std::string&, const std::string&, bool) { return not_built("extract_otp"); }
