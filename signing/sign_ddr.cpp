// DDR test config signing (layout in common/formats/ddr_config.h). A signed
// file carries a secure header right before its CRC: the old "RSAK" header,
// or the new-format one for new_idb chips.
#include "signing/sign_ddr.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/ddr_config.h"
#include "common/say.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/strutil.h"
#include "signing/primitives.h"
#include "signing/sign_crypto.h"
#include "signing/operations.h"
#include "signing/sign_nidb.h"
#include "signing/sign_rsak.h"

namespace {

constexpr size_t CFG_HEAD = DDR_CFG_HEAD_SIZE;
constexpr size_t TRAILER = DDR_CFG_SIGNED_TRAILER;
// A DDR config is signed with one RSA-2048 value, in either header form.
constexpr size_t SIGNATURE = 256;
static_assert(DDR_CFG_SIGNED_TRAILER == SECURE_HEADER_SIZE + CRC32_TRAILER_SIZE);

// The header of a file at least CFG_HEAD long.
DDR_CFG_HEAD cfg_head(const std::vector<uint8_t>& file)
{
    DDR_CFG_HEAD h{};
    read_record(file.data(), file.size(), 0, &h);
    return h;
}

bool is_signed(const std::vector<uint8_t>& file)
{
    return cfg_head(file).ucSignMark == DDR_CFG_SIGN_MARK;
}

void set_sign_mark(std::vector<uint8_t>& file)
{
    DDR_CFG_HEAD h = cfg_head(file);
    h.ucSignMark = DDR_CFG_SIGN_MARK;
    write_record(file.data(), file.size(), 0, h);
}

// Reads the file (at least the header) and checks the tag: -1 open, -2 read,
// -3 tag.
int read_cfg(const std::string& path, std::vector<uint8_t>& file, bool for_write)
{
    if (!can_open(path, for_write)) {
        say("failed to open %s,err=%d\n", path.c_str(), errno);
        return -1;
    }
    if (!read_input_file(path, file, for_write) || file.size() < CFG_HEAD) {
        say("failed to read %s,err=%d\n", path.c_str(), file.size() < CFG_HEAD ? EIO : errno);
        return -2;
    }
    if (cfg_head(file).uiTag != DDR_CFG_MAGIC) {
        say("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    return 0;
}

bool crc_ok(const std::vector<uint8_t>& file)
{
    size_t n = file.size() - CRC32_TRAILER_SIZE;
    return crc32(file.data(), static_cast<uint32_t>(n)) == get_le32(file.data() + n);
}

// Locates the boot test item; it must lie inside the part of the buffer
// before the header (limit).
bool locate_item(const std::vector<uint8_t>& buf, size_t limit, size_t& off, size_t& size)
{
    const DDR_CFG_HEAD h = cfg_head(buf);
    const uint32_t rec_size = h.ucRecordSize;
    if (rec_size < DDR_CFG_MIN_RECORD)
        return false;
    const uint64_t rec = h.uiTableOffset + uint64_t{rec_size} * h.usItemIndex;
    DDR_CFG_ITEM_RECORD r{};
    if (!in_bounds(limit, rec, rec_size) || !read_record(buf.data(), limit, rec, &r))
        return false;
    size = r.uiItemSize;
    off = r.uiItemOffset;
    return in_bounds(limit, off, size);
}

int check_ddr(const std::vector<uint8_t>& file, const std::string& path, bool report);

}  // namespace

int locate_ddr_item(const std::vector<uint8_t>& file, size_t& hdr_off, size_t& item_off,
                    size_t& item_size)
{
    if (file.size() < CFG_HEAD + TRAILER)
        return -3;
    hdr_off = file.size() - TRAILER;
    return locate_item(file, hdr_off, item_off, item_size) ? 0 : -3;
}

namespace {

// A DDR test config being signed: the file with room for the secure header
// before its CRC, and where the header and the boot test item lie.
struct STRUCT_DDR_SIGNING {
    std::vector<uint8_t> buf;
    bool was_signed = false;
    size_t hdr_off = 0, item_off = 0, item_size = 0;
};

// Reads and checks the file and makes room for the header when it has none.
// Codes as sign_ddr: read_cfg's, -3, -6.
int open_ddr_signing(const std::string& path, STRUCT_DDR_SIGNING& s)
{
    std::vector<uint8_t> file;
    int ret = read_cfg(path, file, true);
    if (ret != 0)
        return ret;
    s.was_signed = is_signed(file);
    if (s.was_signed && file.size() < CFG_HEAD + TRAILER) {
        say("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    if (!crc_ok(file)) {
        say("failed to check crc \n");
        return -6;
    }
    s.buf = file;
    if (!s.was_signed)
        s.buf.insert(s.buf.end() - CRC32_TRAILER_SIZE, SECURE_HEADER_SIZE, 0);
    s.hdr_off = s.buf.size() - TRAILER;
    if (!locate_item(s.buf, s.hdr_off, s.item_off, s.item_size)) {
        say("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    return 0;
}

// Fills the secure header for the sign mode: built and signed (local),
// built unsigned and its digest extracted (extract), or the injected
// signature put into the earlier header (inject). Codes as sign_ddr.
int fill_ddr_header(STRUCT_DDR_SIGNING& s, ENUM_SIGN_MODE mode, const std::string& base)
{
    bool new_format = current_chip_in("new_idb");
    std::vector<uint8_t>& buf = s.buf;
    uint8_t* hdr = buf.data() + s.hdr_off;
    const uint8_t* item = buf.data() + s.item_off;
    uint32_t len = static_cast<uint32_t>(s.item_size);
    size_t field = new_format ? NIDB_SIGNED_BYTES : RSAK_SIGNED_BYTES;
    // The item lies before the header, so the header can be built in place.
    auto build = [&](bool sign) {
        return new_format ? create_ddr_nidb(hdr, item, len, sign)
                          : create_ddr_secure_hdr(hdr, item, len, sign);
    };
    std::string dir;
    std::string name = exchange_name(base, 1);
    switch (mode) {
    case SIGN_MODE_EXTRACT:
        if (!build(false)) {
            say("failed to create secure data \n");
            return -8;
        }
        set_sign_mark(buf);
        if (!get_sign_data_dir(dir)) {
            say("failed to get out dir\n");
            return -11;
        }
        if (!extract_exchange_file(dir, name, hdr + field, SHA256_DIGEST_LENGTH))
            return -9;
        break;
    case SIGN_MODE_INJECT: {
        if (!s.was_signed) {
            say("failed to inject,no sign data \n");
            return -10;
        }
        if (!get_sign_data_dir(dir))
            return -11;
        std::vector<uint8_t> sig;
        int ret = inject_code(read_inject_file(dir, name, {SIGNATURE}, true, sig), -12);
        if (ret != 0)
            return ret;
        say("inject signed %s...\n", name.c_str());
        std::memcpy(hdr + field, sig.data(), SIGNATURE);
        break;
    }
    case SIGN_MODE_LOCAL:
        if (!build(true)) {
            say("failed to create secure data \n");
            return -8;
        }
        set_sign_mark(buf);
        break;
    }
    return 0;
}

}  // namespace

int sign_ddr(const std::string& path)
{
    STRUCT_DDR_SIGNING s;
    int ret = open_ddr_signing(path, s);
    if (ret != 0)
        return ret;
    ENUM_SIGN_MODE mode;
    if (!read_sign_mode(mode))
        return -7;
    std::string base = base_name(path);
    ret = fill_ddr_header(s, mode, base);
    if (ret != 0)
        return ret;
    std::vector<uint8_t>& buf = s.buf;
    const size_t body = buf.size() - CRC32_TRAILER_SIZE;
    put_le32(buf.data() + body, crc32(buf.data(), static_cast<uint32_t>(body)));
    // A signed result must pass vd before it replaces the file.
    if (mode != SIGN_MODE_EXTRACT && check_ddr(buf, path, false) != 0) {
        say("signing %s failed,the signed file does not verify with the public key\n", base.c_str());
        return -15;
    }
    if (!replace_file(path, buf)) {
        say("failed to open %s,err=%d\n", path.c_str(), errno);
        return -1;
    }
    say("signing %s ok\n", base.c_str());
    return 0;
}

int verify_ddr(const std::string& path)
{
    std::vector<uint8_t> file;
    int ret = read_cfg(path, file, false);
    if (ret != 0)
        return ret;
    return verify_ddr_data(file, path);
}

int verify_ddr_data(const std::vector<uint8_t>& file, const std::string& path)
{
    return check_ddr(file, path, true);
}

namespace {

// The checks of vd; report adds the line of success.
int check_ddr(const std::vector<uint8_t>& file, const std::string& path, bool report)
{
    if (file.size() < CFG_HEAD || cfg_head(file).uiTag != DDR_CFG_MAGIC) {
        say("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    if (!is_signed(file)) {
        say("%s is unsigned state\n", path.c_str());
        return -7;
    }
    if (file.size() < CFG_HEAD + TRAILER) {
        say("failed to read %s,err=%d\n", path.c_str(), EIO);
        return -5;
    }
    if (!crc_ok(file)) {
        say("failed to check crc \n");
        return -6;
    }
    size_t hdr_off = 0, item_off = 0, item_size = 0;
    if (locate_ddr_item(file, hdr_off, item_off, item_size) != 0) {
        say("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    const uint8_t* hdr = file.data() + hdr_off;
    const uint8_t* item = file.data() + item_off;
    uint32_t item_crc = crc32(item, static_cast<uint32_t>(item_size));
    bool ok = false;
    // The digests of the item in the signed header, and their form.
    RSAK_HEADER old_hdr{};
    NIDB_HEADER new_hdr{};
    std::vector<const uint8_t*> digests;
    bool std_form = true;
    if (get_le32(hdr) == ZTSS_MAGIC) {
        read_record(hdr, SECURE_HEADER_SIZE, 0, &new_hdr);
        digests = {new_hdr.items[0].digest};
        if (item_crc != new_hdr.uiItemCrc) {
            say("failed to check boot test item crc \n");
            return -8;
        }
        uint8_t digest[SHA256_DIGEST_LENGTH];
        std::vector<uint8_t> sig(new_hdr.signature, new_hdr.signature + SIGNATURE);
        memory_reverse(sig.data(), sig.size());
        ok = sha256_form(digest, hdr, NIDB_SIGNED_BYTES, true) &&
             verify_pss(sig.data(), sig.size(), digest, sizeof digest);
    } else {
        read_record(hdr, SECURE_HEADER_SIZE, 0, &old_hdr);
        if (item_crc != old_hdr.uiItemCrc) {
            say("failed to check boot test item crc \n");
            return -6;
        }
        ok = verify_secure_hdr(hdr);
        digests = {old_hdr.dataItem.digest, old_hdr.codeItem.digest};
        std_form = (old_hdr.uiAlgo & 0xF) == RSAK_DIGEST_SHA256;
    }
    if (!ok) {
        say("failed to check signature\n");
        return -9;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    bool same = sha256_padded(digest, item, item_size, std_form);
    for (const uint8_t* held : digests)
        same = same && std::memcmp(held, digest, sizeof digest) == 0;
    if (!same) {
        say("the boot test item of %s changed: it does not match the digest in the signed header\n",
                    path.c_str());
        return -10;
    }
    if (report)
        say("verifying %s ok\n", base_name(path).c_str());
    return 0;
}

}  // namespace
