#pragma once
// The readers: one function per format, each filling a Part from a View of
// the file and registering its checks. inspect_file is the entry point.
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "fwinfo/model.h"
#include "fwinfo/scan.h"
#include "fwinfo/source.h"

// How RSA signatures whose form the file does not state are checked.
enum class RsaForm { ANY, PSS, RAW };

struct Options {
    bool verify = false;
    std::string pubkey;        // PEM file; empty: signatures are not checked
    RsaForm rsa = RsaForm::ANY;
};

// What a reader works with: the options, the report's checks and the scan
// that the data checks go through.
class Ctx {
public:
    Ctx(const Options& opt, Report& rep, Scan& scan) : opt(opt), rep(rep), scan(scan) {}

    const Options& opt;
    Report& rep;
    Scan& scan;
    int depth = 0;             // nesting of containers, bounded
    // Containers a file may still have looked into, and parts it may still
    // list: a hostile file (a GPT whose partitions all hold the table again,
    // a package of millions of items) stays quick and small.
    int containers_left = 1024;
    size_t parts_left = 65536;
    // Nested ranges already read, by file offset, length and whether they
    // were covered: another part over the same bytes (package items that all
    // point at one image) gets a copy of the description, and its checks
    // are not made again.
    struct Described {
        PartRef ref;
        size_t fields_from = 0, parts_from = 0;  // where the description begins
        bool done = false;
    };
    std::map<std::tuple<uint64_t, uint64_t, bool>, Described> described;

    // Set while the parts of a container whose own check is vellum's verdict
    // over all of it (an update image) are read: their signatures are not
    // checked again on their own.
    bool covered = false;

    bool verify() const { return opt.verify; }
    bool signatures() const { return opt.verify && !opt.pubkey.empty(); }
    // Whether a part of a signable format gets its signature check: with
    // --pubkey, when it is signed or is the file itself (an unsigned file
    // then fails "not signed"), and not inside a container checked whole.
    bool signature_due(bool is_signed) const { return signatures() && !covered && (is_signed || depth == 1); }
    // The check what over all of v by one of signature.h's verifiers:
    // fails "too large" past kMaxInMemory, and "not signed" when the part
    // carries no signature and the verifier refuses it.
    void signature_check(const std::string& what, const View& v, bool is_signed, const PartRef& part,
                         const std::function<struct SigResult(const std::vector<uint8_t>&)>& verifier);

    // Takes room for one more listed part; false when the file has used up
    // what it may list (the reader then stops listing and says so).
    bool take_part()
    {
        if (parts_left == 0)
            return false;
        --parts_left;
        return true;
    }

    void check(const std::string& what, bool ok, const std::string& detail, const PartRef& part);
    // The file is malformed: always reported (without --verify as an error).
    void problem(const std::string& what, const std::string& detail, const PartRef& part);

    // Data checks over [off, off + len) of the view, run in the single pass:
    // done gets the digest, or complete == false when the file ends first.
    void crc32_fw(const View& v, uint64_t off, uint64_t len,
                  std::function<void(bool complete, uint32_t crc)> done);
    void crc32_std(const View& v, uint64_t off, uint64_t len,
                   std::function<void(bool complete, uint32_t crc)> done);
    void digest(const View& v, uint64_t off, uint64_t len, const char* md_name,
                std::function<void(bool complete, const std::string& raw)> done);
};

PartRef child_ref(const PartRef& parent, size_t index);

// Recognises the format at the start of v; "" when none is known.
// top is true for a whole file (some formats are only looked for there).
std::string detect_format(const View& v, bool top);
// Fills part (offset and size already set) with the format's fields and
// parts. Returns false when the format is not recognised.
bool describe(Ctx& c, const View& v, Part& part, const PartRef& ref, bool top);

// Inspects one file or folder completely (checks included when asked);
// bytes_read, when given, receives how many bytes of the file were read,
// bytes_digested how many bytes the data checks digested (a byte counts once
// per check over it).
void inspect_file(const std::string& path, const Options& opt, Report& rep,
                  uint64_t* bytes_read = nullptr, uint64_t* bytes_digested = nullptr);
// The same over bytes in memory (fuzzing, tests); bytes_read, when given,
// receives how many bytes the readers and the checks took from them.
void inspect_bytes(const uint8_t* data, size_t size, const Options& opt, Report& rep,
                   uint64_t* bytes_read = nullptr, uint64_t* bytes_digested = nullptr);

// One reader per format family.
struct STRUCT_RELEASE_TIME;
// The fields the head of a loader container and of an update image share,
// in this order: header_size, version, merge_version, release_time, chip.
void add_head_fields(Part& part, uint16_t size, uint32_t version, uint32_t merge_version,
                     const STRUCT_RELEASE_TIME& released, uint32_t chip);

bool describe_loader(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_update(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_package(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_parameter(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_idblock(Ctx& c, const View& v, Part& part, const PartRef& ref, bool whole_file);
bool describe_gpt(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_sparse(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_android(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_uboot(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_trust(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_ddr(Ctx& c, const View& v, Part& part, const PartRef& ref);
bool describe_firmware_img(Ctx& c, const View& v, Part& part, const PartRef& ref,
                           const std::string& path);
bool describe_secure_header(Ctx& c, const View& v, Part& part, const PartRef& ref);
void describe_nand_folder(const std::string& dir, const Options& opt, Report& rep);

// True when a part of this size fits a reader that keeps it in memory
// (signature checks of small images).
constexpr uint64_t kMaxInMemory = 64u << 20;
