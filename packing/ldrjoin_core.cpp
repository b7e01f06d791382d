#include "packing/ldrjoin_core.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "common/bytes.h"
#include "common/progress.h"
#include "common/crc.h"
#include "common/say.h"
#include "packing/pack_common.h"

namespace packers {

namespace {

const char kUsage[] =
    "usage: ldrjoin pack -c CHIPTAG -v MAJOR.MINOR [-r 1] -1 FILE [-1 FILE ...]\n"
    "                    [-2 FILE ...] -3 FILE [-3 FILE ...] -o OUT\n"
    "       ldrjoin unpack -i LOADER -o DIR\n"
    "\n"
    "pack    writes a loader container: -1 files form the 471 table, -2 files the\n"
    "        472 table, -3 files the loader table; an entry is named after its\n"
    "        file without the last extension. CHIPTAG is -ZT32 or -ZT and four\n"
    "        characters; -r 1 stores the loader entries unscrambled.\n"
    "unpack  writes every entry of LOADER to DIR/<name>.bin, unscrambled.\n";

constexpr ENUM_ZTBOOTENTRY kKinds[3] = {BOOT_ENTRY_471, BOOT_ENTRY_472, BOOT_ENTRY_LOADER};

uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

void scramble_entry(ENUM_ZTBOOTENTRY kind, bool plain_loader, bool plain_boot, uint8_t* p,
                    uint32_t n)
{
    if (kind == BOOT_ENTRY_LOADER) {
        if (plain_loader)
            return;
        rc4_blocks(p, n, RC4_TAIL::KEEP_PLAIN);
    } else if (!plain_boot) {
        rc4(p, n);
    }
}

int usage(int status) { return pack_usage(kUsage, status); }
int fail(const std::string& err) { return pack_fail("ldrjoin", err); }

int run_pack(int argc, char** argv)
{
    STRUCT_LDR_PACK_INFO info;
    std::string chip_tag, version, out, rc4_flag;
    std::vector<std::string> files[3];
    for (int i = 2; i < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help")
            return usage(0);
        if (i + 1 >= argc)
            return usage(1);
        std::string val = argv[i + 1];
        std::string* single = nullptr;
        if (opt == "-c")
            single = &chip_tag;
        else if (opt == "-v")
            single = &version;
        else if (opt == "-o")
            single = &out;
        else if (opt == "-r")
            single = &rc4_flag;
        else if (opt == "-1")
            files[0].push_back(val);
        else if (opt == "-2")
            files[1].push_back(val);
        else if (opt == "-3")
            files[2].push_back(val);
        else
            return usage(1);
        if (single) {
            if (!single->empty() || val.empty())
                return usage(1);
            *single = val;
        }
    }
    if (chip_tag.empty() || version.empty() || out.empty() || files[0].empty() ||
        files[2].empty())
        return usage(1);
    if (!parse_chip_tag(chip_tag, info.uiChip))
        return fail("unknown chip tag \"" + chip_tag + "\"");
    if (!ldr_parse_version(version, info.uiVersion))
        return fail("bad version \"" + version + "\" (MAJOR.MINOR, each 0-255)");
    if (rc4_flag == "1")
        info.bNoRc4 = true;
    else if (!rc4_flag.empty() && rc4_flag != "0")
        return fail("bad -r value \"" + rc4_flag + "\" (0 or 1)");
    for (const auto& list : files)
        if (list.size() > 255)
            return fail("too many entries in one table (at most 255)");

    std::vector<STRUCT_LDR_ENTRY> entries;
    std::string err;
    for (int k = 0; k < 3; ++k) {
        for (const auto& path : files[k]) {
            STRUCT_LDR_ENTRY e{kKinds[k], {}, {}};
            if (!ldr_entry_name(path, e.sName, err))
                return fail(path + ": " + err);
            if (!read_whole_file(path, e.data, err))
                return fail(err);
            entries.push_back(std::move(e));
        }
    }
    info.stReleaseTime = release_time_now();
    std::vector<uint8_t> image;
    if (!ldr_build(info, entries, image, err))
        return fail(out + ": " + err);
    CProgressLine progress("ldrjoin pack", image.size());
    if (!write_whole_file(out, image.data(), image.size(), err))
        return fail(err);
    progress.clear();
    say("ldrjoin: packed %zu entries into %s\n", entries.size(), out.c_str());
    return 0;
}

int run_unpack(int argc, char** argv)
{
    std::string in, dir;
    for (int i = 2; i < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help")
            return usage(0);
        if (i + 1 >= argc)
            return usage(1);
        std::string* slot = opt == "-i" ? &in : opt == "-o" ? &dir : nullptr;
        if (!slot || !slot->empty() || !*argv[i + 1])
            return usage(1);
        *slot = argv[i + 1];
    }
    if (in.empty() || dir.empty())
        return usage(1);

    std::string err;
    std::vector<uint8_t> image;
    if (!read_whole_file(in, image, err))
        return fail(err);
    std::vector<STRUCT_LDR_ENTRY> entries;
    if (!ldr_extract(image.data(), image.size(), entries, err))
        return fail(in + ": " + err);
    CUnpackDir out_dir;
    if (!out_dir.Open(dir, err))
        return fail(err);
    uint64_t total = 0;
    for (const auto& e : entries)
        total += e.data.size();
    CProgressLine progress("ldrjoin unpack", total);
    for (const auto& e : entries) {
        if (!out_dir.WriteFile(e.sName + ".bin", e.data.data(), e.data.size(), err))
            return fail(err);
    }
    if (!out_dir.Finish(err))
        return fail(err);
    progress.clear();
    say("ldrjoin: unpacked %zu entries into %s\n", entries.size(), dir.c_str());
    return 0;
}

}  // namespace

bool ldr_entry_name(const std::string& path, std::string& name, std::string& err)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    name = dot == std::string::npos ? base : base.substr(0, dot);
    if (name.empty()) {
        err = "no entry name in the file name";
        return false;
    }
    if (name.size() > static_cast<size_t>(ZTBOOT_NAME_UNITS)) {
        err = "entry name \"" + name + "\" longer than 20 characters";
        return false;
    }
    if (!is_safe_name(name)) {
        err = "unsafe entry name";
        return false;
    }
    return true;
}

