#pragma once
// Key pairs of vellum: generation (kk), selection (lk), the key getters used
// by every primitive, and the HSM engine kept for the whole run.
//
// Outside HSM mode the selected keys are PEM files (select_private_key,
// select_public_key); in HSM mode they are key ids of the PKCS#11 engine
// (hsm_private_key_id, hsm_public_key_id), e.g. "pkcs11:token=t;object=k".
// A key id may carry the token PIN; show_key_id() hides it, and every message
// that names a key id prints it through show_key_id().
#include <openssl/types.h>

#include <string>

// HSM mode, set by main from using_hsm.
extern bool g_using_hsm;
// The initialised engine from load_pkcs11_module to free_pkcs11_module.
extern ENGINE* g_hsm_engine;

// RSA pair private_key.pem / public_key.pem in out (the executable's
// directory when empty). The private key file is created with mode 0600.
//  0 ok; -1 context; -2 init; -3 key length (the library's refusal, or a
//  size other than 2048 and 4096); -4 generation; -5/-6 private file
//  create/write; -7/-8 public file create/write.
int generate_key(unsigned bits, const std::string& out);

// EC (secp256k1, type "ec") or SM2 (type "sm2") pair type_private_key.pem /
// type_public_key.pem in out (the executable's directory when empty).
//  0 ok; -1 curve; -4 generation; -5..-7 private file; -8..-10 public file.
int generate_ec_key(const std::string& out, const std::string& type);

// Command lk: loads the given keys, checks the pair that will be selected
// (a half not given is the one selected now, when it loads) and only then
// stores their names. Empty arguments are skipped. A private and a public
// key must belong together: a test message signed with the one verifies
// with the other. Any valid pair is taken, whatever sign_algo says; the
// commands that sign by sign_algo refuse a key of another type.
//  0 ok; -2/-3 private key unopenable/invalid or encrypted; -5/-6 public
//  key unopenable/invalid;
//  -7 setting.ini unreadable; -8 no System section; -9 setting.ini not
//  saved; -10 setting.ini, holding a PIN, could not be made readable by its
//  owner only; -11 the keys do not belong together.
int load_key(const std::string& key, const std::string& pubkey);

// New key objects of the selected pair (engine keys in HSM mode), or null
// after printing why. The caller frees them with EVP_PKEY_free.
EVP_PKEY* get_private_key();
EVP_PKEY* get_public_key();

// Makes get_public_key read this PEM file instead of the selected key (and
// without reading setting.ini); an empty path returns to the selected key.
// For programs that only verify.
void use_public_key_file(const std::string& path);

// Makes get_public_key hand out key (a reference of its own) instead of the
// selected or chosen key, until use_public_key(nullptr). For a check with
// the key of a signer named on the command line.
void use_public_key(EVP_PKEY* key);

// The public half of a key object (a private key, file or engine key) as a
// public key of its own, or null.
EVP_PKEY* public_half(EVP_PKEY* key);

// Key types as the signatures see them: an EC key on the SM2 curve is an SM2
// key, whatever object type it came in (engine keys come as EC keys).
enum ENUM_KEY_TYPE { KEY_TYPE_OTHER, KEY_TYPE_RSA, KEY_TYPE_EC, KEY_TYPE_SM2 };
ENUM_KEY_TYPE key_type(const EVP_PKEY* key);
// "an RSA key", "an EC key", "an SM2 key", "a key of another type".
const char* key_type_text(ENUM_KEY_TYPE type);

// PEM key files, read in binary mode; null after printing
// "failed to open/load private|public key, file = " + path. A private key
// is never unlocked with a passphrase (nothing is asked on the terminal):
// an encrypted one gives the line "private key " + path + " is encrypted
// with a passphrase,...".
EVP_PKEY* read_private_key_file(const std::string& path);
EVP_PKEY* read_public_key_file(const std::string& path);

// Keys of the HSM engine by id; null after printing
// "failed to load private|public key from hsm, id = " + show_key_id(id).
EVP_PKEY* load_hsm_private_key(const std::string& id);
EVP_PKEY* load_hsm_public_key(const std::string& id);

// id with the value of any "pin-value=" attribute replaced by "***".
std::string show_key_id(const std::string& id);

// The URI without its "pin-value=" attributes (each with one separator next
// to it); pin receives the first one's value, percent-decoded ("" when there
// is none). The engine is given the PIN apart, so that what it prints about
// the URI never shows the PIN.
std::string key_id_without_pin(const std::string& id, std::string& pin);

// Initialises OpenSSL from openssl.cnf in the home folder (VELLUM_HOME, else
// beside the executable) and takes the engine named by hsm_engine_id. false
// after printing the reason.
bool load_pkcs11_module();
// Releases the engine (when set) and the configuration modules.
void free_pkcs11_module();
// Drops the engine's functional reference and takes a new one, so that an
// engine with no key alive reloads its module and reads the slots again.
// false when the engine is not set up or does not init again.
bool restart_hsm_engine();
