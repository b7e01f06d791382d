#include "common/formats/ZTBoot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "common/source_date.h"

namespace {

// Narrows n name units stored as UTF-16LE bytes into dst (n bytes).
void narrow_name(const uint8_t* units, char* dst, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = static_cast<char>(units[2 * i]);
}

}  // namespace

bool parse_chip_tag(const std::string& tag, uint32_t& code)
{
    if (tag == "-ZT32") {
        code = ZT32_DEVICE;
        return true;
    }
    if (tag.size() != 7 || tag.compare(0, 3, "-ZT") != 0)
        return false;
    code = 0;
    for (size_t i = 3; i < 7; ++i)
        code = (code << 8) | static_cast<uint8_t>(tag[i]);
    return true;
}

std::string chip_tag_of(uint32_t code)
{
    if (code == ZT32_DEVICE)
        return "-ZT32";
    std::string tag = "-ZT";
    for (int shift = 24; shift >= 0; shift -= 8)
        tag += static_cast<char>((code >> shift) & 0xFF);
    return tag;
}

STRUCT_RELEASE_TIME release_time_of(const struct tm& t)
{
    STRUCT_RELEASE_TIME r{};
    r.usYear = static_cast<uint16_t>(t.tm_year + 1900);
    r.ucMonth = static_cast<uint8_t>(t.tm_mon + 1);
    r.ucDay = static_cast<uint8_t>(t.tm_mday);
    r.ucHour = static_cast<uint8_t>(t.tm_hour);
    r.ucMinute = static_cast<uint8_t>(t.tm_min);
    r.ucSecond = static_cast<uint8_t>(t.tm_sec);
    return r;
}

bool release_time_from_epoch(const char* text, STRUCT_RELEASE_TIME& out)
{
    struct tm t {};
    if (!source_date_tm(text, t))
        return false;
    out = release_time_of(t);
    return true;
}

STRUCT_RELEASE_TIME release_time_now()
{
    struct tm t {};
    if (!release_tm(std::getenv("SOURCE_DATE_EPOCH"), std::time(nullptr), t))
        return STRUCT_RELEASE_TIME{};
    return release_time_of(t);
}

bool release_time_epoch(const STRUCT_RELEASE_TIME& t, time_t& when)
{
    if (t.usYear < 1970 || t.ucMonth < 1 || t.ucMonth > 12 || t.ucDay < 1 || t.ucDay > 31 || t.ucHour > 23 ||
        t.ucMinute > 59 || t.ucSecond > 59)
        return false;
    struct tm tm {};
    tm.tm_year = t.usYear - 1900;
    tm.tm_mon = t.ucMonth - 1;
    tm.tm_mday = t.ucDay;
    tm.tm_hour = t.ucHour;
    tm.tm_min = t.ucMinute;
    tm.tm_sec = t.ucSecond;
    when = timegm(&tm);
    return when >= 0;
}

std::array<ZTBootTable, 3> ztboot_tables(const STRUCT_ZTBOOT_HEAD& head)
{
    return {{
        {BOOT_ENTRY_471, head.dw471EntryOffset, head.uc471EntrySize, head.uc471EntryCount},
        {BOOT_ENTRY_472, head.dw472EntryOffset, head.uc472EntrySize, head.uc472EntryCount},
        {BOOT_ENTRY_LOADER, head.dwLoaderEntryOffset, head.ucLoaderEntrySize, head.ucLoaderEntryCount},
    }};
}

std::string ztboot_entry_name(const STRUCT_ZTBOOT_ENTRY& entry)
{
    char name[ZTBOOT_NAME_UNITS + 1] = {};
    narrow_name(entry.szName, name, ZTBOOT_NAME_UNITS);
    return std::string(name, strnlen(name, ZTBOOT_NAME_UNITS));
}

