// Update image (header, loader, package, digest field, signature), firmware
// package (header, item table, items) and the parameter item's wrapper.
// Layouts in common/formats/ZTFirmware.h and common/formats/parm.h.
#include <cstdio>
#include <cstring>

#include "common/formats/ZTFirmware.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/parm.h"
#include "fwinfo/inspect.h"
#include "fwinfo/signature.h"

namespace {

// The digest arrives as raw bytes while the image stores it as digits, so it is turned into text
// to compare them: 16 bytes become 32 digits.
std::string lower_hex(const std::string& raw)
{
    return hex_bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// The digest field and the signature after the package, with their checks.
void describe_update_trailer(Ctx& c, const View& v, Part& part, const PartRef& ref, uint64_t end, uint64_t sig_len,
                             bool whole_check)
{
    // The caller must have made sure that the digest field lies inside the view. With a package
    // ending at 1000, the digest takes bytes 1000 to 1031 and the signature starts at 1032.
    size_t md5_part = add_part(part, {"md5", "MD5 of the bytes before it, 32 hex digits", "",
                                      v.base + end, ZTFW_MD5_SIZE});
    // Stays 0 without a signature; it is used below only when there is one.
    size_t sig_part = 0;
    if (sig_len)
        sig_part = add_part(part, {"signature", "signature of the digest field", "",
                                   v.base + end + ZTFW_MD5_SIZE, sig_len});
    // Read once for three uses: the listed field, the MD5 comparison and the signature check.
    std::vector<uint8_t> field = v.bytes(end, ZTFW_MD5_SIZE);
    add_text(part.fields, "md5", printable(reinterpret_cast<const char*>(field.data()), field.size()));
    if (c.verify()) {
        PartRef mref = child_ref(ref, md5_part);
        std::string stored(field.begin(), field.end());
        // The hash stops at end, so neither the digest field nor the signature is part of it. The
        // stored text and the reference are captured by value to be independent of this function's
        // locals.
        c.digest(v, 0, end, "MD5", [&c, mref, stored](bool complete, const std::string& raw) {
            // A digest over fewer bytes than asked for says nothing about the stored one, so a cut
            // image fails without a comparison.
            if (!complete) {
                c.check("update image MD5", false, "the image is cut short", mref);
                return;
            }
            std::string got = lower_hex(raw);
            c.check("update image MD5", got == stored, "stored " + stored + ", computed " + got, mref);
        });
    }
    if (whole_check && !sig_len) {
        c.check("update image signature", false, "not signed", ref);
    } else if (whole_check) {
        // At most 4096 bytes are read, which bounds the buffer however much follows the digest. A
        // signature length of 256 is read whole, one of 10000 is cut to 4096.
        std::vector<uint8_t> sig = v.bytes(end + ZTFW_MD5_SIZE, static_cast<size_t>(std::min<uint64_t>(sig_len, 4096)));
        // The digest is passed without its length, so this relies on field holding all of it.
        SigResult r = check_update(field.data(), sig.data(), sig.size(), c.opt.rsa);
        c.check("update image signature", r.ok, r.detail, child_ref(ref, sig_part));
    }
}

// An item of a package, with where its data go on the flash.
Part item_part(const View& v, const STRUCT_PACKAGE_STEP& s, const std::string& name)
{
    // The field size is passed along so that a name filling the whole field, with no closing zero,
    // is not read past its end.
    std::string file = printable(s.item.szFile, sizeof(s.item.szFile));
    char what[160];
    // The order of the tests matters: an item that is not written to the flash is described
    // without looking at its partition size. Otherwise offset 0x2000 and size 0x800 give "flash
    // sector 0x2000, 0x800 sectors". A text too long for the buffer is cut by snprintf.
    if (s.item.uiFlashOffset == 0xFFFFFFFF)
        std::snprintf(what, sizeof(what), "item from %s, not written to the flash", file.c_str());
    else if (s.item.uiPartSize == 0xFFFFFFFF)
        std::snprintf(what, sizeof(what), "item from %s, flash sector 0x%x, rest of the device", file.c_str(),
                      s.item.uiFlashOffset);
    else
        std::snprintf(what, sizeof(what), "item from %s, flash sector 0x%x, 0x%x sectors", file.c_str(),
                      s.item.uiFlashOffset, s.item.uiPartSize);
    Part p{name, what, "", v.base + s.offset, s.size};
    add_text(p.fields, "file", file);
    add_hex(p.fields, "flash_offset", s.item.uiFlashOffset);
    add_hex(p.fields, "partition_size", s.item.uiPartSize);
    return p;
}

}  // namespace

// Lists the parts in file order and passes the loader and the package to describe, each as a view
// of its own. It returns true even when parts are missing, since those are reported as problems.
bool describe_update(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "update image";
    // Every problem of the header is noted and the reading goes on; each is
    // reported where its part would have been listed.
    STRUCT_ZTFW_HEAD head;
    bool boot_outside = false, fw_outside = false, no_digest = false;
    const bool head_read = ztfw_read_head(
        v.size, [&v](uint64_t off, void* buf, size_t n) { return v.read(off, buf, n); }, head,
        [&](ENUM_ZTFW_PROBLEM what) {
            // The flags are or-ed so that several problems can be noted in one reading; returning
            // false lets it go on.
            boot_outside |= what == ZTFW_BOOT_OUTSIDE;
            fw_outside |= what == ZTFW_PACKAGE_OUTSIDE;
            no_digest |= what == ZTFW_NO_DIGEST;
            return false;
        });
    if (!head_read) {
        c.problem("update image header", "the file ends inside the 102-byte header", ref);
        return true;
    }
    uint64_t fw_size = ztfw_firmware_size(head);
    // Added in 64 bits, as offset 0xFFFFFF00 and size 0x200 would wrap to 0x100 in 32 bits and
    // seem to lie inside the file.
    uint64_t end = uint64_t(head.dwFWOffset) + fw_size;
    add_head_fields(part, head.usSize, head.dwVersion, head.dwMergeVersion, head.stReleaseTime, head.emSupportChip);
    add_number(part.fields, "boot_offset", head.dwBootOffset);
    add_number(part.fields, "boot_size", head.dwBootSize);
    add_number(part.fields, "firmware_offset", head.dwFWOffset);
    add_number(part.fields, "firmware_size", fw_size);
    add_number(part.fields, "os_type", get_le32(head.reserved + ZTFW_OS_TYPE));
    add_number(part.fields, "backup_size", get_le16(head.reserved + ZTFW_BACKUP_SIZE));

    add_part(part, {"header", "update image header", "", v.base, ZTFW_HEADER_SIZE});
    // A size of 0 is treated like a part outside the file: nothing is listed, and the layout
    // problem is reported.
    bool boot_in = !boot_outside && head.dwBootSize > 0;
    bool fw_in = !fw_outside && fw_size > 0;
    bool digest_in = fw_in && !no_digest;
    // Whatever follows the digest counts as signature. In a file of 5000 bytes with end at 4712,
    // the digest ends at 4744 and 256 bytes are left. Without a digest inside the file the
    // subtraction could wrap, hence the 0.
    uint64_t sig_len = digest_in ? v.size - end - ZTFW_MD5_SIZE : 0;
    add_bool(part.fields, "signed", sig_len > 0);
    add_number(part.fields, "signature_size", sig_len);

    // With --pubkey the update image is checked as vf checks it, the parts
    // included (check_update_parts below); they are not checked again.
    const bool whole_check = c.signature_due(sig_len > 0);
    // Saved so that it can be put back after the two nested calls. The or keeps it set when an
    // enclosing reader had already set it.
    const bool was_covered = c.covered;
    c.covered = was_covered || whole_check;
    if (boot_in) {
        Part loader{"loader", "loader container", "", v.base + head.dwBootOffset, head.dwBootSize};
        size_t i = add_part(part, loader);
        // Taken only after add_part has returned, because adding to part.parts may move its
        // elements. The package below does the same.
        Part& p = part.parts[i];
        if (!describe(c, v.sub(head.dwBootOffset, head.dwBootSize), p, child_ref(ref, i), false))
            p.what = "loader (not a loader container)";
    } else {
        c.problem("update image layout", "the loader lies outside the file", ref);
    }
    size_t fw_part = 0;
    if (fw_in) {
        fw_part = add_part(part, {"firmware", "firmware package", "", v.base + head.dwFWOffset, fw_size});
        Part& p = part.parts[fw_part];
        if (!describe(c, v.sub(head.dwFWOffset, fw_size), p, child_ref(ref, fw_part), false))
            p.what = "firmware package (unknown format)";
    } else {
        c.problem("update image layout", "the firmware package lies outside the file", ref);
    }
    // Put back before the image's own checks, so that the setting reaches only the loader and the
    // package.
    c.covered = was_covered;
    // Works on the whole view rather than on the parts listed above, so it also runs when one of
    // them was missing.
    if (whole_check) {
        SigResult r = check_update_parts(v);
        c.check("update image contents", r.ok, r.detail, ref);
    }
    // If the package itself lies outside, that was already reported, so the missing digest is
    // named only when the package is inside. A due signature check fails here, as the trailer is
    // not read.
    if (!digest_in) {
        if (fw_in)
            c.problem("update image layout", "the file ends before the 32-byte digest field", ref);
        if (whole_check)
            c.check("update image signature", false, "not signed", ref);
        return true;
    }
    describe_update_trailer(c, v, part, ref, end, sig_len, whole_check);
    return true;
}

bool describe_package(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "firmware package";
    // The package is noted as the walk finds it; a length that disagrees
    // with the bytes there are is the "package length" check's.
    bool header_cut = false, table_outside = false;
    // Sorts the problems into two groups, both ending the description early: without a header
    // there is nothing to show, while with a bad table the header's fields are still listed.
    auto table_problem = [&](ENUM_PACKAGE_PROBLEM what, uint64_t) {
        header_cut |= what == PACKAGE_SHORT || what == PACKAGE_HEADER_CUT;
        table_outside |= what == PACKAGE_NEGATIVE_COUNT || what == PACKAGE_TABLE_OUTSIDE;
        return false;
    };
    auto read = [&v](uint64_t off, void* buf, size_t n) { return v.read(off, buf, n); };
    STRUCT_PACKAGE_TABLE table;
    package_read_table(v.size, read, table, table_problem);
    // Must come before any use of the table's values, which rest on a complete header.
    if (header_cut) {
        c.problem("package header", "the file ends inside the 140-byte header", ref);
        return true;
    }
    const uint64_t count = table.count;
    add_number(part.fields, "length", table.length);
    add_number(part.fields, "item_count", count);
    add_part(part, {"header", "package header", "", v.base, sizeof(STRUCT_PACKAGE_HEAD)});
    if (table_outside) {
        c.problem("package item table", "the item table lies outside the package", ref);
        return true;
    }
    if (count > 0)
        add_part(part, {"item table", std::to_string(count) + " item records", "", v.base + sizeof(STRUCT_PACKAGE_HEAD),
                        count * sizeof(STRUCT_ZTIMAGE_ITEM)});
    if (c.verify())
        c.check("package length", table.length == v.size,
                "header says " + std::to_string(table.length) + ", the package holds " + std::to_string(v.size),
                ref);
    bool all_in = true;
    std::string outside;
    struct Inside {
        size_t idx;
        uint64_t off, size;
    };
    // Filled during the walk and described after it. Indexes are kept instead of references
    // because part.parts grows with every listed item, which may move its elements.
    std::vector<Inside> contents;
    // Here false ends the walk and true goes on, the opposite of the problem callbacks, where
    // false goes on.
    auto item = [&](const STRUCT_PACKAGE_STEP& s) {
        if (!c.take_part()) {
            add_bool(part.fields, "parts_not_listed", true);
            return false;
        }
        std::string name = item_name(s.item);
        // An item with data outside gets no part, but the walk continues, so later items are still
        // listed.
        if (!s.inside) {
            all_in = false;
            outside = name;
            return true;
        }
        size_t idx = add_part(part, item_part(v, s, name));
        // An empty item is listed, but there is no content to describe.
        if (s.size > 0)
            contents.push_back({idx, s.offset, s.size});
        return true;
    };
    // Data outside are told once the table is listed, with the name of the
    // last such item.
    package_walk_items(table, read, item, [](ENUM_PACKAGE_PROBLEM, uint64_t) { return false; });
    // The items' contents once the table is listed.
    for (const Inside& in : contents)
        describe(c, v.sub(in.off, in.size), part.parts[in.idx], child_ref(ref, in.idx), false);
    if (!all_in)
        c.problem("package items inside the package", "item " + outside + " lies outside the package", ref);
    else if (c.verify())
        c.check("package items inside the package", true, std::to_string(count) + " items", ref);
    return true;
}

bool describe_parameter(Ctx& c, const View& v, Part& part, const PartRef& ref)
{
    part.what = "parameter file, wrapped";
    PARM_HEAD head;
    if (!v.record(0, &head))
        return true;
    add_number(part.fields, "text_length", head.uiLength);
    // Length and CRC are added in 64 bits: a length of 0xFFFFFFFF plus 4 would wrap to 3 and pass
    // as inside.
    bool inside = in_bounds(v.size, PARM_HEAD_SIZE, uint64_t(head.uiLength) + PARM_CRC_SIZE);
    add_part(part, {"wrapper", "\"PARM\" and the text length", "", v.base, PARM_HEAD_SIZE});
    if (!inside) {
        c.problem("parameter wrapper", "the text length runs past the item", ref);
        return true;
    }
    add_part(part, {"text", "parameter text", "", v.base + PARM_HEAD_SIZE, head.uiLength});
    size_t crc_part = add_part(part, {"crc32", "firmware CRC-32 of the text", "",
                                      v.base + PARM_HEAD_SIZE + head.uiLength, PARM_CRC_SIZE});
    uint8_t crcb[4];
    // The bounds test above already covers these four bytes. With an 8-byte head, a text of 100
    // bytes takes bytes 8 to 107 and its CRC starts at 108.
    v.read(PARM_HEAD_SIZE + uint64_t(head.uiLength), crcb, 4);
    uint32_t stored = get_le32(crcb);
    add_hex(part.fields, "crc32", stored);
    if (c.verify()) {
        PartRef cref = child_ref(ref, crc_part);
        // Covers the text only, not the wrapper before it, so a changed length shows up only
        // through the different range it selects.
        c.crc32_fw(v, PARM_HEAD_SIZE, head.uiLength, [&c, cref, stored](bool complete, uint32_t crc) {
            c.check("parameter wrapper CRC-32", complete && crc == stored,
                    complete ? "stored " + hex_text(stored) + ", computed " + hex_text(crc)
                             : "the item is cut short",
                    cref);
        });
    }
    return true;
}
