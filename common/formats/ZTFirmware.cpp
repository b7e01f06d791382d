#include "common/formats/ZTFirmware.h"

#include <algorithm>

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

bool package_read_table(uint64_t size, const PackageReadFn& read, STRUCT_PACKAGE_TABLE& table,
                        const PackageProblemFn& problem)
{
    table = STRUCT_PACKAGE_TABLE{};
    STRUCT_PACKAGE_HEAD& head = table.head;
    char tag[sizeof(PACKAGE_TAG)] = {};
    if (size < sizeof(tag)) {
        problem(PACKAGE_SHORT, 0);
        return false;
    }
    if ((!read(0, tag, sizeof(tag)) || std::memcmp(tag, PACKAGE_TAG, sizeof(tag)) != 0) &&
        problem(PACKAGE_WRONG_TAG, 0))
        return false;
    if (size < sizeof(head) || !read(0, &head, sizeof(head))) {
        head = STRUCT_PACKAGE_HEAD{};
        problem(PACKAGE_HEADER_CUT, 0);
        return false;
    }
    table.length = uint64_t{head.uiLengthHigh} << 32 | head.uiLengthLow;
    table.extent = std::min(table.length, size);
    if (table.length > size && problem(PACKAGE_LENGTH_PAST_END, 0))
        return false;
    if (head.uiItemCount > INT32_MAX) {
        problem(PACKAGE_NEGATIVE_COUNT, 0);
        return false;
    }
    table.count = head.uiItemCount;
    if (std::memcmp(head.szExtMark, PACKAGE_EXT_MARK, sizeof(PACKAGE_EXT_MARK)) == 0)
        table.count += head.usExtraCount;
    // At most 2^31 + 65535 records: the table's size cannot wrap.
    if (!in_bounds(table.extent, sizeof(head), sizeof(STRUCT_ZTIMAGE_ITEM) * table.count)) {
        problem(PACKAGE_TABLE_OUTSIDE, 0);
        return false;
    }
    return true;
}

bool package_walk_items(const STRUCT_PACKAGE_TABLE& table, const PackageReadFn& read, const PackageItemFn& item,
                        const PackageProblemFn& problem)
{
    for (uint64_t i = 0; i < table.count; ++i) {
        STRUCT_PACKAGE_STEP s;
        s.index = i;
        if (!read(sizeof(STRUCT_PACKAGE_HEAD) + sizeof(s.item) * i, &s.item, sizeof(s.item))) {
            problem(PACKAGE_ITEM_CUT, i);
            return false;
        }
        s.offset = item_data_offset(s.item);
        s.size = item_data_size(s.item);
        s.inside = in_bounds(table.extent, s.offset, s.size);
        if (!s.inside && problem(PACKAGE_ITEM_OUTSIDE, i))
            return false;
        if (!item(s))
            return false;
    }
    return true;
}

bool package_walk(uint64_t size, const PackageReadFn& read, STRUCT_PACKAGE_TABLE& table, const PackageItemFn& item,
                  const PackageProblemFn& problem)
{
    return package_read_table(size, read, table, problem) && package_walk_items(table, read, item, problem);
}