bool ztboot_walk_entries(
    const STRUCT_ZTBOOT_HEAD& head, uint64_t body, const std::function<bool(uint64_t, void*, size_t)>& read,
    const std::function<void(const ZTBootTable&, unsigned, const STRUCT_ZTBOOT_ENTRY&)>& entry,
    const std::function<bool(ENUM_ZTBOOT_PROBLEM, const ZTBootTable&, const STRUCT_ZTBOOT_ENTRY*)>& problem)
{
    for (const ZTBootTable& t : ztboot_tables(head)) {
        if (t.ucCount == 0)
            continue;
        if (t.ucRecordSize < sizeof(STRUCT_ZTBOOT_ENTRY) ||
            !in_bounds(body, t.uiOffset, uint64_t(t.ucCount) * t.ucRecordSize)) {
            if (problem(ZTBOOT_TABLE_OUTSIDE, t, nullptr))
                return false;
            continue;
        }
        for (unsigned i = 0; i < t.ucCount; ++i) {
            STRUCT_ZTBOOT_ENTRY rec;
            if (!read(uint64_t(t.uiOffset) + uint64_t(i) * t.ucRecordSize, &rec, sizeof(rec))) {
                if (problem(ZTBOOT_TABLE_OUTSIDE, t, nullptr))
                    return false;
                break;
            }
            if (!in_bounds(body, rec.dwDataOffset, rec.dwDataSize) && problem(ZTBOOT_DATA_OUTSIDE, t, &rec))
                return false;
            if (entry)
                entry(t, i, rec);
        }
    }
    return true;
}

