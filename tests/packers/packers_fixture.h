#pragma once
// Helpers for the packer tests: data patterns, running a packer in a
// directory, and small containers made in code.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/crc.h"
#include "packing/pack_common.h"
#include "support/fixtures.h"
#include "support/testutil.h"

namespace pktest {

using Bytes = std::vector<uint8_t>;
using testutil::read_file;
using testutil::read_text;
using testutil::ScopedTempDir;
using testutil::write_file;
namespace fs = testutil::fs;

// The release time every packer test packs with.
inline const std::string kEpoch = "SOURCE_DATE_EPOCH=1700000000";  // 2023-11-14 22:13:20 UTC

using testfix::pattern;

inline Bytes bytes_of(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline testutil::RunResult run_in(const std::string& dir, const std::string& prog,
                                  std::vector<std::string> args,
                                  const std::vector<std::string>& env = {})
{
    args.insert(args.begin(), testutil::bin(prog));
    return testutil::run(args, dir, env);
}

// Rewrites the trailing firmware CRC-32 of a loader container.
inline void refresh_crc(Bytes& c) { testfix::reseal_loader(c); }

// A source of any length that holds given bytes at its start and zeros
// after them, for layouts beyond 4 GiB without the disk space.
class CSparseSource : public packers::CSource {
public:
    CSparseSource(Bytes head, uint64_t size) : m_head(std::move(head)), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t off, void* buf, size_t n) const override
    {
        if (!in_bounds(m_size, off, n))
            return false;
        auto* p = static_cast<uint8_t*>(buf);
        std::memset(p, 0, n);
        if (off < m_head.size()) {
            size_t k = std::min<uint64_t>(n, m_head.size() - off);
            std::memcpy(p, m_head.data() + off, k);
        }
        return true;
    }

private:
    Bytes m_head;
    uint64_t m_size;
};

}  // namespace pktest
