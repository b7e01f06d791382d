// fwinfo --diff's matcher and comparison over any two inputs: the input is
// split in two at the place its first two bytes name, both halves are read
// as fwinfo reads a file, matched part by part, compared side by side and
// printed in the three forms. Two hostile inputs must give a result or a
// refusal, never a crash, a hang or a huge allocation; a file against
// itself is always equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fwinfo/diff.h"
#include "fwinfo/inspect.h"
#include "fwinfo/source.h"

namespace {

bool diff_of(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, DiffResult& d, Report& ra, Report& rb)
{
    Options opt;
    ra.path = "old";
    rb.path = "new";
    inspect_bytes(a, na, opt, ra);
    inspect_bytes(b, nb, opt, rb);
    if (ra.root.format != rb.root.format)
        return false;
    Source sa, sb;
    sa.assign(a, na);
    sb.assign(b, nb);
    match_reports(ra, rb, d);
    std::string err;
    return compare_contents(sa, sb, d, err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t cut = 2 + (size_t(data[0]) | size_t(data[1]) << 8);
    if (cut > size)
        cut = size;
    const uint8_t *a = data + 2, *b = data + cut;
    size_t na = cut - 2, nb = size - cut;
    {
        DiffResult d;
        Report ra, rb;
        if (diff_of(a, na, b, nb, d, ra, rb)) {
            volatile size_t n = diff_text(d, ra, rb, false).size() + diff_json(d, ra, rb, false).size() +
                                diff_svg(d, ra, rb).size();
            (void)n;
        }
    }
    DiffResult d;
    Report ra, rb;
    if (diff_of(a, na, a, na, d, ra, rb) && !d.equal())
        std::abort();
    return 0;
}
