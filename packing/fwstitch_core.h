#pragma once
// fwstitch: joins a loader container and a firmware package into an update
// image, and splits one.
//
// The update image's layout is in common/formats/ZTFirmware.h. fwstitch puts the
// loader right after the header and the package right after the loader, and
// writes the firmware size's high bits (with their mark) only when the
// package needs them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/formats/ZTBoot.h"
#include "common/formats/ZTFirmware.h"
#include "packing/pack_common.h"

namespace packers {

struct STRUCT_FW_LAYOUT {
    uint64_t ullBootOffset = 0;
    uint64_t ullBootSize = 0;
    uint64_t ullFwOffset = 0;
    uint64_t ullFwSize = 0;
};

// Header of an image with the given loader and package lengths.
STRUCT_ZTFW_HEAD fw_make_header(uint32_t version, uint32_t chip, const STRUCT_RELEASE_TIME& release_time,
                                uint32_t boot_size, uint64_t package_size);

// Checks the header of an image: the tag, the loader and the package inside
// the file and the digest field after the package. err names the reason.
bool fw_read_layout(const CSource& src, STRUCT_FW_LAYOUT& layout, std::string& err);

// MD5 of bytes [0, n) of src as 32 lower-case hexadecimal characters; each
// block read is also handed to sink (when not null) with its offset.
class CRangeSink {
public:
    virtual ~CRangeSink() = default;
    virtual bool Take(uint64_t off, const uint8_t* data, size_t n, std::string& err) = 0;
};
bool fw_md5_hex(const CSource& src, uint64_t n, std::string& hex, std::string& err,
                CRangeSink* sink = nullptr);

// True when the stored digest field (32 characters) names the same MD5 as
// hex, in either letter case.
bool fw_digest_matches(const uint8_t* field, const std::string& hex);

int fwstitch_main(int argc, char** argv);

}  // namespace packers
