// IDBlock signing and secure certificates.
//
// Old IDBlock: four header sectors (sector 0 plain or scrambled as a whole),
// then the data part (usBootDataSize sectors) and the code part
// (usBootCodeSize - usBootDataSize sectors); uiRc4Flag low byte 0 means both
// parts are scrambled sector by sector. Signing puts an "RSAK" header in
// front of the data part and counts its four sectors in both sizes.
// New IDBlock: the file starts with a new-format header, filled in place.
//
// Verifying checks the header signature and then the digests it holds (the
// old header's data and code items, the new header's items), -7 when content
// changed. Signing (local or inject) checks its result the same way before it
// replaces the file, -28 when it does not verify.
//
// Secure certificate "ZTPK" (NIDB_CERT in common/formats/secure_header.h):
// the certified key and its kind, signed like a new-format header. The
// signature, made here or injected, must check with the public key of the
// signer (mcr --key; the configured pair when that is empty) before the
// certificate is written (-15).
#include "signing/sign_idb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/idblock.h"
#include "common/os/linux/platform.h"
#include "common/sector.h"
#include "common/say.h"
#include "signing/keys.h"
#include "signing/ossl_ptr.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/strutil.h"
#include "signing/primitives.h"
#include "signing/sign_crypto.h"
#include "signing/operations.h"
#include "signing/sign_nidb.h"
#include "signing/sign_rsak.h"

namespace {

constexpr size_t IDB_HEAD = IDB_HEADER_SECTORS * SECTOR_SIZE;
const char IDB_FILE[] = "si_idb_head.bin";
const char CERT_FILE[] = "secure_cert.bin";
const char CERT_HASH_FILE[] = "secure_cert_hash.bin";

// Reads the IDBlock: -1 cannot open, -3 cannot read.
int read_idb(const std::string& path, std::vector<uint8_t>& data)
{
    if (!can_open(path, true)) {
        say("failed to open idb binary,err=%d\n", errno);
        return -1;
    }
    if (!read_input_file(path, data)) {
        say("failed to read idb binary,err=%d\n", errno);
        return -3;
    }
    return 0;
}

}  // namespace

int split_old_idb(const std::vector<uint8_t>& idb, STRUCT_OLD_IDB& p)
{
    // The standard layout, strictly: the first problem stops the read.
    STRUCT_IDB_OLD r;
    ENUM_IDB_PROBLEM first = IDB_NO_TAG;
    if (!idb_read_old(idb.data(), idb.size(), idb.size(), true, IDB_READ_STANDARD, r,
                      [&first](ENUM_IDB_PROBLEM what, const STRUCT_IDB_OLD&) {
                          first = what;
                          return true;
                      })) {
        if (first == IDB_NO_TAG) {
            say("invalid idblock tag\n");
            return -4;
        }
        say("failed to check idblock size\n");
        return -5;
    }
    p.sec0 = r.sec0;
    p.scrambled_sec0 = r.bScrambledHeader;
    p.scrambled_parts = r.bScrambledParts;
    p.data_sec = static_cast<uint32_t>(r.ullDdrSectors);
    p.code_total = static_cast<uint32_t>(r.ullCodeSectors);
    const size_t data_end = IDB_HEAD + SECTOR_SIZE * static_cast<size_t>(p.data_sec);
    p.data.assign(idb.begin() + IDB_HEAD, idb.begin() + static_cast<long>(data_end));
    p.code.assign(idb.begin() + static_cast<long>(data_end), idb.end());
    if (p.scrambled_parts) {
        rc4_blocks(p.data.data(), p.data.size(), RC4_TAIL::KEEP_PLAIN);
        rc4_blocks(p.code.data(), p.code.size(), RC4_TAIL::KEEP_PLAIN);
    }
    p.signed_before = idb_old_signed(r, idb.size() >= IDB_HEAD + SECURE_HEADER_SIZE ? idb.data() + IDB_HEAD : nullptr);
    // Signing adds the header's sectors to both sizes.
    if (!p.signed_before && p.code_total + IDB_RSAK_SECTORS > IDB_MAX_BOOT_SECTORS) {
        say("failed to check idblock size\n");
        return -5;
    }
    return 0;
}

