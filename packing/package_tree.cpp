#include "packing/package_tree.h"

#include <algorithm>
#include <set>

namespace packers {

namespace {

const char kPackageFile[] = "package-file";
const char kParameter[] = "parameter";

}  // namespace

bool pk_is_partition_image(const std::string& name)
{
    static const std::string kSuffix = ".img";
    return name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string pk_complete_list(const std::string& text, const std::vector<STRUCT_PK_ITEM>& items,
                             std::vector<std::string>& notes)
{
    std::vector<STRUCT_PK_ITEM> listed;
    std::string parse_err;
    if (!pk_parse_package_file(text, listed, parse_err))
        return text;
    std::multiset<std::pair<std::string, std::string>> named;
    for (const auto& it : listed)
        named.insert({it.sName, it.sPath});
    std::string added;
    for (const auto& it : items) {
        auto found = named.find({it.sName, it.sPath});
        if (found != named.end()) {
            named.erase(found);
            continue;
        }
        notes.push_back(std::string(kPackageFile) + " does not list item " + it.sName + " (" + it.sPath +
                        "); added at its end");
        added += it.sName + "\t" + it.sPath + "\n";
    }
    if (added.empty())
        return text;
    std::string out = text;
    if (!out.empty() && out.back() != '\n')
        out += "\n";
    return out + added;
}

bool CPackageTree::Load(const CSource& package, std::vector<std::string>& notes, std::string& err)
{
    m_src = &package;
    m_files.clear();
    uint64_t length = 0;
    if (!pk_read_table(package, m_items, length, err) || !pk_check_paths(package, m_items, err))
        return false;
    bool have_list = false;
    for (const auto& it : m_items) {
        STRUCT_FILE f;
        if (it.sPath == kPackageFile)
            have_list = true;
        if (it.sName == kParameter) {
            if (it.ullSize > PK_MAX_PARAMETER) {
                err = "parameter item too large";
                return false;
            }
            std::vector<uint8_t> data(static_cast<size_t>(it.ullSize));
            std::string text;
            if (!package.Read(it.ullOffset, data.data(), data.size())) {
                err = "read failed";
                return false;
            }
            if (!pk_unwrap_parameter(data, text, err))
                return false;
            f.data.assign(text.begin(), text.end());
        } else {
            f.bInPackage = true;
            f.ullOffset = it.ullOffset;
            f.ullSize = it.ullSize;
        }
        m_files[it.sPath] = std::move(f);
    }
    std::string list;
    if (have_list) {
        const STRUCT_FILE& f = m_files[kPackageFile];
        if (f.Size() > PK_MAX_LIST) {
            err = std::string(kPackageFile) + ": file too large";
            return false;
        }
        std::vector<uint8_t> raw(static_cast<size_t>(f.Size()));
        if (!Read(f, 0, raw.data(), raw.size())) {
            err = "read failed";
            return false;
        }
        list = pk_complete_list(std::string(raw.begin(), raw.end()), m_items, notes);
    } else {
        for (const auto& it : m_items)
            list += it.sName + "\t" + it.sPath + "\n";
    }
    STRUCT_FILE lf;
    lf.data.assign(list.begin(), list.end());
    m_files[kPackageFile] = std::move(lf);
    return true;
}

std::string CPackageTree::List() const
{
    auto f = m_files.find(kPackageFile);
    return f == m_files.end() ? std::string() : std::string(f->second.data.begin(), f->second.data.end());
}

std::vector<std::string> CPackageTree::PartitionImages() const
{
    std::vector<std::string> out;
    const std::string prefix = std::string(PK_IMAGE_DIR) + "/";
    for (const auto& [path, f] : m_files) {
        if (path.compare(0, prefix.size(), prefix) != 0 || path.find('/', prefix.size()) != std::string::npos)
            continue;
        if (pk_is_partition_image(path.substr(prefix.size())))
            out.push_back(path);
    }
    return out;  // std::map keeps them in name order
}

const CPackageTree::STRUCT_FILE* CPackageTree::Find(const std::string& path) const
{
    auto f = m_files.find(path);
    return f == m_files.end() ? nullptr : &f->second;
}

bool CPackageTree::Read(const STRUCT_FILE& f, uint64_t off, void* buf, size_t n) const
{
    if (!in_bounds(f.Size(), off, n))
        return false;
    if (f.bInPackage)
        return m_src->Read(f.ullOffset + off, buf, n);
    if (n)
        std::copy_n(f.data.data() + off, n, static_cast<uint8_t*>(buf));
    return true;
}

void CPackageTree::Replace(const std::string& path, std::vector<uint8_t> data)
{
    STRUCT_FILE f;
    f.data = std::move(data);
    m_files[path] = std::move(f);
}

bool CPackageTree::Plan(STRUCT_PLAN& plan, std::string& err) const
{
    plan = STRUCT_PLAN{};
    const std::string list = List();
    if (list.size() > PK_MAX_LIST) {
        err = std::string(kPackageFile) + ": file too large";
        return false;
    }
    if (!pk_parse_package_file(list, plan.items, err)) {
        err = std::string(kPackageFile) + ": " + err;
        return false;
    }
    std::string parameter_text, parameter_path;
    bool have_parameter = false;
    plan.wrapped.resize(plan.items.size());
    for (size_t i = 0; i < plan.items.size(); ++i) {
        auto& it = plan.items[i];
        const STRUCT_FILE* f = Find(it.sPath);
        if (!f) {
            // A folder of the tree, or nothing at all.
            const std::string below = it.sPath + "/";
            auto next = m_files.lower_bound(below);
            bool folder = next != m_files.end() && next->first.compare(0, below.size(), below) == 0;
            err = it.sPath + (folder ? ": not a regular file" : ": cannot open: No such file or directory");
            return false;
        }
        plan.files.push_back(f);
        if (it.sName == kParameter) {
            if (f->Size() > PK_MAX_PARAMETER) {
                err = it.sPath + ": file too large";
                return false;
            }
            std::string text(static_cast<size_t>(f->Size()), '\0');
            if (!Read(*f, 0, text.data(), text.size())) {
                err = it.sPath + ": read failed";
                return false;
            }
            if (!have_parameter) {
                parameter_text = text;
                parameter_path = it.sPath;
                have_parameter = true;
            }
            plan.wrapped[i] = pk_wrap_parameter(text);
            it.ullSize = plan.wrapped[i].size();
        } else {
            it.ullSize = f->Size();
        }
    }
    if (!pk_assign_flash(plan.items, parameter_text, err)) {
        err = parameter_path + ": " + err;
        return false;
    }
    return pk_layout(plan.items, plan.head, plan.length, err);
}

bool CPackageTree::Write(const STRUCT_PLAN& plan, CPackageOut& out, std::string& err) const
{
    static const uint8_t zeros[4096] = {};
    uint64_t pos = 0;
    auto pad_to = [&](uint64_t to) {
        while (pos < to) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(to - pos, sizeof zeros));
            if (!out.Put(zeros, n, err))
                return false;
            pos += n;
        }
        return true;
    };
    if (!out.Put(plan.head.data(), plan.head.size(), err))
        return false;
    pos = plan.head.size();
    for (size_t i = 0; i < plan.items.size(); ++i) {
        const auto& it = plan.items[i];
        const STRUCT_FILE& f = *plan.files[i];
        if (!pad_to(it.ullOffset))
            return false;
        bool ok = !plan.wrapped[i].empty() ? out.Put(plan.wrapped[i].data(), plan.wrapped[i].size(), err)
                  : f.bInPackage           ? out.Copy(f.ullOffset, f.ullSize, err)
                                           : out.Put(f.data.data(), f.data.size(), err);
        if (!ok)
            return false;
        pos += it.ullSize;
    }
    return pad_to(plan.length);
}

}  // namespace packers
