// fwinfo's reader of SPI NAND / SLC NAND programmer folders: the input is
// split into idblock.img, gpt.img and one partition file in a folder of the
// target's own, then read (with the page checks) as fwinfo reads a folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fwinfo/inspect.h"
#include "fwinfo/output.h"

namespace {

void write_part(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size))
        std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/fwinfo_nand_fuzz.XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        static std::string made = tmpl;
        std::atexit([] {
            for (const char* f : {"/idblock.img", "/gpt.img", "/boot.img"})
                unlink((made + f).c_str());
            rmdir(made.c_str());
        });
        return std::string(tmpl);
    }();
    // First two bytes: where the input is cut into the three files (in
    // 1/256ths of the rest).
    if (size < 2)
        return 0;
    size_t rest = size - 2;
    size_t a = rest * data[0] / 256, b = a + (rest - a) * data[1] / 256;
    const uint8_t* p = data + 2;
    write_part(dir + "/idblock.img", p, a);
    write_part(dir + "/gpt.img", p + a, b - a);
    write_part(dir + "/boot.img", p + b, rest - b);
    Options opt;
    opt.verify = true;
    Report rep;
    inspect_file(dir, opt, rep);
    std::vector<Report> reps{rep};
    volatile size_t n = text_report(rep, true).size() + json_document(reps, true).size() + svg_document(reps).size();
    (void)n;
    return 0;
}
