#include "ingot/ZTImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/os/linux/platform.h"

// Ties each read-only property to this object and to the getter that answers for it; a new
// property needs both calls here.
CZTImage::CZTImage()
{
    Version.setContainer(this);
    Version.getter(&CZTImage::GetVersion);
    MergeVersion.setContainer(this);
    MergeVersion.getter(&CZTImage::GetMergeVersion);
    ReleaseTime.setContainer(this);
    ReleaseTime.getter(&CZTImage::GetReleaseTime);
    SupportDevice.setContainer(this);
    SupportDevice.getter(&CZTImage::GetSupportDevice);
    OsType.setContainer(this);
    OsType.getter(&CZTImage::GetOsType);
    BackupSize.setContainer(this);
    BackupSize.getter(&CZTImage::GetBackupSize);
    BootOffset.setContainer(this);
    BootOffset.getter(&CZTImage::GetBootOffset);
    BootSize.setContainer(this);
    BootSize.getter(&CZTImage::GetBootSize);
    FWOffset.setContainer(this);
    FWOffset.getter(&CZTImage::GetFWOffset);
    FWSize.setContainer(this);
    FWSize.getter(&CZTImage::GetFWSize);
    SignFlag.setContainer(this);
    SignFlag.getter(&CZTImage::GetSignFlag);
    SingleFlag.setContainer(this);
    SingleFlag.getter(&CZTImage::GetSingleFlag);
}

// Also covers the ObjectInit failures that return with the descriptor still open; -1 means there
// is nothing to close.
CZTImage::~CZTImage()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Takes the header fields, the MD5 and any signature of an update image;
// 0, or the ObjectInit code of a header that does not read.
int CZTImage::ReadUpdateHead()
{
    // A missing digest field is no failure here: the trailer is read
    // as far as it goes.
    STRUCT_ZTFW_HEAD head{};
    int failure = 0;
    const bool read = ztfw_read_head(
        m_imageSize, [&](uint64_t off, void* buf, size_t n) { return GetData(off, n, buf); }, head,
        [&](ENUM_ZTFW_PROBLEM what) {
            if (what == ZTFW_NO_DIGEST)
                return false;
            failure = what == ZTFW_SHORT || what == ZTFW_WRONG_TAG ? ZTIMAGE_ERR_TAG : ZTIMAGE_ERR_BOUNDS;
            return true;
        });
    if (!read)
        return failure;
    uint64_t endOfPackage = head.dwFWOffset + ztfw_firmware_size(head);

    // The trailer: 32 bytes of MD5, then the signature of a signed image.
    int32_t trailer = static_cast<int32_t>(static_cast<uint32_t>(m_imageSize) -
                                           static_cast<uint32_t>(endOfPackage));
    uint64_t realTrailer = m_imageSize - endOfPackage;
    if (trailer > 159 && realTrailer >= ZTFW_MD5_SIZE) {
        m_bSignFlag = true;
        uint64_t sigLength = realTrailer - ZTFW_MD5_SIZE;
        m_uiSignatureLength = static_cast<uint32_t>(std::min<uint64_t>(sigLength, ZTFW_MAX_SIGNATURE));
        GetData(endOfPackage, ZTFW_MD5_SIZE, m_md5);
        GetData(endOfPackage + ZTFW_MD5_SIZE, m_uiSignatureLength, m_signature);
    } else if (m_imageSize >= ZTFW_MD5_SIZE) {
        GetData(m_imageSize - ZTFW_MD5_SIZE, ZTFW_MD5_SIZE, m_md5);
    }

    m_uiVersion = head.dwVersion;
    m_uiMergeVersion = head.dwMergeVersion;
    m_stReleaseTime = head.stReleaseTime;
    m_emSupportDevice = static_cast<ENUM_ZTDEVICE_TYPE>(head.emSupportChip);
    m_uiBootOffset = head.dwBootOffset;
    m_uiBootSize = head.dwBootSize;
    m_uiFWOffset = head.dwFWOffset;
    m_ullFWSize = endOfPackage - head.dwFWOffset;
    std::memcpy(m_reserved, head.reserved, sizeof(m_reserved));
    m_uiOsType = get_le32(head.reserved + ZTFW_OS_TYPE);
    m_usBackupSize = get_le16(head.reserved + ZTFW_BACKUP_SIZE);
    return 0;
}

int CZTImage::ObjectInit(const std::string& path, bool /*flag*/)
{
    if (!exist_file(path))
        return ZTIMAGE_ERR_MISSING;

    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m_bSingleFlag = lower.find(".bin") != std::string::npos;

    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return ZTIMAGE_ERR_OPEN;
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        return ZTIMAGE_ERR_OPEN;
    }
    m_imageSize = static_cast<uint64_t>(st.st_size);

    if (m_bSingleFlag) {
        // A loader container must fit the container's 32-bit length.
        if (m_imageSize > UINT32_MAX)
            return ZTIMAGE_ERR_BOUNDS;
        m_uiBootOffset = 0;
        m_uiBootSize = static_cast<uint32_t>(m_imageSize);
    } else if (int failure = ReadUpdateHead(); failure != 0) {
        return failure;
    }

    std::unique_ptr<uint8_t[]> boot(new uint8_t[m_uiBootSize ? m_uiBootSize : 1]);
    if (m_uiBootSize && !GetData(m_uiBootOffset, m_uiBootSize, boot.get()))
        return ZTIMAGE_ERR_BOUNDS;
    m_bootObject = std::make_unique<CZTBoot>(std::move(boot), m_uiBootSize);
    int r = m_bootObject->ObjectInit();
    if (r != 0)
        return r * 1000 - 6;

    if (m_bSingleFlag) {
        m_uiOsType = 0;
        m_emSupportDevice = m_bootObject->GetSupportDevice();
        ::close(m_fd);
        m_fd = -1;
    }
    return 0;
}