namespace {

// The checks of verify_idb: the header signature with the configured public
// key, then the digests of what it covers. report_unbound prints the line
// for a header without item digests. Codes as verify_idb.
int check_idb(const std::vector<uint8_t>& idb, bool report_unbound)
{
    if (idb.size() >= SECURE_HEADER_SIZE && get_le32(idb.data()) == ZTSS_MAGIC) {
        if (!verify_nidb(idb.data())) {
            say("failed to check signature\n");
            return -4;
        }
        if (nidb_item_count(idb.data()) == 0) {
            if (report_unbound) {
                std::fflush(stdout);
                say_err("the idb header holds no item digests: only its signature was checked\n");
            }
            return 0;
        }
        uint64_t off = 0, len = 0;
        int bad = nidb_item_mismatch(idb.data(), idb.data(), idb.size(), off, len);
        if (bad == -2) {
            say("the item table of the idb header is invalid\n");
            return -7;
        }
        if (bad >= 0) {
            if (nidb_item_in_image(off, len, idb.size()))
                say("the content of item %d does not match its digest in the idb header\n",
                            bad);
            else
                say("item %d of the idb header lies outside the idb\n", bad);
            return -7;
        }
        return 0;
    }
    // Tag and scrambling as the reader takes them; the sizes are checked
    // after the header's signature.
    STRUCT_IDB_OLD r;
    bool tagged = true;
    idb_read_old(idb.data(), idb.size(), idb.size(), false, IDB_READ_STANDARD, r,
                 [&tagged](ENUM_IDB_PROBLEM what, const STRUCT_IDB_OLD&) {
                     tagged = what != IDB_NO_TAG;
                     return true;
                 });
    if (!tagged) {
        say("invalid idblock tag\n");
        return -6;
    }
    if (idb.size() < IDB_HEAD + SECURE_HEADER_SIZE) {
        say("idb is not signed\n");
        return -5;
    }
    std::vector<uint8_t> hdr(idb.begin() + IDB_HEAD, idb.begin() + IDB_HEAD + SECURE_HEADER_SIZE);
    if (r.bScrambledParts)
        rc4_blocks(hdr.data(), hdr.size(), RC4_TAIL::KEEP_PLAIN);
    if (get_le32(hdr.data()) != RSAK_MAGIC) {
        say("idb is not signed\n");
        return -5;
    }
    if (!verify_secure_hdr(hdr.data())) {
        say("failed to check signature\n");
        return -6;
    }
    // The header's items: the data part behind it and the code part.
    STRUCT_OLD_IDB p;
    if (split_old_idb(idb, p) != 0)
        return -7;
    // A data part shorter than the header holds no data item behind it.
    ENUM_SECURE_ITEM bad = !p.signed_before
                               ? SECURE_ITEM_DATA
                               : secure_hdr_item_mismatch(hdr.data(), p.data.data() + SECURE_HEADER_SIZE,
                                                          p.data.size() - SECURE_HEADER_SIZE, p.code.data(),
                                                          p.code.size());
    if (bad != SECURE_ITEMS_MATCH) {
        say("the content of the %s part does not match its digest in the idb header\n",
                    bad == SECURE_ITEM_DATA ? "data" : "code");
        return -7;
    }
    return 0;
}

// A signing run checks its result as verify_idb would before it replaces
// the input.
bool signed_idb_verifies(const std::vector<uint8_t>& idb)
{
    if (check_idb(idb, false) == 0)
        return true;
    say("the signed idb does not verify with the public key, the idb is left unchanged\n");
    return false;
}

}  // namespace

