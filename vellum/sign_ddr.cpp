// DDR test config signing.
//
// File (little-endian): 0 "CFG\0"; 17 record size; 20 record table offset;
// 24 index of the boot test item's record; 32 sign mark "S"; last 4 bytes the
// firmware CRC-32 of everything before them. Record: 2 item size, 6 item
// offset. A signed file carries a 2048-byte secure header right before the
// CRC (old "RSAK" header, or the new-format one for new_idb chips).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "vellum/settings.h"
#include "vellum/sign_common.h"
#include "vellum/sign_crypto.h"
#include "vellum/sign_headers.h"
#include "vellum/signing.h"

namespace {

constexpr uint32_t CFG_TAG = 0x00474643;
constexpr size_t CFG_HEAD = 65;
constexpr size_t TRAILER = SECURE_HEADER_SIZE + 4;

// Reads the file (at least 65 bytes) and checks the tag: -1 open, -2 read,
// -3 tag.
int read_cfg(const std::string& path, std::vector<uint8_t>& file, bool for_write)
{
    if (!can_open(path, for_write)) {
        std::printf("failed to open %s,err=%d\n", path.c_str(), errno);
        return -1;
    }
    if (!read_whole_file(path, file) || file.size() < CFG_HEAD) {
        std::printf("failed to read %s,err=%d\n", path.c_str(), file.size() < CFG_HEAD ? EIO : errno);
        return -2;
    }
    if (get_le32(file.data()) != CFG_TAG) {
        std::printf("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    return 0;
}

bool crc_ok(const std::vector<uint8_t>& file)
{
    size_t n = file.size() - 4;
    return crc32(file.data(), static_cast<uint32_t>(n)) == get_le32(file.data() + n);
}

// Locates the boot test item; it must lie inside the part of the buffer
// before the header (limit).
bool locate_item(const std::vector<uint8_t>& buf, size_t limit, size_t& off, size_t& size)
{
    uint32_t rec_size = buf[17];
    uint64_t table = get_le32(buf.data() + 20);
    uint64_t index = get_le16(buf.data() + 24);
    if (rec_size < 10)
        return false;
    uint64_t rec = table + rec_size * index;
    if (!in_bounds(limit, rec, rec_size))
        return false;
    size = get_le32(buf.data() + rec + 2);
    off = get_le32(buf.data() + rec + 6);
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

int sign_ddr(const std::string& path)
{
    std::vector<uint8_t> file;
    int ret = read_cfg(path, file, true);
    if (ret != 0)
        return ret;
    bool was_signed = file[32] == 'S';
    if (was_signed && file.size() < CFG_HEAD + TRAILER) {
        std::printf("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    if (!crc_ok(file)) {
        std::printf("failed to check crc \n");
        return -6;
    }
    std::vector<uint8_t> buf(file);
    if (!was_signed)
        buf.insert(buf.end() - 4, SECURE_HEADER_SIZE, 0);
    size_t hdr_off = buf.size() - TRAILER;
    size_t item_off = 0, item_size = 0;
    if (!locate_item(buf, hdr_off, item_off, item_size)) {
        std::printf("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    ENUM_SIGN_MODE mode;
    if (!read_sign_mode(mode))
        return -7;
    std::string base = sign_base_name(path);
    bool new_format = current_chip_in("new_idb");
    uint8_t* hdr = buf.data() + hdr_off;
    const uint8_t* item = buf.data() + item_off;
    uint32_t len = static_cast<uint32_t>(item_size);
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
            std::printf("failed to create secure data \n");
            return -8;
        }
        buf[32] = 'S';
        if (!get_sign_data_dir(dir)) {
            std::printf("failed to get out dir\n");
            return -11;
        }
        if (!extract_exchange_file(dir, name, hdr + field, 32))
            return -9;
        break;
    case SIGN_MODE_INJECT: {
        if (!was_signed) {
            std::printf("failed to inject,no sign data \n");
            return -10;
        }
        if (!get_sign_data_dir(dir))
            return -11;
        std::vector<uint8_t> sig;
        ret = inject_code(read_inject_file(dir, name, {256}, true, sig), -12);
        if (ret != 0)
            return ret;
        std::printf("inject signed %s...\n", name.c_str());
        std::memcpy(hdr + field, sig.data(), 256);
        break;
    }
    case SIGN_MODE_LOCAL:
        if (!build(true)) {
            std::printf("failed to create secure data \n");
            return -8;
        }
        buf[32] = 'S';
        break;
    }
    put_le32(buf.data() + buf.size() - 4, crc32(buf.data(), static_cast<uint32_t>(buf.size() - 4)));
    // A signed result must pass vd before it replaces the file.
    if (mode != SIGN_MODE_EXTRACT && check_ddr(buf, path, false) != 0) {
        std::printf("signing %s failed,the signed file does not verify with the public key\n", base.c_str());
        return -15;
    }
    if (!replace_file(path, buf)) {
        std::printf("failed to open %s,err=%d\n", path.c_str(), errno);
        return -1;
    }
    std::printf("signing %s ok\n", base.c_str());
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
    if (file.size() < CFG_HEAD || get_le32(file.data()) != CFG_TAG) {
        std::printf("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    if (file[32] != 'S') {
        std::printf("%s is unsigned state\n", path.c_str());
        return -7;
    }
    if (file.size() < CFG_HEAD + TRAILER) {
        std::printf("failed to read %s,err=%d\n", path.c_str(), EIO);
        return -5;
    }
    if (!crc_ok(file)) {
        std::printf("failed to check crc \n");
        return -6;
    }
    size_t hdr_off = 0, item_off = 0, item_size = 0;
    if (locate_ddr_item(file, hdr_off, item_off, item_size) != 0) {
        std::printf("%s is invalid ddr test file\n", path.c_str());
        return -3;
    }
    const uint8_t* hdr = file.data() + hdr_off;
    const uint8_t* item = file.data() + item_off;
    uint32_t item_crc = crc32(item, static_cast<uint32_t>(item_size));
    bool ok = false;
    // Where the signed header holds the item's digest, and in which form.
    std::vector<size_t> digest_at;
    bool std_form = true;
    if (get_le32(hdr) == ZTSS_MAGIC) {
        digest_at = {144};
        if (item_crc != get_le32(hdr + 16)) {
            std::printf("failed to check boot test item crc \n");
            return -8;
        }
        uint8_t digest[32];
        std::vector<uint8_t> sig(hdr + NIDB_SIGNED_BYTES, hdr + NIDB_SIGNED_BYTES + 256);
        reverse_bytes(sig.data(), sig.size());
        ok = sha256_form(digest, hdr, NIDB_SIGNED_BYTES, true) &&
             verify_pss(sig.data(), 256, digest, 32);
    } else {
        if (item_crc != get_le32(hdr + 20)) {
            std::printf("failed to check boot test item crc \n");
            return -6;
        }
        ok = verify_secure_hdr(hdr);
        digest_at = {800, 836};
        std_form = (get_le32(hdr + 8) & 0xF) == 3;
    }
    if (!ok) {
        std::printf("failed to check signature\n");
        return -9;
    }
    uint8_t digest[32];
    bool same = sha256_padded(digest, item, item_size, std_form);
    for (size_t at : digest_at)
        same = same && std::memcmp(hdr + at, digest, 32) == 0;
    if (!same) {
        std::printf("the boot test item of %s changed: it does not match the digest in the signed header\n",
                    path.c_str());
        return -10;
    }
    if (report)
        std::printf("verifying %s ok\n", sign_base_name(path).c_str());
    return 0;
}

}  // namespace