namespace {
// The item records ingot keeps in memory: the two count fields at their
// widest; a longer table is refused.
constexpr uint64_t kMaxItems = 65535 + 65535;
}  // namespace

bool CZTImage::InPackage(uint64_t offset, uint64_t length) const
{
    return offset >= m_uiFWOffset && in_bounds(m_ullFWSize, offset - m_uiFWOffset, length);
}

int CZTImage::ReadItems(std::vector<STRUCT_ZTIMAGE_ITEM>& items) const
{
    items.clear();
    // The package's tag and length are no concern of ingot's; an item's data
    // outside the package are refused before anything is written
    // (CStorage::check_update_items), as its writer would refuse them.
    int failure = ZTIMAGE_ITEMS_OK;
    auto problem = [&failure](ENUM_PACKAGE_PROBLEM what, uint64_t) {
        switch (what) {
        case PACKAGE_WRONG_TAG:
        case PACKAGE_LENGTH_PAST_END:
        case PACKAGE_ITEM_OUTSIDE: return false;
        case PACKAGE_SHORT:
        case PACKAGE_HEADER_CUT: failure = ZTIMAGE_ITEMS_NO_HEADER; break;
        case PACKAGE_NEGATIVE_COUNT: failure = ZTIMAGE_ITEMS_NONE; break;
        case PACKAGE_TABLE_OUTSIDE:
        case PACKAGE_ITEM_CUT: failure = ZTIMAGE_ITEMS_BAD_TABLE; break;
        }
        return true;
    };
    const uint64_t fwOffset = m_uiFWOffset;
    auto read = [this, fwOffset](uint64_t off, void* buf, size_t n) { return GetData(fwOffset + off, n, buf); };
    STRUCT_PACKAGE_TABLE table;
    if (!package_read_table(m_ullFWSize, read, table, problem))
        return failure;
    if (table.count == 0)
        return ZTIMAGE_ITEMS_NONE;
    if (table.count > kMaxItems)
        return ZTIMAGE_ITEMS_BAD_TABLE;
    items.reserve(static_cast<size_t>(table.count));
    auto keep = [&items](const STRUCT_PACKAGE_STEP& s) {
        items.push_back(s.item);
        return true;
    };
    if (!package_walk_items(table, read, keep, problem)) {
        items.clear();
        return failure;
    }
    return ZTIMAGE_ITEMS_OK;
}

// Each read names its own offset, so callers may read ranges in whatever order they like.
bool CZTImage::GetData(uint64_t offset, uint64_t length, void* buffer) const
{
    if (m_fd < 0 || !in_bounds(m_imageSize, offset, length))
        return false;
    return pread_full(m_fd, buffer, static_cast<size_t>(length), offset);
}

bool CZTImage::GetDataScattered(uint64_t offset, const struct iovec* iov, size_t cnt) const
{
    uint64_t length = 0;
    for (size_t i = 0; i < cnt; ++i)
        length += iov[i].iov_len;
    if (m_fd < 0 || !in_bounds(m_imageSize, offset, length))
        return false;
    return preadv_full(m_fd, iov, cnt, offset);
}

// The pointer leads into this object and must not outlive it.
void CZTImage::GetReservedData(const uint8_t*& data, uint32_t& length) const
{
    data = m_reserved;
    length = ZTFW_RESERVED_SIZE;
}

// Both pointers lead into this object. For an unsigned image the returned length is 0 and the
// signature buffer holds nothing to use.
uint32_t CZTImage::GetMd5Data(const uint8_t*& md5, const uint8_t*& signature) const
{
    md5 = m_md5;
    signature = m_signature;
    return m_uiSignatureLength;
}

// Copies in pieces of at most 1024 bytes, so 2500 bytes go as 1024, 1024 and 452. An existing file
// is truncated at once, and a failure midway leaves the partial file behind; a length of 0 makes
// an empty file.
bool CZTImage::SaveRange(const std::string& path, uint64_t offset, uint64_t length) const
{
    FILE* f = std::fopen(path.c_str(), "wb+");
    if (!f)
        return false;
    uint8_t buf[1024];
    bool ok = true;
    while (length > 0 && ok) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length, sizeof(buf)));
        ok = GetData(offset, piece, buf) && std::fwrite(buf, 1, piece, f) == piece;
        offset += piece;
        length -= piece;
    }
    // fclose stands first so that the file is closed even after a failed copy; its result counts
    // because buffered data may only reach the disk here.
    return std::fclose(f) == 0 && ok;
}

bool CZTImage::SaveBootFile(const std::string& path) const
{
    return SaveRange(path, m_uiBootOffset, m_uiBootSize);
}

bool CZTImage::SaveFWFile(const std::string& path) const
{
    return SaveRange(path, m_uiFWOffset, m_ullFWSize);
}