void wchar_To_char(const uint16_t* src, char* dst, int32_t count)
{
    if (count <= 0)
        return;
    std::memset(dst, 0, static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        dst[i] = static_cast<char>(src[i] & 0xFF);
}

CZTBoot::CZTBoot(uint8_t* lpData, uint32_t uiLength)
    : m_lpData(lpData), m_uiLength(lpData ? uiLength : 0)
{
    BindProperties();
}

CZTBoot::CZTBoot(std::unique_ptr<uint8_t[]> data, uint32_t uiLength)
    : m_lpData(std::move(data)), m_uiLength(m_lpData ? uiLength : 0)
{
    BindProperties();
}

void CZTBoot::BindProperties()
{
    BootRc4Off.setContainer(this);
    BootRc4Off.getter(&CZTBoot::GetBootRc4Off);
    Rc4DisableFlag.setContainer(this);
    Rc4DisableFlag.getter(&CZTBoot::GetRc4DisableFlag);
    SignFlag.setContainer(this);
    SignFlag.getter(&CZTBoot::GetSignFlag);
    Version.setContainer(this);
    Version.getter(&CZTBoot::GetVersion);
    MergeVersion.setContainer(this);
    MergeVersion.getter(&CZTBoot::GetMergeVersion);
    ReleaseTime.setContainer(this);
    ReleaseTime.getter(&CZTBoot::GetReleaseTime);
    SupportDevice.setContainer(this);
    SupportDevice.getter(&CZTBoot::GetSupportDevice);
    Entry471Count.setContainer(this);
    Entry471Count.getter(&CZTBoot::GetEntry471Count);
    Entry472Count.setContainer(this);
    Entry472Count.getter(&CZTBoot::GetEntry472Count);
    EntryLoaderCount.setContainer(this);
    EntryLoaderCount.getter(&CZTBoot::GetEntryLoaderCount);
}

bool CZTBoot::CrcCheck() const
{
    return m_lpData && crc32_trailer_ok(m_lpData.get(), m_uiLength);
}

bool CZTBoot::EntryDataInBounds(const STRUCT_ZTBOOT_ENTRY& entry) const
{
    return in_bounds(m_uiLength - 4, entry.dwDataOffset, entry.dwDataSize);
}

int CZTBoot::ObjectInit()
{
    m_table471 = m_table472 = m_tableLoader = Table{};

    if (!m_lpData)
        return ZTBOOT_ERR_NO_BUFFER;
    if (m_uiLength < 4)
        return ZTBOOT_ERR_BOUNDS;
    if (!CrcCheck())
        return ZTBOOT_ERR_CRC;

    // Everything below is read from the bytes before the checksum only.
    const uint32_t body = m_uiLength - 4;
    STRUCT_ZTBOOT_HEAD head;
    if (!read_record(m_lpData.get(), body, 0, &head))
        return ZTBOOT_ERR_BOUNDS;

    if (head.uiTag == ZTBOOT_TAG_LDR) {
        if (head.dwMergeVersion > ZTBOOT_MAX_LDR_MERGE_VERSION)
            return ZTBOOT_ERR_MERGE_VERSION;
    } else if (head.uiTag != ZTBOOT_TAG_BOOT) {
        return ZTBOOT_ERR_TAG;
    }

    // The first problem of the tables ends the reading.
    const uint8_t* data = m_lpData.get();
    if (!ztboot_walk_entries(
            head, body,
            [data, body](uint64_t off, void* buf, size_t n) {
                if (!in_bounds(body, off, n))
                    return false;
                std::memcpy(buf, data + off, n);
                return true;
            },
            nullptr, [](ENUM_ZTBOOT_PROBLEM, const Table&, const STRUCT_ZTBOOT_ENTRY*) { return true; }))
        return ZTBOOT_ERR_BOUNDS;
    const std::array<Table, 3> tables = ztboot_tables(head);

    m_bBootRc4Off = head.ucBootRc4Off != 0;
    m_bRc4DisableFlag = head.ucRc4Flag != 0;
    m_bSignFlag = head.ucSignFlag == ZTBOOT_SIGN_FLAG;
    m_uiVersion = head.dwVersion;
    m_uiMergeVersion = head.dwMergeVersion;
    m_stReleaseTime = head.stReleaseTime;
    m_emSupportDevice = static_cast<ENUM_ZTDEVICE_TYPE>(head.emSupportChip);
    m_table471 = tables[0];
    m_table472 = tables[1];
    m_tableLoader = tables[2];
    m_usHeaderSize = head.usSize;
    m_uiCrc = get_le32(m_lpData.get() + body);
    return ZTBOOT_OK;
}

const CZTBoot::Table* CZTBoot::SelectTable(ENUM_ZTBOOTENTRY kind) const
{
    switch (kind) {
    case BOOT_ENTRY_471:
        return &m_table471;
    case BOOT_ENTRY_472:
        return &m_table472;
    case BOOT_ENTRY_LOADER:
        return &m_tableLoader;
    }
    return nullptr;
}

bool CZTBoot::ReadEntry(ENUM_ZTBOOTENTRY kind, uint8_t index, STRUCT_ZTBOOT_ENTRY& entry) const
{
    const Table* t = SelectTable(kind);
    if (!t || index >= t->ucCount || !m_lpData || m_uiLength < 4)
        return false;
    const size_t off = t->uiOffset + size_t(index) * t->ucRecordSize;
    return read_record(m_lpData.get(), m_uiLength - 4, off, &entry);
}

bool CZTBoot::GetEntryProperty(ENUM_ZTBOOTENTRY kind, uint8_t index, uint32_t& size,
                               uint32_t& offset, uint32_t& delay, char* name) const
{
    STRUCT_ZTBOOT_ENTRY entry;
    if (!ReadEntry(kind, index, entry))
        return false;
    size = entry.dwDataSize;
    offset = entry.dwDataOffset;
    delay = entry.dwDataDelay;
    if (name) {
        narrow_name(entry.szName, name, ZTBOOT_NAME_UNITS);
        name[ZTBOOT_NAME_UNITS - 1] = '\0';
    }
    return true;
}

bool CZTBoot::GetEntryData(ENUM_ZTBOOTENTRY kind, uint8_t index, uint8_t* dst) const
{
    STRUCT_ZTBOOT_ENTRY entry;
    if (!ReadEntry(kind, index, entry) || !EntryDataInBounds(entry) || (!dst && entry.dwDataSize))
        return false;
    if (entry.dwDataSize)
        std::memcpy(dst, m_lpData.get() + entry.dwDataOffset, entry.dwDataSize);
    return true;
}

int32_t CZTBoot::GetIndexByName(ENUM_ZTBOOTENTRY kind, const char* name) const
{
    const Table* t = SelectTable(kind);
    if (!t || !name)
        return -1;
    for (unsigned i = 0; i < t->ucCount; ++i) {
        STRUCT_ZTBOOT_ENTRY entry;
        if (!ReadEntry(kind, static_cast<uint8_t>(i), entry))
            return -1;
        char narrowed[ZTBOOT_NAME_UNITS + 1] = {};
        narrow_name(entry.szName, narrowed, ZTBOOT_NAME_UNITS);
        if (std::strcmp(narrowed, name) == 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CZTBoot::SaveEntryFile(ENUM_ZTBOOTENTRY kind, uint8_t index, const char* path) const
{
    STRUCT_ZTBOOT_ENTRY entry;
    if (!path || !ReadEntry(kind, index, entry) || !EntryDataInBounds(entry))
        return false;
    FilePtr file(std::fopen(path, "wb"));
    if (!file)
        return false;
    if (entry.dwDataSize &&
        std::fwrite(m_lpData.get() + entry.dwDataOffset, 1, entry.dwDataSize, file.get()) != entry.dwDataSize)
        return false;
    return std::fclose(file.release()) == 0;
}