bool ldr_parse_version(const std::string& text, uint32_t& version)
{
    size_t dot = text.find('.');
    if (dot == std::string::npos)
        return false;
    auto number = [](const std::string& s, uint32_t& v) {
        if (s.empty() || s.size() > 3)
            return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        return v <= 255;
    };
    uint32_t major = 0, minor = 0;
    if (!number(text.substr(0, dot), major) || !number(text.substr(dot + 1), minor))
        return false;
    version = major << 8 | minor;
    return true;
}

namespace {
// Counts the entries of each table (471, 472, loader) and says whether a
// UsbDataVRL 471 entry asks for a signed container; false with err on a bad
// or repeated name or a table of more than 255.
bool check_entries(const std::vector<STRUCT_LDR_ENTRY>& entries, size_t (&counts)[3], bool& sign,
                   std::string& err)
{
    std::set<std::string> names;
    for (const auto& e : entries) {
        int k = e.emKind == BOOT_ENTRY_471 ? 0 : e.emKind == BOOT_ENTRY_472 ? 1 : 2;
        ++counts[k];
        if (e.sName.empty() || e.sName.size() > static_cast<size_t>(ZTBOOT_NAME_UNITS)) {
            err = "bad entry name \"" + e.sName + "\"";
            return false;
        }
        if (!names.insert(e.sName).second) {
            err = "two entries named \"" + e.sName + "\"";
            return false;
        }
        if (e.emKind == BOOT_ENTRY_471 && e.sName == "UsbDataVRL")
            sign = true;
    }
    for (size_t c : counts) {
        if (c > 255) {
            err = "too many entries in one table (at most 255)";
            return false;
        }
    }

    return true;
}

// The container header: the three tables one after another after it.
STRUCT_ZTBOOT_HEAD make_head(const STRUCT_LDR_PACK_INFO& info, const size_t (&counts)[3], bool sign)
{
    STRUCT_ZTBOOT_HEAD head{};
    head.uiTag = ZTBOOT_TAG_BOOT;
    head.usSize = LDR_HEADER_SIZE;
    head.dwVersion = info.uiVersion;
    head.dwMergeVersion = 0;
    head.stReleaseTime = info.stReleaseTime;
    head.emSupportChip = info.uiChip;
    // Tables one after another: 471, 472, loader.
    head.uc471EntryCount = static_cast<uint8_t>(counts[0]);
    head.dw471EntryOffset = LDR_HEADER_SIZE;
    head.uc471EntrySize = LDR_RECORD_SIZE;
    head.uc472EntryCount = static_cast<uint8_t>(counts[1]);
    head.dw472EntryOffset = static_cast<uint32_t>(LDR_HEADER_SIZE + LDR_RECORD_SIZE * counts[0]);
    head.uc472EntrySize = LDR_RECORD_SIZE;
    head.ucLoaderEntryCount = static_cast<uint8_t>(counts[2]);
    head.dwLoaderEntryOffset =
        static_cast<uint32_t>(LDR_HEADER_SIZE + LDR_RECORD_SIZE * (counts[0] + counts[1]));
    head.ucLoaderEntrySize = LDR_RECORD_SIZE;
    head.ucSignFlag = sign ? ZTBOOT_SIGN_FLAG : 0;
    head.ucRc4Flag = info.bNoRc4 ? 1 : 0;
    head.ucBootRc4Off = 0;
    return head;
}

// Writes the records in table order: 471s, 472s, loaders, each keeping its
// order; offsets holds each entry's data offset, in input order.
void write_records(const std::vector<STRUCT_LDR_ENTRY>& entries, const std::vector<uint64_t>& offsets,
                   std::vector<uint8_t>& out)
{
    size_t rec = 0;
    for (ENUM_ZTBOOTENTRY kind : kKinds) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            if (e.emKind != kind)
                continue;
            STRUCT_ZTBOOT_ENTRY r{};
            r.ucSize = LDR_RECORD_SIZE;
            r.emType = kind;
            for (size_t c = 0; c < e.sName.size(); ++c)
                r.szName[2 * c] = static_cast<uint8_t>(e.sName[c]);
            r.dwDataOffset = static_cast<uint32_t>(offsets[i]);
            r.dwDataSize = static_cast<uint32_t>(e.data.size());
            r.dwDataDelay = 0;
            write_record(out.data(), out.size(), LDR_HEADER_SIZE + LDR_RECORD_SIZE * rec, r);
            ++rec;
        }
    }
}
}  // namespace

