#pragma once
// Handlers of the signing and verifying commands, called by the command table.
// Each returns 0 on success or the negative code its command defines; main
// turns the result into the exit status.
#include <string>

int sign_image(const std::string& img);
int verify_image(const std::string& img);
int sign_loader(const std::string& loader);
int sign_new_loader(const std::string& loader);
int verify_loader(const std::string& loader);
int sign_idb(const std::string& idb);
int sign_new_idb(const std::string& idb);
int verify_idb(const std::string& idb);
int create_cert(const std::string& key, const std::string& pubkey, const std::string& out);
int sign_ddr(const std::string& cfg);
int verify_ddr(const std::string& cfg);
int sign_firmware(const std::string& firmware);
int verify_firmware(const std::string& firmware);
int extract_otp(const std::string& loader, const std::string& out, bool hash);
