#pragma once
// A firmware package seen as the folder that parcelkit -unpack makes of it,
// without writing that folder: every recorded path maps to the item's bytes
// in the package (parameter items as their plain text), and "package-file"
// to the list as -unpack leaves it. Files can be replaced in memory, and the
// package that parcelkit -pack would build from the folder is written in one
// stream, taking the unchanged files straight from the package.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "packing/pack_common.h"
#include "packing/parcelkit_core.h"

namespace packers {

// A window of another source.
class CRangeSource : public CSource {
public:
    CRangeSource(const CSource& src, uint64_t off, uint64_t size) : m_src(src), m_ullOff(off), m_ullSize(size) {}
    uint64_t Size() const override { return m_ullSize; }
    bool Read(uint64_t off, void* buf, size_t n) const override
    {
        return in_bounds(m_ullSize, off, n) && m_src.Read(m_ullOff + off, buf, n);
    }

private:
    const CSource& m_src;
    uint64_t m_ullOff, m_ullSize;
};

// Receives the bytes of a package being written, in order. Copy() takes a
// range of the source package; Put() bytes in memory.
class CPackageOut {
public:
    virtual ~CPackageOut() = default;
    virtual bool Put(const uint8_t* data, size_t n, std::string& err) = 0;
    virtual bool Copy(uint64_t off, uint64_t n, std::string& err) = 0;
};

class CPackageTree {
public:
    // One file of the folder: a range of the package or bytes in memory.
    struct STRUCT_FILE {
        bool bInPackage = false;
        uint64_t ullOffset = 0, ullSize = 0;
        std::vector<uint8_t> data;
        uint64_t Size() const { return bInPackage ? ullSize : data.size(); }
    };

    // Reads the package as -unpack does (the same checks and errors).
    // notes receives the lines -unpack prints about items its stored list
    // leaves out.
    bool Load(const CSource& package, std::vector<std::string>& notes, std::string& err);

    const std::vector<STRUCT_PK_ITEM>& Items() const { return m_items; }
    // The list as -unpack leaves it.
    std::string List() const;
    // The partition images (pk_is_partition_image), in name order, as
    // paths relative to the top.
    std::vector<std::string> PartitionImages() const;
    const STRUCT_FILE* Find(const std::string& path) const;
    // Every file of the folder by its path, "package-file" included.
    const std::map<std::string, STRUCT_FILE>& Files() const { return m_files; }
    bool Read(const STRUCT_FILE& f, uint64_t off, void* buf, size_t n) const;
    void Replace(const std::string& path, std::vector<uint8_t> data);

    // What -pack builds from the folder: the items (with the file each one
    // takes its data from), the header and table bytes, and the length.
    struct STRUCT_PLAN {
        std::vector<STRUCT_PK_ITEM> items;
        std::vector<const STRUCT_FILE*> files;
        std::vector<std::vector<uint8_t>> wrapped;  // per item; parameter items only
        std::vector<uint8_t> head;
        uint64_t length = 0;
    };
    bool Plan(STRUCT_PLAN& plan, std::string& err) const;
    // Streams the planned package to out.
    bool Write(const STRUCT_PLAN& plan, CPackageOut& out, std::string& err) const;

private:
    const CSource* m_src = nullptr;
    std::vector<STRUCT_PK_ITEM> m_items;
    std::map<std::string, STRUCT_FILE> m_files;
};

// The folder of an unpacked package that holds its partition images.
inline constexpr char PK_IMAGE_DIR[] = "Image";
// Whether an entry of that folder (its name, one component) is a partition
// image that sf and vf sign and verify: its name ends in ".img", and ".img"
// itself counts. The in-process walk and the walk over an unpacked folder
// both ask this, so both take the same images.
bool pk_is_partition_image(const std::string& name);

// The stored list completed as -unpack completes it: a line is appended for
// every item of the table the list does not name with its path. notes gets
// one message per added line. A list that does not parse is kept as it is.
std::string pk_complete_list(const std::string& text, const std::vector<STRUCT_PK_ITEM>& items,
                             std::vector<std::string>& notes);

}  // namespace packers