bool ldr_build(const STRUCT_LDR_PACK_INFO& info, const std::vector<STRUCT_LDR_ENTRY>& entries,
               std::vector<uint8_t>& out, std::string& err)
{
    size_t counts[3] = {};
    bool sign = false;
    if (!check_entries(entries, counts, sign, err))
        return false;

    // Layout in 64 bits first: every offset and size must fit the 32-bit fields.
    uint64_t tables = LDR_HEADER_SIZE + uint64_t{LDR_RECORD_SIZE} * entries.size();
    uint64_t pos = tables;
    std::vector<uint64_t> offsets;
    for (const auto& e : entries) {
        pos = align_up(pos, LDR_DATA_ALIGN);
        offsets.push_back(pos);
        pos += e.data.size();
    }
    uint64_t total = pos + CRC32_TRAILER_SIZE;
    if (total > UINT32_MAX) {
        err = "container would exceed 4 GiB";
        return false;
    }
    out.assign(static_cast<size_t>(total), 0);

    write_record(out.data(), out.size(), 0, make_head(info, counts, sign));
    write_records(entries, offsets, out);

    // The data keep the input order, which is the table order when entries
    // come grouped by kind; the offsets in the records follow either way.
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        uint8_t* p = out.data() + offsets[i];
        if (!e.data.empty())
            std::memcpy(p, e.data.data(), e.data.size());
        scramble_entry(e.emKind, info.bNoRc4, false, p, static_cast<uint32_t>(e.data.size()));
    }
    put_crc32_trailer(out.data(), static_cast<uint32_t>(out.size()));
    return true;
}

bool ldr_extract(const uint8_t* data, size_t size, std::vector<STRUCT_LDR_ENTRY>& entries,
                 std::string& err)
{
    entries.clear();
    if (size > UINT32_MAX) {
        err = "file too large";
        return false;
    }
    if (size < 4) {
        err = "file too short";
        return false;
    }
    // CZTBoot owns its buffer; give it a copy.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), data, size);
    CZTBoot boot(std::move(copy), static_cast<uint32_t>(size));
    int rc = boot.ObjectInit();
    if (rc != ZTBOOT_OK) {
        err = ztboot_error_text(rc);
        return false;
    }
    const uint8_t counts[3] = {boot.GetEntry471Count(), boot.GetEntry472Count(),
                               boot.GetEntryLoaderCount()};
    const bool plain_loader = boot.GetRc4DisableFlag();
    const bool plain_boot = boot.GetBootRc4Off();
    const uint64_t body = size - 4;  // tables and data lie before the checksum

    std::set<std::string> names;
    for (int k = 0; k < 3; ++k) {
        for (unsigned i = 0; i < counts[k]; ++i) {
            // The record itself: the name may fill all 20 units.
            STRUCT_ZTBOOT_ENTRY r{};
            if (!boot.ReadEntry(kKinds[k], static_cast<uint8_t>(i), r)) {
                err = "entry table outside the file";
                return false;
            }
            // All 20 units count: a name may fill the field.
            char narrow[ZTBOOT_NAME_UNITS + 1] = {};
            uint16_t units[ZTBOOT_NAME_UNITS];
            std::memcpy(units, r.szName, sizeof units);
            wchar_To_char(units, narrow, ZTBOOT_NAME_UNITS);
            std::string name(narrow, strnlen(narrow, ZTBOOT_NAME_UNITS));
            if (!is_safe_name(name)) {
                err = "unsafe entry name \"";
                for (unsigned char c : name)
                    err += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
                err += "\"";
                return false;
            }
            if (!names.insert(name).second) {
                err = "two entries named \"" + name + "\"";
                return false;
            }
            if (!in_bounds(body, r.dwDataOffset, r.dwDataSize)) {
                err = "entry \"" + name + "\" outside the file";
                return false;
            }
            STRUCT_LDR_ENTRY e{kKinds[k], name, {}};
            e.data.assign(data + r.dwDataOffset, data + r.dwDataOffset + r.dwDataSize);
            scramble_entry(e.emKind, plain_loader, plain_boot, e.data.data(), r.dwDataSize);
            entries.push_back(std::move(e));
        }
    }
    return true;
}

int ldrjoin_main(int argc, char** argv)
{
    const int answered = pack_help_or_version(argc, argv, "ldrjoin", kUsage);
    if (answered >= 0)
        return answered;
    if (argc < 2)
        return usage(1);
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help")
        return usage(0);
    if (cmd == "pack")
        return run_pack(argc, argv);
    if (cmd == "unpack")
        return run_unpack(argc, argv);
    return usage(1);
}

}  // namespace packers
