// Feeds arbitrary firmware packages to parcelkit's unpack checks: header,
// item table, recorded paths, repeated paths and the parameter wrapper; then
// to the package view that -unpack writes and sf and vf read (CPackageTree),
// whose repacked package must read back with the table it was planned with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packing/pack_common.h"
#include "packing/package_tree.h"
#include "packing/parcelkit_core.h"

namespace {

// Collects a repacked package in memory (small inputs only).
class CMemOut : public packers::CPackageOut {
public:
    CMemOut(const uint8_t* src, size_t size) : m_src(src), m_size(size) {}
    bool Put(const uint8_t* data, size_t n, std::string&) override
    {
        if (m_out.size() + n > (64u << 20))
            return false;
        m_out.insert(m_out.end(), data, data + n);
        return true;
    }
    bool Copy(uint64_t off, uint64_t n, std::string& err) override
    {
        if (off > m_size || n > m_size - off)
            __builtin_trap();
        return Put(m_src + off, static_cast<size_t>(n), err);
    }
    std::vector<uint8_t> m_out;

private:
    const uint8_t* m_src;
    size_t m_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    packers::CMemSource src(data, size);
    std::vector<packers::STRUCT_PK_ITEM> items;
    uint64_t length = 0;
    std::string err;
    if (!packers::pk_read_table(src, items, length, err) || !packers::pk_check_paths(src, items, err))
        return 0;
    for (const auto& it : items) {
        if (!packers::is_safe_relative_path(it.sPath) || it.ullOffset + it.ullSize > size)
            __builtin_trap();
        if (it.sName != "parameter")
            continue;
        std::vector<uint8_t> buf(static_cast<size_t>(it.ullSize));
        if (!src.Read(it.ullOffset, buf.data(), buf.size()))
            __builtin_trap();
        std::string text;
        packers::pk_unwrap_parameter(buf, text, err);
    }

    packers::CPackageTree tree;
    std::vector<std::string> notes;
    if (!tree.Load(src, notes, err))
        return 0;
    for (const auto& [path, f] : tree.Files())
        if (!packers::is_safe_relative_path(path))
            __builtin_trap();
    packers::CPackageTree::STRUCT_PLAN plan;
    if (!tree.Plan(plan, err) || plan.length > (64u << 20))
        return 0;
    CMemOut out(data, size);
    if (!tree.Write(plan, out, err))
        return 0;
    packers::CMemSource again(out.m_out.data(), out.m_out.size());
    std::vector<packers::STRUCT_PK_ITEM> back;
    if (out.m_out.size() != plan.length || !packers::pk_read_table(again, back, length, err) ||
        back.size() != plan.items.size())
        __builtin_trap();
    for (size_t i = 0; i < back.size(); ++i)
        if (back[i].sName != plan.items[i].sName || back[i].sPath != plan.items[i].sPath ||
            back[i].ullOffset != plan.items[i].ullOffset || back[i].ullSize != plan.items[i].ullSize)
            __builtin_trap();
    return 0;
}
