#include "common/formats/ZTFirmware.h"

bool ztfw_read_head(uint64_t size, const std::function<bool(uint64_t, void*, size_t)>& read,
                    STRUCT_ZTFW_HEAD& head, const std::function<bool(ENUM_ZTFW_PROBLEM)>& problem)
{
    uint8_t tag[4] = {};
    if (size < sizeof(tag) || !read(0, tag, sizeof(tag)) || get_le32(tag) != ZTFW_TAG) {
        problem(size < sizeof(tag) ? ZTFW_SHORT : ZTFW_WRONG_TAG);
        return false;
    }
    if (!read(0, &head, sizeof(head))) {
        problem(ZTFW_HEADER_CUT);
        return false;
    }
    const uint64_t fwSize = ztfw_firmware_size(head);
    if (!in_bounds(size, head.dwBootOffset, head.dwBootSize) && problem(ZTFW_BOOT_OUTSIDE))
        return false;
    if (!in_bounds(size, head.dwFWOffset, fwSize) && problem(ZTFW_PACKAGE_OUTSIDE))
        return false;
    if (!in_bounds(size, uint64_t{head.dwFWOffset} + fwSize, ZTFW_MD5_SIZE) && problem(ZTFW_NO_DIGEST))
        return false;
    return true;
}