namespace {

// The data item of an old IDBlock: the data part without the header of an
// earlier signing.
const uint8_t* old_idb_item(const STRUCT_OLD_IDB& p, uint32_t& len)
{
    const size_t skip = p.signed_before ? SECURE_HEADER_SIZE : 0;
    len = static_cast<uint32_t>(p.data.size() - skip);
    return p.data.data() + skip;
}

// The secure header of sign_idb for the sign mode: built (local), built
// unsigned and its digest extracted (extract), or the earlier header with
// the injected signature (inject). Codes as sign_idb.
int make_old_idb_header(ENUM_SIGN_MODE mode, const STRUCT_OLD_IDB& p, std::vector<uint8_t>& hdr)
{
    uint32_t item_len = 0;
    const uint8_t* item = old_idb_item(p, item_len);
    const std::vector<uint8_t>& code = p.code;
    std::string dir;
    switch (mode) {
    case SIGN_MODE_EXTRACT:
        if (!get_sign_data_dir(dir)) {
            say("failed to get out dir\n");
            return -7;
        }
        if (!create_loader_secure_hdr(hdr.data(), item, item_len, code.data(),
                                      static_cast<uint32_t>(code.size()), false)) {
            say("failed to create secure header\n");
            return -26;
        }
        if (!extract_exchange_file(dir, IDB_FILE, hdr.data() + RSAK_SIGNED_BYTES, 32))
            return -8;
        break;
    case SIGN_MODE_INJECT: {
        if (!p.signed_before) {
            say("failed to inject,no sign data \n");
            return -9;
        }
        if (!get_sign_data_dir(dir))
            return -10;
        std::vector<uint8_t> sig;
        int ret = inject_code(read_inject_file(dir, IDB_FILE, {256}, true, sig), -11);
        if (ret != 0)
            return ret;
        say("inject signed %s...\n", IDB_FILE);
        std::memcpy(hdr.data(), p.data.data(), SECURE_HEADER_SIZE);
        std::memcpy(hdr.data() + RSAK_SIGNED_BYTES, sig.data(), 256);
        break;
    }
    case SIGN_MODE_LOCAL:
        say("signing idbhead...\n");
        if (!create_loader_secure_hdr(hdr.data(), item, item_len, code.data(),
                                      static_cast<uint32_t>(code.size()), true)) {
            say("failed to create secure header\n");
            return -27;
        }
        break;
    }
    return 0;
}

// The signed old IDBlock: sectors 0-3 as found, with both sizes counting the
// header once, then the header, the data item and the code part, scrambled
// as the input was.
std::vector<uint8_t> join_old_idb(const std::vector<uint8_t>& idb, STRUCT_OLD_IDB& p,
                                  const std::vector<uint8_t>& hdr)
{
    uint32_t item_len = 0;
    const uint8_t* item = old_idb_item(p, item_len);
    std::vector<uint8_t> out(idb.begin(), idb.begin() + IDB_HEAD);
    if (!p.signed_before) {
        p.sec0.usBootDataSize = static_cast<uint16_t>(p.data_sec + IDB_RSAK_SECTORS);
        p.sec0.usBootCodeSize = static_cast<uint16_t>(p.code_total + IDB_RSAK_SECTORS);
    }
    write_record(out.data(), out.size(), 0, p.sec0);
    if (p.scrambled_sec0)
        rc4(out.data(), SECTOR_SIZE);
    size_t body = out.size();
    out.insert(out.end(), hdr.begin(), hdr.end());
    out.insert(out.end(), item, item + item_len);
    out.insert(out.end(), p.code.begin(), p.code.end());
    if (p.scrambled_parts)
        rc4_blocks(out.data() + body, out.size() - body, RC4_TAIL::KEEP_PLAIN);
    return out;
}

}  // namespace

int sign_idb(const std::string& path)
{
    std::vector<uint8_t> idb;
    int ret = read_idb(path, idb);
    if (ret != 0)
        return ret;
    STRUCT_OLD_IDB p;
    ret = split_old_idb(idb, p);
    if (ret != 0)
        return ret;
    ENUM_SIGN_MODE mode;
    if (!read_sign_mode(mode))
        return -6;
    std::string base = base_name(path);
    std::vector<uint8_t> hdr(SECURE_HEADER_SIZE, 0);
    ret = make_old_idb_header(mode, p, hdr);
    if (ret != 0)
        return ret;
    std::vector<uint8_t> out = join_old_idb(idb, p, hdr);
    if (mode != SIGN_MODE_EXTRACT && !signed_idb_verifies(out))
        return -28;
    if (!replace_file(path, out)) {
        say("failed to open idb binary,err=%d\n", errno);
        return -1;
    }
    say("signing %s ok\n", base.c_str());
    return 0;
}

