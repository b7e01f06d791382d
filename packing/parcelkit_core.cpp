#include "packing/parcelkit_core.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/formats/parm.h"
#include "common/param.h"
#include "common/progress.h"
#include "common/say.h"
#include "packing/package_tree.h"

namespace packers {

namespace {

const char kUsage[] =
    "usage: parcelkit -pack DIR PACKAGE\n"
    "       parcelkit -unpack PACKAGE DIR\n"
    "\n"
    "-pack    builds PACKAGE from DIR/package-file, whose lines name an item and\n"
    "         its file relative to DIR; flash offsets come from the mtdparts list\n"
    "         of the \"parameter\" item.\n"
    "-unpack  writes every item of PACKAGE to DIR/<recorded path>.\n";

const char kPackageFile[] = "package-file";
const char kParameter[] = "parameter";
constexpr uint64_t kMaxPackageFile = PK_MAX_LIST;
constexpr uint64_t kMaxParameter = PK_MAX_PARAMETER;

uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

bool printable_name(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string shown(const std::string& s)
{
    std::string r;
    for (unsigned char c : s)
        r += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return r;
}

// A NUL-terminated field; false when the field holds no NUL.
bool field_text(const char* field, size_t size, std::string& out)
{
    size_t n = strnlen(field, size);
    if (n == size)
        return false;
    out.assign(field, n);
    return true;
}

bool ranges_equal(const CSource& src, uint64_t a, uint64_t b, uint64_t n)
{
    std::vector<uint8_t> x(1 << 16), y(1 << 16);
    while (n) {
        size_t chunk = n < x.size() ? static_cast<size_t>(n) : x.size();
        if (!src.Read(a, x.data(), chunk) || !src.Read(b, y.data(), chunk) ||
            std::memcmp(x.data(), y.data(), chunk) != 0)
            return false;
        a += chunk;
        b += chunk;
        n -= chunk;
    }
    return true;
}

int usage(int status) { return pack_usage(kUsage, status); }
int fail(const std::string& err) { return pack_fail("parcelkit", err); }

int run_pack(const std::string& dir, const std::string& package)
{
    std::string err;
    std::vector<uint8_t> raw;
    const std::string list_path = dir + "/" + kPackageFile;
    if (!read_whole_file(list_path, raw, err, kMaxPackageFile))
        return fail(err);
    std::vector<STRUCT_PK_ITEM> items;
    if (!pk_parse_package_file(std::string(raw.begin(), raw.end()), items, err))
        return fail(list_path + ": " + err);

    // Wrapped parameter data, by item index; the first one gives mtdparts.
    std::map<size_t, std::vector<uint8_t>> wrapped;
    std::string parameter_text, parameter_path;
    bool have_parameter = false;
    for (size_t i = 0; i < items.size(); ++i) {
        auto& it = items[i];
        const std::string path = dir + "/" + it.sPath;
        if (it.sName == kParameter) {
            std::vector<uint8_t> text;
            if (!read_whole_file(path, text, err, kMaxParameter))
                return fail(err);
            std::string s(text.begin(), text.end());
            if (!have_parameter) {
                parameter_text = s;
                parameter_path = path;
                have_parameter = true;
            }
            wrapped[i] = pk_wrap_parameter(s);
            it.ullSize = wrapped[i].size();
        } else {
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) {
                return fail(path + ": cannot open: " + errno_text());
            }
            if (!S_ISREG(st.st_mode))
                return fail(path + ": not a regular file");
            it.ullSize = static_cast<uint64_t>(st.st_size);
        }
    }
    if (!pk_assign_flash(items, parameter_text, err))
        return fail(parameter_path + ": " + err);
    std::vector<uint8_t> head;
    uint64_t length = 0;
    if (!pk_layout(items, head, length, err))
        return fail(package + ": " + err);

    CProgressLine progress("parcelkit pack", length);
    CAtomicFile out;
    if (!out.Open(package, err) || !out.Write(head.data(), head.size(), err))
        return fail(err);
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        if (!out.WriteZeros(it.ullOffset - out.Written(), err))
            return fail(err);
        auto w = wrapped.find(i);
        if (w != wrapped.end()) {
            if (!out.Write(w->second.data(), w->second.size(), err))
                return fail(err);
            continue;
        }
        const std::string path = dir + "/" + it.sPath;
        auto src = CFileSource::Open(path, err);
        if (!src)
            return fail(err);
        if (src->Size() != it.ullSize)
            return fail(path + ": file changed while packing");
        if (!copy_range(*src, path, 0, it.ullSize, out, err))
            return fail(err);
    }
    if (!out.WriteZeros(length - out.Written(), err) || !out.Commit(err))
        return fail(err);
    progress.clear();
    say("parcelkit: packed %zu items into %s\n", items.size(), package.c_str());
    return 0;
}

// Writes the folder CPackageTree sees in the package (the view sf and vf
// read in process), file by file.
int run_unpack(const std::string& package, const std::string& dir)
{
    std::string err;
    auto src = CFileSource::Open(package, err);
    if (!src)
        return fail(err);
    CPackageTree tree;
    std::vector<std::string> notes;
    if (!tree.Load(*src, notes, err))
        return fail(package + ": " + err);

    CUnpackDir out_dir;
    if (!out_dir.Open(dir, err))
        return fail(err);
    uint64_t total = 0;
    for (const auto& [path, f] : tree.Files())
        total += f.Size();
    CProgressLine progress("parcelkit unpack", total);
    for (const auto& [path, f] : tree.Files()) {
        CAtomicFile out;
        if (!out_dir.OpenFile(path, out, err) ||
            !(f.bInPackage ? copy_range(*src, package, f.ullOffset, f.ullSize, out, err)
                           : out.Write(f.data.data(), f.data.size(), err)) ||
            !out.Commit(err))
            return fail(err);
    }
    // The items the stored list leaves out were added at its end: -pack
    // builds from the list alone and would drop them.
    for (const std::string& note : notes)
        say("parcelkit: %s\n", note.c_str());
    if (!out_dir.Finish(err))
        return fail(err);
    progress.clear();
    say("parcelkit: unpacked %zu items into %s\n", tree.Items().size(), dir.c_str());
    return 0;
}

}  // namespace

