#include "common/formats/boot_images.h"

#include <algorithm>

#include "common/bytes.h"

namespace {

constexpr uint32_t ANDROID_V3_PAGE = 4096;

bool android_v3(uint32_t version)
{
    return version == 3 || version == 4;
}

}  // namespace

ENUM_ANDROID_SECTION android_section_kind(const STRUCT_ANDROID_LAYOUT& l, uint32_t index)
{
    static const ENUM_ANDROID_SECTION v3_kinds[] = {ANDROID_KERNEL, ANDROID_RAMDISK, ANDROID_BOOT_SIGNATURE};
    static const ENUM_ANDROID_SECTION kinds[] = {ANDROID_KERNEL, ANDROID_RAMDISK, ANDROID_SECOND,
                                                 ANDROID_RECOVERY_DTBO, ANDROID_DTB};
    return android_v3(l.version) ? v3_kinds[index % 3] : kinds[index % 5];
}

uint32_t android_section_size(const STRUCT_ANDROID_LAYOUT& l, uint32_t index)
{
    const uint32_t v3_sizes[] = {l.header3.uiKernelSize, l.header3.uiRamdiskSize, l.header3.uiSignatureSize};
    const uint32_t sizes[] = {l.header.uiKernelSize, l.header.uiRamdiskSize, l.header.uiSecondSize,
                              l.header.uiRecoveryDtboSize, l.header.uiDtbSize};
    if (index >= l.count)
        return 0;
    return android_v3(l.version) ? v3_sizes[index] : sizes[index];
}

STRUCT_ANDROID_LAYOUT android_layout(const uint8_t* head, size_t headBytes, uint64_t fileBytes)
{
    STRUCT_ANDROID_LAYOUT l;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(headBytes, fileBytes));
    std::memcpy(&l.header, head, std::min(n, sizeof l.header));
    std::memcpy(&l.header3, head, std::min(n, sizeof l.header3));
    l.version = l.header.uiHeaderVersion;
    if (android_v3(l.version)) {
        l.page = ANDROID_V3_PAGE;
        l.header_bytes = sizeof(ANDROID_BOOT_HEADER_V3);
        l.count = l.version == 4 ? 3 : 2;
    } else {
        l.page = l.header.uiPageSize;
        l.header_bytes = l.version == 2   ? sizeof(ANDROID_BOOT_HEADER)
                         : l.version == 1 ? offsetof(ANDROID_BOOT_HEADER, uiDtbSize)
                                          : ANDROID_SIGNER_HEADER_MIN;
        l.count = l.version == 1 || l.version == 2 ? 3 + l.version : 3;
    }
    return l;
}

bool android_walk_sections(const STRUCT_ANDROID_LAYOUT& l, uint64_t fileBytes, CAndroidWalker& walker)
{
    if (l.page == 0) {
        walker.problem(ANDROID_PAGE_ZERO, l, nullptr);
        return false;
    }
    if (fileBytes < l.header_bytes && walker.problem(ANDROID_HEADER_CUT, l, nullptr))
        return false;
    // At most five sections of under 2^32 bytes, each rounded up to a page
    // of under 2^32 bytes: the offset cannot wrap.
    uint64_t off = l.page;
    bool whole = true;
    for (uint32_t i = 0; i < l.count; ++i) {
        STRUCT_ANDROID_STEP s;
        s.index = i;
        s.kind = android_section_kind(l, i);
        s.offset = off;
        s.size = android_section_size(l, i);
        if (!in_bounds(fileBytes, off, s.size)) {
            whole = false;
            if (walker.problem(ANDROID_SECTION_OUTSIDE, l, &s))
                return false;
        } else if (!walker.section(l, s)) {
            return false;
        }
        off += (s.size + l.page - 1) / l.page * l.page;
    }
    return whole;
}

bool trust_read_layout(const uint8_t* head, size_t headBytes, uint64_t fileBytes, STRUCT_TRUST_LAYOUT& l,
                       const TrustProblemFn& problem)
{
    l = STRUCT_TRUST_LAYOUT{};
    const uint64_t have = std::min<uint64_t>(headBytes, fileBytes);
    if (have < TRUST_HEADER_SIZE) {
        problem(TRUST_HEADER_CUT, l);
        return false;
    }
    read_record(head, static_cast<size_t>(have), 0, &l.header);
    l.form = l.header.usAlgo & 0xF;
    l.kind = l.header.usAlgo >> 4;
    l.components = l.header.usComponents;
    l.signed_bytes = TRUST_HEADER_SIZE + uint64_t{TRUST_COMPONENT_SIZE} * l.components;
    l.signature_offset = TRUST_WORD_SIZE * uint64_t{l.header.usSignOffset};
    bool ok = true;
    auto fails = [&](ENUM_TRUST_PROBLEM what) {
        ok = false;
        return problem(what, l);
    };
    if (l.kind != TRUST_SIGN_RAW && l.kind != TRUST_SIGN_PSS && fails(TRUST_KIND_UNKNOWN))
        return false;
    if (l.form != TRUST_DIGEST_SHA256BIG && l.form != TRUST_DIGEST_SHA256 && fails(TRUST_FORM_UNKNOWN))
        return false;
    if (l.signature_offset != l.signed_bytes && fails(TRUST_SIGN_OFFSET))
        return false;
    if (!in_bounds(fileBytes, l.signed_bytes, TRUST_SIGNATURE_SIZE) && fails(TRUST_SIGNATURE_CUT))
        return false;
    return ok;
}

bool boot_walk_copies(uint64_t fileBytes, uint64_t step, uint64_t headerBytes, const char* magic,
                      const BootReadFn& read, const BootCopyFn& copy, const BootCopyProblemFn& problem)
{
    const size_t len = std::strlen(magic);
    char tag[BOOT_IMAGE_KIND_BYTES] = {};
    if (step == 0 || len > sizeof tag)
        return false;
    STRUCT_BOOT_COPY c;
    for (uint64_t off = 0; off < fileBytes; off += step) {
        if (!in_bounds(fileBytes, off, len) || !read(off, tag, len) || std::memcmp(tag, magic, len) != 0)
            continue;
        c.offset = off;
        c.bytes = std::min(step, fileBytes - off);
        if (!in_bounds(fileBytes, off, headerBytes) && problem(BOOT_COPY_HEADER_CUT, c))
            return false;
        if (!copy(c))
            return false;
        ++c.index;
    }
    return true;
}