int sign_new_idb(const std::string& path)
{
    std::vector<uint8_t> idb;
    int ret = read_idb(path, idb);
    if (ret != 0)
        return ret;
    uint32_t tag = idb.size() >= SECURE_HEADER_SIZE ? get_le32(idb.data()) : 0;
    if (tag != ZTSS_MAGIC && tag != ZTNS_MAGIC) {
        say("invalid new idb tag\n");
        return -4;
    }
    ENUM_SIGN_MODE mode;
    if (!read_sign_mode(mode))
        return -5;
    std::string base = base_name(path);
    // The header is filled in place. The certificate area behind it is part
    // of the file when the item starts at sector 8.
    uint8_t* head = idb.data();
    size_t room = std::min<size_t>(idb.size(), 2 * SECURE_HEADER_SIZE);
    std::string dir;
    switch (mode) {
    case SIGN_MODE_EXTRACT:
        if (!get_sign_data_dir(dir)) {
            say("failed to get out dir\n");
            return -6;
        }
        if (!create_loader_nidb(head, room, false)) {
            say("failed to create secure header\n");
            return -26;
        }
        if (!extract_exchange_file(dir, IDB_FILE, head + NIDB_SIGNED_BYTES, 32))
            return -7;
        break;
    case SIGN_MODE_INJECT: {
        if (tag != ZTSS_MAGIC) {
            say("failed to inject,no sign data \n");
            return -8;
        }
        if (!get_sign_data_dir(dir))
            return -9;
        std::vector<uint8_t> sig;
        ret = inject_code(read_inject_file(dir, IDB_FILE, {256, 512, 64}, true, sig), -10);
        if (ret != 0)
            return ret;
        say("inject signed %s...\n", IDB_FILE);
        std::memcpy(head + NIDB_SIGNED_BYTES, sig.data(), sig.size());
        break;
    }
    case SIGN_MODE_LOCAL:
        say("signing idbhead...\n");
        if (!create_loader_nidb(head, room, true)) {
            say("failed to create secure header\n");
            return -27;
        }
        break;
    }
    if (mode != SIGN_MODE_EXTRACT && !signed_idb_verifies(idb))
        return -28;
    if (!replace_file(path, idb)) {
        say("failed to open idb binary,err=%d\n", errno);
        return -1;
    }
    say("signing %s ok\n", base.c_str());
    return 0;
}

int verify_idb_data(const std::vector<uint8_t>& idb, const std::string& name)
{
    int ret = check_idb(idb, true);
    if (ret != 0)
        return ret;
    say("verifying %s ok\n", name.c_str());
    return 0;
}

int verify_idb(const std::string& path)
{
    std::vector<uint8_t> idb;
    int ret = read_idb(path, idb);
    if (ret != 0)
        return ret;
    return verify_idb_data(idb, base_name(path));
}