bool pk_parse_package_file(const std::string& text, std::vector<STRUCT_PK_ITEM>& items,
                           std::string& err)
{
    items.clear();
    size_t pos = 0;
    unsigned line_no = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > start)
                fields.push_back(line.substr(start, i - start));
        }
        if (fields.empty() || fields[0][0] == '#')
            continue;
        const std::string where = "line " + std::to_string(line_no) + ": ";
        if (fields.size() != 2) {
            err = where + "expected an item name and a path";
            return false;
        }
        STRUCT_PK_ITEM it;
        it.sName = fields[0];
        it.sPath = fields[1];
        if (!printable_name(it.sName) || it.sName.size() > PK_MAX_NAME) {
            err = where + "bad item name \"" + shown(it.sName) + "\" (at most 31 characters)";
            return false;
        }
        if (it.sPath.size() > PK_MAX_PATH) {
            err = where + "path \"" + it.sPath + "\" longer than 49 characters";
            return false;
        }
        if (!is_safe_relative_path(it.sPath)) {
            err = where + "unsafe path \"" + shown(it.sPath) + "\"";
            return false;
        }
        items.push_back(std::move(it));
        if (items.size() > PK_MAX_ITEMS) {
            err = "more than " + std::to_string(PK_MAX_ITEMS) + " items";
            return false;
        }
    }
    if (items.empty()) {
        err = "no items";
        return false;
    }
    return true;
}

bool pk_assign_flash(std::vector<STRUCT_PK_ITEM>& items, const std::string& parameter_text,
                     std::string& err)
{
    PARAM_ITEM_VECTOR parts;
    bool too_long = false;
    parse_parameter(parameter_text, parts, &too_long);
    if (too_long) {
        err = "partition name in mtdparts longer than 29 characters";
        return false;
    }
    for (auto& it : items) {
        it.uiFlashOffset = PK_NOT_FLASHED;
        it.uiPartSize = 0;
        if (it.sName == kParameter) {
            it.uiFlashOffset = 0;
            it.uiPartSize = PK_PARAMETER_PART_SIZE;
            continue;
        }
        for (const auto& p : parts) {
            std::string name(p.szItemName, strnlen(p.szItemName, sizeof p.szItemName));
            name = name.substr(0, name.find(':'));
            if (name == it.sName) {
                it.uiFlashOffset = p.uiItemOffset;
                it.uiPartSize = p.uiItemSize;
                break;
            }
        }
    }
    return true;
}

