// OTP extraction: the key material of a signed loader's flash stage header,
// raw or as its digest, for the fusing tools.
//   old header ("FlashData"): bytes 32-799 (n, e area, factor); SHA-256 in
//     the form of algorithm bits 0-3 (3 standard, else sha256big).
//   new header ("FlashHead"): bytes 512-1071 (key, e, np); SM3 when flag
//     bits 0-3 are 3, else SHA-256.

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/formats/secure_header.h"
#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/record.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/primitives.h"
#include "signing/sign_crypto.h"
#include "signing/operations.h"
#include "signing/sign_loader.h"

int extract_otp(const std::string& loader, const std::string& out, bool hash)
{
    std::string work;
    bool new_format = false;
    int ret = unpack_signed_loader(loader, work, new_format);
    if (ret != 0)
        return ret;
    std::string path = out.empty() ? get_home_dir() + "/extract_otp_data.bin" : out;
    // Creating the output truncates it: never over the loader it came from.
    if (same_file(loader, path)) {
        say("failed to create %s,err=the output is an input file\n", path.c_str());
        return -8;
    }
    // Written beside its name and renamed over it: a link planted at the
    // name is replaced, never written through.
    COutputFile output;
    FilePtr file(output.open(path) ? output.stream() : nullptr);
    if (!file) {
        say("failed to create %s,err=%d\n", path.c_str(), errno);
        return -8;
    }
    say(hash ? "start to extract otp with hash...\n" : "start to extract otp...\n");
    say(new_format ? "extract otp from new secure header\n"
                           : "extract otp from old secure header\n");
    std::vector<uint8_t> hdr;
    if (!read_stage_header(work, new_format ? "FlashHead" : "FlashData", hdr))
        return new_format ? -9 : -10;
    // read_stage_header gives at least a whole secure header.
    const uint8_t* key = hdr.data() + (new_format ? NIDB_KEY_AREA_OFFSET : RSAK_KEY_AREA_OFFSET);
    size_t len = new_format ? NIDB_KEY_AREA_SIZE : RSAK_KEY_AREA_SIZE;
    NIDB_HEADER new_hdr{};
    RSAK_HEADER old_hdr{};
    read_record(hdr.data(), hdr.size(), 0, &new_hdr);
    read_record(hdr.data(), hdr.size(), 0, &old_hdr);
    uint8_t digest[32];
    const uint8_t* data = key;
    if (hash) {
        bool ok;
        if (new_format && (new_hdr.uiFlag & 0xF) == NIDB_DIGEST_SM3) {
            say("using sm3 hash on otp\n");
            ok = do_sm3(digest, key, static_cast<uint32_t>(len));
        } else {
            bool std_form = new_format || (old_hdr.uiAlgo & 0xF) == RSAK_DIGEST_SHA256;
            say(std_form ? "using sha256 on otp\n" : "using sha256big on otp\n");
            ok = sha256_form(digest, key, len, std_form);
        }
        if (!ok) {
            say("failed to create %s,err=%d\n", path.c_str(), EIO);
            return -8;
        }
        data = digest;
        len = 32;
    }
    record_read_file(loader);
    if (!write_and_close(file, data, len) || !commit_output(output, path, data, len)) {
        say("failed to create %s,err=%d\n", path.c_str(), errno);
        return -8;
    }
    say("extract ok,saving at %s\n", path.c_str());
    return 0;
}