bool create_cert_nidb(const std::string& key, const std::string& pubkey, uint8_t* cert, bool sign)
{
    std::memset(cert, 0, SECURE_HEADER_SIZE);
    std::string algo;
    get_sign_algo(algo);
    NIDB_CERT c{};
    c.uiTag = ZTPK_MAGIC;
    c.uiHashedWords = NIDB_HASHED_WORDS;
    write_record(cert, SECURE_HEADER_SIZE, 0, c);
    STRUCT_PUBLIC_KEY pk;
    if (!load_public_parts_from(pubkey, pk))
        return false;
    uint8_t* field = cert + NIDB_SIGNED_BYTES;
    if (pk.kind == KEY_RSA) {
        bool big = pk.bits > 2048;
        if (pk.n.size() > sizeof c.key || pk.e.size() > sizeof c.e) {
            say("invalid public key = %s\n", pubkey.c_str());
            return false;
        }
        c.uiKind = big ? CERT_KIND_RSA4096 : CERT_KIND_RSA2048;
        put_rsa_key_area(c, pk, sizeof c.key);
        write_record(cert, SECURE_HEADER_SIZE, 0, c);
        if (!sha256_form(field, cert, NIDB_SIGNED_BYTES, true)) {
            say("failed to generate hash of secure cert\n");
            return false;
        }
        return !sign || put_pss_signature(field, sizeof c.signature, key, "secure cert");
    }
    if (pk.kind == KEY_EC || pk.kind == KEY_SM2) {
        bool sm2 = algo == "sm2";
        if (sm2 != (pk.kind == KEY_SM2)) {
            say("the key to certify is %s key, sign_algo=%s needs %s key\n",
                        pk.kind == KEY_SM2 ? "an sm2" : "an ec", algo.c_str(),
                        sm2 ? "an sm2" : "an ec");
            return false;
        }
        c.uiKind = sm2 ? CERT_KIND_SM2 : CERT_KIND_EC;
        std::memcpy(c.key, pk.xy, sizeof pk.xy);
        write_record(cert, SECURE_HEADER_SIZE, 0, c);
        if (!sm2 && !sha256_form(field, cert, NIDB_SIGNED_BYTES, true)) {
            say("failed to generate sm3 hash of secure cert\n");
            return false;
        }
        if (!sign)
            return true;
        std::vector<uint8_t> sig;
        bool ok = sm2 ? sign_sm2(cert, NIDB_SIGNED_BYTES, sig, key) : sign_ec(field, 32, sig, key);
        if (!ok) {
            say("failed to %s sign hash of secure cert\n", algo.c_str());
            return false;
        }
        std::memcpy(field, sig.data(), sig.size());
        return true;
    }
    say("invalid public key = %s\n", pubkey.c_str());
    return false;
}

namespace {

// The public key that checks a certificate signed by key (mcr --key): the
// selected public key when key is empty or names the selected private key;
// otherwise the key of a PEM public key file (an offline inject, where the
// signer's private key is elsewhere), or the public half of the private key
// key names (a PEM file, or an HSM key id in HSM mode). Null after the key
// loader's line.
PkeyPtr signer_public_key(const std::string& key)
{
    std::string configured;
    if (key.empty() ||
        (find_ini_key_val(g_using_hsm ? "hsm_private_key_id" : "select_private_key", configured) &&
         key == configured))
        return PkeyPtr(get_public_key());
    if (!g_using_hsm) {
        FilePtr f(std::fopen(key.c_str(), "rb"));
        PkeyPtr pub(f ? PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr) : nullptr);
        ERR_clear_error();
        if (pub)
            return pub;
    }
    PkeyPtr priv(g_using_hsm ? load_hsm_private_key(key) : read_private_key_file(key));
    if (!priv)
        return nullptr;
    PkeyPtr pub(public_half(priv.get()));
    if (!pub)
        say("failed to get the public key of %s\n", g_using_hsm ? show_key_id(key).c_str() : key.c_str());
    return pub;
}

// The checks below read the public key through get_public_key; this makes
// it the signer's for one scope.
class CSignerKey {
public:
    explicit CSignerKey(EVP_PKEY* key) { use_public_key(key); }
    ~CSignerKey() { use_public_key(nullptr); }
    CSignerKey(const CSignerKey&) = delete;
    CSignerKey& operator=(const CSignerKey&) = delete;
};

// The signature checks with the public key of the signer, by the scheme the
// kind word names (which that key must be of).
bool cert_verifies(const uint8_t* cert)
{
    NIDB_CERT c{};
    read_record(cert, SECURE_HEADER_SIZE, 0, &c);
    const uint32_t kind = c.uiKind;
    const uint8_t* field = cert + NIDB_SIGNED_BYTES;
    STRUCT_PUBLIC_KEY pk;
    if (!load_public_parts(pk, false))
        return false;
    const ENUM_KEY_KIND want = kind == CERT_KIND_SM2 ? KEY_SM2 : kind == CERT_KIND_EC ? KEY_EC : KEY_RSA;
    if (pk.kind != want)
        return false;
    if (want == KEY_SM2)
        return verify_sm2(field, cert, NIDB_SIGNED_BYTES);
    uint8_t digest[32];
    if (!sha256_form(digest, cert, NIDB_SIGNED_BYTES, true))
        return false;
    if (want == KEY_EC)
        return verify_ec(field, digest, 32);
    const size_t len = static_cast<size_t>(pk.bits + 7) / 8;
    if (len > sizeof c.signature)
        return false;
    std::vector<uint8_t> sig(field, field + len);
    memory_reverse(sig.data(), len);
    return verify_pss(sig.data(), len, digest, 32);
}