bool pk_layout(std::vector<STRUCT_PK_ITEM>& items, std::vector<uint8_t>& head,
               uint64_t& package_length, std::string& err)
{
    if (items.size() > PK_MAX_ITEMS) {
        err = "too many items";
        return false;
    }
    const size_t table_end = sizeof(STRUCT_PACKAGE_HEAD) + sizeof(STRUCT_ZTIMAGE_ITEM) * items.size();
    uint64_t pos = table_end;
    for (auto& it : items) {
        pos = align_up(pos, PK_ALIGN);
        it.ullOffset = pos;
        if (it.ullSize > UINT64_MAX - PK_ALIGN - pos) {
            err = "package too large";
            return false;
        }
        pos += it.ullSize;
    }
    package_length = align_up(pos, PK_ALIGN);

    head.assign(table_end, 0);
    STRUCT_PACKAGE_HEAD h{};
    std::memcpy(h.szTag, PACKAGE_TAG, sizeof h.szTag);
    h.uiLengthLow = static_cast<uint32_t>(package_length);
    h.uiLengthHigh = static_cast<uint32_t>(package_length >> 32);
    if (items.size() > 16) {
        std::memcpy(h.szExtMark, PACKAGE_EXT_MARK, sizeof h.szExtMark);
        h.usExtraCount = static_cast<uint16_t>(items.size() - 16);
        h.uiItemCount = 16;
    } else {
        h.uiItemCount = static_cast<uint32_t>(items.size());
    }
    write_record(head.data(), head.size(), 0, h);
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        STRUCT_ZTIMAGE_ITEM r{};
        std::memcpy(r.szName, it.sName.data(), std::min(it.sName.size(), PK_MAX_NAME));
        std::memcpy(r.szFile, it.sPath.data(), std::min(it.sPath.size(), PK_MAX_PATH));
        if (it.ullOffset >> 32) {
            r.ucOffsetMark = 'H';
            r.uiOffsetHigh = static_cast<uint32_t>(it.ullOffset >> 32);
        }
        if (it.ullSize >> 32) {
            r.ucSizeMark = 'H';
            r.uiSizeHigh = static_cast<uint32_t>(it.ullSize >> 32);
        }
        r.uiPartSize = it.uiPartSize;
        r.uiOffset = static_cast<uint32_t>(it.ullOffset);
        r.uiFlashOffset = it.uiFlashOffset;
        r.uiSize = static_cast<uint32_t>(it.ullSize);
        write_record(head.data(), head.size(), sizeof h + sizeof r * i, r);
    }
    return true;
}

std::vector<uint8_t> pk_wrap_parameter(const std::string& text)
{
    const uint32_t len = static_cast<uint32_t>(text.size());
    std::vector<uint8_t> out(text.size() + PARM_HEAD_SIZE + PARM_CRC_SIZE);
    write_record(out.data(), out.size(), 0, PARM_HEAD{PARM_MAGIC, len});
    if (!text.empty())
        std::memcpy(out.data() + PARM_HEAD_SIZE, text.data(), text.size());
    put_le32(out.data() + PARM_HEAD_SIZE + text.size(), crc32(out.data() + PARM_HEAD_SIZE, len));
    return out;
}

bool pk_unwrap_parameter(const std::vector<uint8_t>& data, std::string& text, std::string& err)
{
    PARM_HEAD head{};
    if (data.size() < PARM_HEAD_SIZE + PARM_CRC_SIZE || !read_record(data.data(), data.size(), 0, &head) ||
        head.uiTag != PARM_MAGIC) {
        err = "parameter item is not wrapped (no \"PARM\")";
        return false;
    }
    const uint32_t len = head.uiLength;
    if (len > data.size() - PARM_HEAD_SIZE - PARM_CRC_SIZE) {
        err = "parameter item: text length outside the item";
        return false;
    }
    if (crc32(data.data() + PARM_HEAD_SIZE, len) != get_le32(data.data() + PARM_HEAD_SIZE + len)) {
        err = "parameter item: bad CRC";
        return false;
    }
    text.assign(reinterpret_cast<const char*>(data.data()) + PARM_HEAD_SIZE, len);
    return true;
}

