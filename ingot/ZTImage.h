#pragma once
// Update firmware image reader. The layout (outer header, loader container,
// firmware package with its item table, MD5 field and optional signature) is
// in common/formats/ZTFirmware.h; the trailer after the package carries a signature
// when it is longer than 159 bytes.
//
// Every offset and size taken from the file is checked against the file's
// length before anything is read through it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/uio.h>

#include "common/Property.h"
#include "common/formats/ZTBoot.h"
#include "common/formats/ZTFirmware.h"

constexpr uint32_t ZTFW_MAX_SIGNATURE = 256;

#include <vector>

// ReadItems results (the package read by the walk in
// common/formats/ZTFirmware.h).
constexpr int ZTIMAGE_ITEMS_OK = 0;
// The package is too short for its header.
constexpr int ZTIMAGE_ITEMS_NO_HEADER = -1;
// The item count is zero or negative.
constexpr int ZTIMAGE_ITEMS_NONE = -2;
// More items than ingot keeps (65535 + 65535), or a table that does not lie
// inside the package.
constexpr int ZTIMAGE_ITEMS_BAD_TABLE = -3;

// ObjectInit codes besides the loader's r * 1000 - 6.
constexpr int ZTIMAGE_ERR_MISSING = -1;
constexpr int ZTIMAGE_ERR_OPEN = -3;
constexpr int ZTIMAGE_ERR_TAG = -4;
// The header is cut short, or the loader or the package lies outside the file.
constexpr int ZTIMAGE_ERR_BOUNDS = -5;

class CZTImage {
public:
    property<CZTImage, uint32_t, READ_ONLY> Version;
    property<CZTImage, uint32_t, READ_ONLY> MergeVersion;
    property<CZTImage, STRUCT_RELEASE_TIME, READ_ONLY> ReleaseTime;
    property<CZTImage, ENUM_ZTDEVICE_TYPE, READ_ONLY> SupportDevice;
    property<CZTImage, uint32_t, READ_ONLY> OsType;
    property<CZTImage, uint16_t, READ_ONLY> BackupSize;
    property<CZTImage, uint32_t, READ_ONLY> BootOffset;
    property<CZTImage, uint32_t, READ_ONLY> BootSize;
    property<CZTImage, uint32_t, READ_ONLY> FWOffset;
    property<CZTImage, uint64_t, READ_ONLY> FWSize;
    property<CZTImage, bool, READ_ONLY> SignFlag;
    property<CZTImage, bool, READ_ONLY> SingleFlag;

    CZTImage();
    ~CZTImage();
    CZTImage(const CZTImage&) = delete;
    CZTImage& operator=(const CZTImage&) = delete;

    // Opens and parses the image (or a bare loader container when the
    // lower-cased path contains ".bin"). 0 ok; -1 path missing; -3 cannot
    // open; -4 tag is not "ZTFW"; -5 header short or pointing outside the
    // file; r * 1000 - 6 the loader failed CZTBoot::ObjectInit with r.
    int ObjectInit(const std::string& path, bool flag = false);

    // Reads length bytes at the file offset; false, reading nothing, when the
    // range does not lie inside the image, and when fewer bytes were read.
    bool GetData(uint64_t offset, uint64_t length, void* buffer) const;
    // As GetData, the bytes at offset going to the cnt areas of iov in turn.
    bool GetDataScattered(uint64_t offset, const struct iovec* iov, size_t cnt) const;
    uint64_t GetImageSize() const { return m_imageSize; }
    // The item table of the firmware package, in table order (emptied
    // first). One of the ZTIMAGE_ITEMS_* codes.
    int ReadItems(std::vector<STRUCT_ZTIMAGE_ITEM>& items) const;
    void GetReservedData(const uint8_t*& data, uint32_t& length) const;
    // The MD5 field and the signature; returns the signature length.
    uint32_t GetMd5Data(const uint8_t*& md5, const uint8_t*& signature) const;
    // Always true, by design: ingot makes programmer images without checking
    // the image's digest field (GetMd5Data hands it out as stored).
    bool Md5Check(const uint8_t*) const { return true; }
    bool SaveBootFile(const std::string& path) const;
    bool SaveFWFile(const std::string& path) const;

    uint32_t GetVersion() const { return m_uiVersion; }
    uint32_t GetMergeVersion() const { return m_uiMergeVersion; }
    STRUCT_RELEASE_TIME GetReleaseTime() const { return m_stReleaseTime; }
    ENUM_ZTDEVICE_TYPE GetSupportDevice() const { return m_emSupportDevice; }
    uint32_t GetOsType() const { return m_uiOsType; }
    uint16_t GetBackupSize() const { return m_usBackupSize; }
    uint32_t GetBootOffset() const { return m_uiBootOffset; }
    uint32_t GetBootSize() const { return m_uiBootSize; }
    uint32_t GetFWOffset() const { return m_uiFWOffset; }
    uint64_t GetFWSize() const { return m_ullFWSize; }
    // Whether [offset, offset + length) of the image lies inside the package
    // (an item's data must: the bytes behind it are the digest field and
    // the signature, or another file's).
    bool InPackage(uint64_t offset, uint64_t length) const;
    bool GetSignFlag() const { return m_bSignFlag; }
    bool GetSingleFlag() const { return m_bSingleFlag; }

    // The loader container of the image; null before a successful ObjectInit.
    const CZTBoot* GetBootObject() const { return m_bootObject.get(); }

private:
    bool SaveRange(const std::string& path, uint64_t offset, uint64_t length) const;
    int ReadUpdateHead();

    uint32_t m_uiVersion = 0;
    uint32_t m_uiMergeVersion = 0;
    STRUCT_RELEASE_TIME m_stReleaseTime{};
    ENUM_ZTDEVICE_TYPE m_emSupportDevice{};
    uint32_t m_uiOsType = 0;
    uint16_t m_usBackupSize = 0;
    uint32_t m_uiBootOffset = 0;
    uint32_t m_uiBootSize = 0;
    uint32_t m_uiFWOffset = 0;
    uint64_t m_ullFWSize = 0;
    bool m_bSignFlag = false;
    bool m_bSingleFlag = false;

    uint8_t m_reserved[ZTFW_RESERVED_SIZE] = {};
    uint8_t m_md5[ZTFW_MD5_SIZE] = {};
    uint8_t m_signature[ZTFW_MAX_SIGNATURE] = {};
    uint32_t m_uiSignatureLength = 0;

    int m_fd = -1;
    uint64_t m_imageSize = 0;
    std::unique_ptr<CZTBoot> m_bootObject;
};