bool signed_cert_verifies(const uint8_t* cert, const std::string& key)
{
    PkeyPtr signer = signer_public_key(key);
    if (signer) {
        CSignerKey scope(signer.get());
        if (cert_verifies(cert))
            return true;
    }
    say("the secure cert does not verify with the public key, nothing is written\n");
    return false;
}

}  // namespace

int create_cert(const std::string& key, const std::string& pubkey, const std::string& out)
{
    ENUM_SIGN_MODE mode;
    if (!read_sign_mode(mode))
        return -1;
    std::string dir;
    if (!get_sign_data_dir(dir)) {
        say("failed to get out dir\n");
        return -2;
    }
    std::vector<uint8_t> cert(SECURE_HEADER_SIZE, 0);
    switch (mode) {
    case SIGN_MODE_EXTRACT:
        if (!create_cert_nidb(key, pubkey, cert.data(), false)) {
            say("failed to create cert\n");
            return -3;
        }
        say("start to create %s...\n", CERT_FILE);
        if (!write_exchange_file(dir, CERT_FILE, cert.data(), cert.size()))
            return -4;
        say("start to create %s...\n", CERT_HASH_FILE);
        if (!write_exchange_file(dir, CERT_HASH_FILE, cert.data() + NIDB_SIGNED_BYTES, 32))
            return -5;
        say("creating secure cert ok,saving at(%s)\n", (dir + CERT_HASH_FILE).c_str());
        return 0;
    case SIGN_MODE_INJECT: {
        std::vector<uint8_t> sig;
        int ret = inject_code(read_inject_file(dir, CERT_HASH_FILE, {256, 64}, true, sig), -7);
        if (ret != 0)
            return ret;
        std::string path = dir + CERT_FILE;
        if (!exist_file(path)) {
            say("%s is not exist\n", path.c_str());
            return -10;
        }
        if (!read_input_file(path, cert)) {
            say("failed to open %s,err=%d\n", CERT_FILE, errno);
            return -11;
        }
        if (cert.size() != SECURE_HEADER_SIZE) {
            say("%s is an invalid secure cert\n", CERT_FILE);
            return -12;
        }
        if (get_le32(cert.data()) != ZTPK_MAGIC) {
            say("%s has an invalid secure cert magic\n", CERT_FILE);
            return -13;
        }
        say("inject signed data into %s...\n", CERT_FILE);
        std::memset(cert.data() + NIDB_SIGNED_BYTES, 0, 512);
        std::memcpy(cert.data() + NIDB_SIGNED_BYTES, sig.data(), sig.size());
        if (!signed_cert_verifies(cert.data(), key))
            return -15;
        if (!replace_file(path, cert)) {
            say("failed to open %s,err=%d\n", CERT_FILE, errno);
            return -11;
        }
        say("creating secure cert ok,saving at(%s)\n", path.c_str());
        return 0;
    }
    case SIGN_MODE_LOCAL:
        break;
    }
    if (!create_cert_nidb(key, pubkey, cert.data(), true)) {
        say("failed to create cert\n");
        return -12;
    }
    if (!signed_cert_verifies(cert.data(), key))
        return -15;
    std::string path = out.empty() ? dir + CERT_FILE : out;
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    say("start to create %s...\n", name.c_str());
    if (!write_new_file(path, cert.data(), cert.size())) {
        say("failed to create %s,err=%d\n", name.c_str(), errno);
        return -14;
    }
    say("creating secure cert ok,saving at(%s)\n", path.c_str());
    return 0;
}
