/*
 * Reads the text of a parameter file into partition and UUID records and checks the resulting
 * layout. for_each_param_line cuts the text into lines; the partition and UUID walkers pick their
 * lines from it and hand each entry that parses to a callback, through which parse_parameter and
 * get_uuid_from_parameter fill their vectors. Entries that do not parse are passed over silently,
 * while a name too long for its record fails the whole call. gpt_extents then turns the partitions
 * into sector ranges, and check_gpt_extents describes the first problem among them. No state is
 * kept between calls.
 */
#include "common/param.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "common/os/linux/platform.h"

namespace {

// Strips blanks only. A tab stays, so one in front of a number makes parse_hex32 refuse it.
std::string trim_spaces(std::string_view s)
{
    size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return std::string();
    size_t last = s.find_last_not_of(' ');
    return std::string(s.substr(first, last - first + 1));
}

// "0x" followed by at least one hexadecimal digit; digits after the first
// other character are ignored. A value that does not fit 32 bits is refused
// rather than cut, since a wrapped offset would move the partition.
bool parse_hex32(const std::string& s, uint32_t& value)
{
    // Only a lower-case x is accepted, and value is left alone on failure.
    if (s.size() < 3 || s[0] != '0' || s[1] != 'x')
        return false;
    uint64_t v = 0;
    size_t i = 2;
    for (; i < s.size(); ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        v = v * 16 + d;
        // Tested after each digit, so v stays below 2^36 and cannot overflow 64 bits however long
        // the text is. "0xFFFFFFFF" passes; "0x100000000" is refused at its ninth digit.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    // No digit followed the prefix, as in "0x" plus some other letter.
    if (i == 2)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Copies name into a fixed field when it fits with its NUL.
template <size_t N>
bool copy_name(char (&field)[N], const std::string& name)
{
    // A name of N - 1 characters is the longest that fits. The field is cleared before the copy,
    // so the bytes after the name are all zero.
    if (name.size() >= N)
        return false;
    std::memset(field, 0, N);
    std::memcpy(field, name.data(), name.size());
    return true;
}

}  // namespace

// Lines end at LF, one CR before it is dropped; the text ends at its first NUL.
void for_each_param_line(const char* text, const std::function<bool(std::string_view)>& fn)
{
    if (!text)
        return;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        // The last line may lack its LF: substr has then taken all that is left, and the empty
        // rest ends the loop.
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The callbacks never see an empty line; get_parameter_gptflag relies on that when it
        // reads line.front().
        if (line.empty())
            continue;
        if (!fn(line))
            return;
    }
}

// Walks the partition list, for example "mtdparts=x:0x2000@0x4000(uboot),-@0x6000(rootfs:grow)",
// and calls fn with name, offset and size, in that order: first uboot, 0x4000, 0x2000. The result
// says whether a line with mtdparts was found, not whether any of its entries could be used.
bool for_each_param_partition(const char* text,
                              const std::function<bool(const std::string&, uint32_t, uint32_t)>& fn)
{
    bool seen = false;
    for_each_param_line(text, [&](std::string_view line) {
        const size_t pos = line.find("mtdparts");
        if (pos == std::string_view::npos)
            return true;
        seen = true;
        // Searched from mtdparts on, so a colon earlier in the line is not taken for the start of
        // the list. Colons inside the names come later and stay in the entries.
        const size_t colon = line.find(':', pos);
        // Without a colon there is no list here, and the search goes on with the next line, though
        // seen stays true.
        if (colon == std::string_view::npos)
            return true;
        std::string_view list = line.substr(colon + 1);
        while (!list.empty()) {
            const size_t comma = list.find(',');
            const std::string entry(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            std::string name;
            uint32_t offset = 0, size = 0;
            // An entry that does not parse is skipped and the walk goes on; only fn returning
            // false ends it.
            if (ParsePartitionInfo(entry, name, offset, size) && !fn(name, offset, size))
                break;
        }
        return false;  // only the first list line counts
    });
    return seen;
}

// Unlike the partition list, each line with the marker counts, until fn returns false. A line
// looks like "uuid:rootfs=" followed by the GUID, with or without dashes.
void for_each_param_uuid(const char* text,
                         const std::function<bool(const std::string&, const std::string&)>& fn)
{
    for_each_param_line(text, [&](std::string_view line) {
        static constexpr std::string_view kMarker = "uuid:";
        const size_t pos = line.find(kMarker);
        if (pos == std::string_view::npos)
            return true;
        const std::string info(line.substr(pos + kMarker.size()));
        std::string name, guid;
        if (info.empty() || !ParseUuidInfo(info, name, guid))
            return true;
        return fn(name, guid);
    });
}

// Splits "RootFS:Grow" into the name "rootfs" and the grow mark. A name without a colon has no
// marks and keeps its case; with one, the name is put in lower case along with the marks.
STRUCT_NAME_MARKS split_name_marks(std::string_view name)
{
    STRUCT_NAME_MARKS marks{std::string(name)};
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos)
        return marks;
    for (char& c : marks.name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    marks.bootable = marks.name.find("bootable") != std::string::npos;
    marks.grow = marks.name.find("grow") != std::string::npos;
    // Cut only after the marks were looked up, since they stand behind the colon. Changing the
    // case kept the length, so the position still holds.
    marks.name.erase(colon);
    return marks;
}

bool ReadFileToBuffer(const std::string& szFile, std::string& text)
{
    // Only a regular file has a size worth trusting: the end offset of a
    // directory or a device says nothing about what can be read from it.
    if (read_whole_file(szFile, text))
        return true;
    text.clear();
    return false;
}

// True when one line contains both TYPE and GPT, in either order and in any case, so "type: gpt"
// counts. A line is a comment only when # is its very first character. Null text gives false.
bool get_parameter_gptflag(const char* pParam)
{
    bool found = false;
    for_each_param_line(pParam, [&found](std::string_view line) {
        if (line.front() == '#')
            return true;
        std::string upper(line);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        if (upper.find("TYPE") != std::string::npos && upper.find("GPT") != std::string::npos) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

// Parses one entry "size@offset(name)". In "0x2000@0x4000(uboot)" the @ is at 6 and the bracket at
// 13, so the offset is the 6 characters from 7 on. The outputs are written only once all parts
// have parsed, and text after the closing bracket is ignored.
bool ParsePartitionInfo(const std::string& strPartInfo, std::string& strName, uint32_t& uiOffset,
                        uint32_t& uiLen)
{
    if (strPartInfo.empty())
        return false;
    const size_t at = strPartInfo.find('@');
    if (at == std::string::npos)
        return false;

    uint32_t size = 0;
    const std::string sizeText = trim_spaces(std::string_view(strPartInfo).substr(0, at));
    // A dash in place of the size stands for a partition that takes the rest of the space;
    // gpt_extents works out its end.
    if (sizeText.find('-') != std::string::npos)
        size = PARAM_ITEM_SIZE_GROW;
    else if (!parse_hex32(sizeText, size))
        return false;

    const size_t open = strPartInfo.find('(', at + 1);
    if (open == std::string::npos)
        return false;
    uint32_t offset = 0;
    if (!parse_hex32(trim_spaces(std::string_view(strPartInfo).substr(at + 1, open - at - 1)), offset))
        return false;

    const size_t close = strPartInfo.find(')', open + 1);
    if (close == std::string::npos)
        return false;

    // The name keeps its marks, as in "rootfs:grow", for split_name_marks to separate later. An
    // empty name is accepted.
    strName = trim_spaces(std::string_view(strPartInfo).substr(open + 1, close - open - 1));
    uiOffset = offset;
    uiLen = size;
    return true;
}

// True means that a list line was found; vecItem may still be empty. pbNameTooLong, which may be
// null, tells the two reasons for false apart.
bool parse_parameter(const char* pParameter, PARAM_ITEM_VECTOR& vecItem, bool* pbNameTooLong)
{
    vecItem.clear();
    if (pbNameTooLong)
        *pbNameTooLong = false;
    bool tooLong = false;
    const bool seen = for_each_param_partition(
        pParameter, [&](const std::string& name, uint32_t offset, uint32_t size) {
            STRUCT_PARAM_ITEM item{};
            item.uiItemOffset = offset;
            item.uiItemSize = size;
            // The marks count towards the length: "rootfs:grow" needs 12 bytes with its NUL.
            if (!copy_name(item.szItemName, name)) {
                tooLong = true;
                return false;
            }
            vecItem.push_back(item);
            return true;
        });
    // All or nothing: the items gathered before the long name are dropped too, so no caller works
    // with part of a layout.
    if (tooLong) {
        vecItem.clear();
        if (pbNameTooLong)
            *pbNameTooLong = true;
        return false;
    }
    return seen;
}

// Splits "name=guid" at the first equals sign. The dashes are removed before the length is tested,
// so the usual 36 characters with 4 dashes come to 32. The outputs change only on success.
bool ParseUuidInfo(const std::string& strUuidInfo, std::string& strName, std::string& strUUid)
{
    const size_t eq = strUuidInfo.find('=');
    if (eq == std::string::npos)
        return false;
    std::string guid = trim_spaces(std::string_view(strUuidInfo).substr(eq + 1));
    std::erase(guid, '-');
    if (guid.size() != 32)
        return false;
    strName = trim_spaces(std::string_view(strUuidInfo).substr(0, eq));
    strUUid = std::move(guid);
    return true;
}

// Unlike parse_parameter, this returns false also when no entry was found; pbNameTooLong marks the
// other case. Repeated names are all kept, in file order.
bool get_uuid_from_parameter(const char* pParameter, CONFIG_ITEM_VECTOR& vecItem, bool* pbNameTooLong)
{
    vecItem.clear();
    if (pbNameTooLong)
        *pbNameTooLong = false;
    bool tooLong = false;
    for_each_param_uuid(pParameter, [&](const std::string& name, const std::string& guid) {
        STRUCT_CONFIG_ITEM item{};
        if (!copy_name(item.szItemName, name)) {
            tooLong = true;
            return false;
        }
        copy_name(item.szItemValue, guid);  // always 32 characters
        vecItem.push_back(item);
        return true;
    });
    if (tooLong) {
        vecItem.clear();
        if (pbNameTooLong)
            *pbNameTooLong = true;
        return false;
    }
    return !vecItem.empty();
}

// Returns the index of the first item with that name, ignoring case, or -1. Of repeated names the
// earliest in the file therefore wins.
int find_uuid_item(const CONFIG_ITEM_VECTOR& vecItems, const char* pszName)
{
    if (!pszName)
        return -1;
    for (size_t i = 0; i < vecItems.size(); ++i) {
        // The parser always terminates the field; a record filled elsewhere
        // without its NUL is passed over rather than read past its end.
        const STRUCT_CONFIG_ITEM& item = vecItems[i];
        const size_t len = strnlen(item.szItemName, sizeof item.szItemName);
        if (len < sizeof item.szItemName && strcasecmp(item.szItemName, pszName) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Turns offset and size into first and last sector, both included: offset 0x4000 with size 0x2000
// gives 0x4000 to 0x5FFF. Size 0 gives a last sector before the first, 0x3FFF here, which
// check_gpt_extents reports.
std::vector<STRUCT_PARTITION_EXTENT> gpt_extents(const PARAM_ITEM_VECTOR& parts)
{
    std::vector<STRUCT_PARTITION_EXTENT> extents;
    extents.reserve(parts.size());
    for (const STRUCT_PARAM_ITEM& p : parts) {
        const uint64_t first = p.uiItemOffset;
        // first is 64 bits wide, so the sum of two large 32-bit values does not wrap.
        const uint64_t last = p.uiItemSize == PARAM_ITEM_SIZE_GROW ? GPT_LAST_USABLE_SECTOR
                                                                   : first + p.uiItemSize - 1;
        extents.push_back({std::string(p.szItemName, strnlen(p.szItemName, sizeof p.szItemName)),
                           first, last});
    }
    return extents;
}

// Returns an empty string when the layout holds, otherwise a message about the first problem. Each
// range is checked by itself, in file order, before any overlap is looked for, because the overlap
// pass needs ranges whose end is not before their start.
std::string check_gpt_extents(const std::vector<STRUCT_PARTITION_EXTENT>& extents, uint64_t lastUsable)
{
    auto hex = [](uint64_t v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
        return std::string(buf);
    };
    for (const STRUCT_PARTITION_EXTENT& e : extents) {
        const std::string part = "partition " + e.name;
        if (e.first < GPT_FIRST_USABLE_SECTOR)
            return part + " starts at sector " + hex(e.first) + ", inside the partition table (sectors 0x0-" +
                   hex(GPT_FIRST_USABLE_SECTOR - 1) + ")";
        if (e.first > lastUsable)
            return part + " starts at sector " + hex(e.first) + ", beyond the last usable sector " +
                   hex(lastUsable);
        if (e.last < e.first)
            return part + " has size 0: its end lies before its start";
        if (e.last > lastUsable)
            return part + " ends at sector " + hex(e.last) + ", beyond the last usable sector " +
                   hex(lastUsable);
    }
    // Sorted by start, a partition overlaps an earlier one exactly when it
    // starts at or before the furthest end seen so far.
    std::vector<size_t> order(extents.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The indexes are sorted rather than the extents, so the message can still name partitions by
    // their place in the file. Equal starts keep file order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return extents[a].first < extents[b].first; });
    for (size_t k = 1, furthest = order.empty() ? 0 : order[0]; k < order.size(); ++k) {
        const size_t i = order[k];
        // Both ends are included, hence the equal sign: after a partition ending at 0x5FFF, a
        // start at 0x5FFF overlaps and one at 0x6000 does not.
        if (extents[i].first <= extents[furthest].last) {
            // The two are named in file order.
            const size_t a = std::min(furthest, i), b = std::max(furthest, i);
            return "partition " + extents[b].name + " overlaps partition " + extents[a].name;
        }
        if (extents[i].last > extents[furthest].last)
            furthest = i;
    }
    return std::string();
}