bool pk_read_table(const CSource& src, std::vector<STRUCT_PK_ITEM>& items,
                   uint64_t& package_length, std::string& err)
{
    items.clear();
    STRUCT_PACKAGE_TABLE table;
    auto read = [&src](uint64_t off, void* buf, size_t n) { return src.Read(off, buf, n); };
    auto problem = [&](ENUM_PACKAGE_PROBLEM what, uint64_t) {
        switch (what) {
        case PACKAGE_SHORT: err = "file too short for a package"; break;
        case PACKAGE_WRONG_TAG: err = "not a firmware package (wrong tag)"; break;
        case PACKAGE_HEADER_CUT: err = "truncated package"; break;
        case PACKAGE_LENGTH_PAST_END:
            err = "truncated package (length " + std::to_string(table.length) + ", file " +
                  std::to_string(src.Size()) + " bytes)";
            break;
        case PACKAGE_NEGATIVE_COUNT:
        case PACKAGE_TABLE_OUTSIDE: err = "item table outside the package"; break;
        case PACKAGE_ITEM_CUT: err = "read failed"; break;
        // Told with the item's name, after the checks of its names.
        case PACKAGE_ITEM_OUTSIDE: return false;
        }
        return true;
    };
    auto item = [&](const STRUCT_PACKAGE_STEP& s) {
        const STRUCT_ZTIMAGE_ITEM& r = s.item;
        STRUCT_PK_ITEM it;
        const std::string where = "item " + std::to_string(s.index) + ": ";
        if (!field_text(r.szName, sizeof r.szName, it.sName) || !printable_name(it.sName)) {
            err = where + "bad item name";
            return false;
        }
        if (!field_text(r.szFile, sizeof r.szFile, it.sPath)) {
            err = where + "recorded path not terminated";
            return false;
        }
        if (!is_safe_relative_path(it.sPath)) {
            err = where + "unsafe recorded path \"" + shown(it.sPath) + "\"";
            return false;
        }
        if (!s.inside) {
            err = where + "\"" + it.sName + "\" outside the package";
            return false;
        }
        it.ullOffset = s.offset;
        it.ullSize = s.size;
        it.uiFlashOffset = r.uiFlashOffset;
        it.uiPartSize = r.uiPartSize;
        items.push_back(std::move(it));
        return true;
    };
    const bool walked = package_walk(src.Size(), read, table, item, problem);
    package_length = table.length;
    return walked;
}

bool pk_check_paths(const CSource& src, const std::vector<STRUCT_PK_ITEM>& items,
                    std::string& err)
{
    std::map<std::string, size_t> files;
    std::set<std::string> dirs;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        auto [pos, fresh] = files.emplace(it.sPath, i);
        if (!fresh) {
            const auto& first = items[pos->second];
            if (first.ullSize != it.ullSize ||
                (first.ullOffset != it.ullOffset &&
                 !ranges_equal(src, first.ullOffset, it.ullOffset, it.ullSize))) {
                err = "two items with different data recorded as \"" + it.sPath + "\"";
                return false;
            }
        }
        for (size_t s = it.sPath.find('/'); s != std::string::npos; s = it.sPath.find('/', s + 1))
            dirs.insert(it.sPath.substr(0, s));
    }
    for (const auto& d : dirs) {
        if (files.count(d)) {
            err = "recorded path \"" + d + "\" is both a file and a directory";
            return false;
        }
    }
    if (dirs.count(kPackageFile)) {
        err = "recorded path \"package-file\" is a directory";
        return false;
    }
    return true;
}

int parcelkit_main(int argc, char** argv)
{
    const int answered = pack_help_or_version(argc, argv, "parcelkit", kUsage);
    if (answered >= 0)
        return answered;
    if (argc >= 2) {
        std::string a = argv[1];
        if (a == "-h" || a == "--help")
            return usage(0);
    }
    if (argc != 4 || !*argv[2] || !*argv[3])
        return usage(1);
    std::string cmd = argv[1];
    if (cmd == "-pack")
        return run_pack(argv[2], argv[3]);
    if (cmd == "-unpack")
        return run_unpack(argv[2], argv[3]);
    return usage(1);
}

}  // namespace packers
