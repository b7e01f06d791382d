// fwinfo --pubkey and vellum's verify commands on the same files: every
// signed kind (old and new loaders, IDBlocks, DDR configs, U-Boot, TOC and
// trust images, Android boot images of header versions 0-2 and the 0x100
// form, update images), signed by vellum with raw RSA, RSA-PSS, EC and SM2
// where the format has them, and a few hundred changed copies of each: bytes
// flipped in every part, cuts, bytes appended, version, length and flag
// words set. Both must reach the same verdict on every copy, and neither may
// accept a copy whose signed or digested bytes changed. Update images are
// tried twice: as changed, and with their digest field and trailer made
// anew after the change, so that only the checks of their parts can refuse
// them. Most copies are checked in this process; a sample goes through the
// two programs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "common/formats/ZTFirmware.h"
#include "common/formats/boot_images.h"
#include "common/md5.h"
#include "fwinfo/inspect.h"
#include "fwinfo/signature.h"
#include "fwinfo_env.h"
#include "vellum/android_image.h"
#include "signing/operations.h"
#include "signing/settings.h"
#include "signing/sign_crypto.h"
#include "signing/sign_ddr.h"
#include "signing/sign_firmware.h"
#include "signing/sign_idb.h"
#include "signing/sign_image.h"
#include "signing/sign_loader.h"
#include "vellum/update_env.h"

namespace {

using signtest::Bytes;
using signtest::pattern;
using testutil::RunResult;
using signtest::VellumEnv;

enum ENUM_KIND { LOADER, IDB, DDR, IMAGE, UPDATE };

struct Range {
    size_t off, len;
};

// A signed file and what its signature covers.
struct Fixture {
    std::string name;
    ENUM_KIND kind;
    const char* chip;
    const char* key;   // key pair of signtest::key_files
    const char* algo;  // sign_algo
    Bytes bytes;
    bool whole = false;          // every byte is bound (a CRC or digest over the file)
    std::vector<Range> protect{};  // otherwise: bytes that are signed or digested
    size_t min_len = 0;          // a cut below this length loses bound bytes
    bool append_bound = false;   // bytes appended must be refused (a size is bound)
    std::vector<std::pair<size_t, uint32_t>> words{};  // 32-bit words to set (always bound)
    std::vector<std::pair<std::string, Bytes>> crafted{};  // hand-made copies, all bound
};

struct Mutant {
    std::string what;
    Bytes bytes;
    bool bound;  // bytes that the signature covers changed
};

// ---- fixtures, signed by the vellum program --------------------------------

const char* verify_word(ENUM_KIND k)
{
    switch (k) {
    case LOADER: return "vl";
    case IDB: return "vb";
    case DDR: return "vd";
    case IMAGE: return "vi";
    case UPDATE: return "vf";
    }
    return "";
}

std::string option_of(ENUM_KIND k)
{
    switch (k) {
    case LOADER: return "--loader=";
    case IDB: return "--idb=";
    case DDR: return "--cfg=";
    case IMAGE: return "--img=";
    case UPDATE: return "--firmware=";
    }
    return "";
}

void configure(VellumEnv& env, const Fixture& f)
{
    env.use_key(f.key);
    env.set("select_chip", f.chip);
    env.set("sign_algo", f.algo);
    reload_settings();
    select_public_key(env.key().pub);
}

// Signs f.bytes with the sign command of its kind.
void sign(VellumEnv& env, Fixture& f)
{
    configure(env, f);
    std::string path = env.path("fixture.bin");
    testutil::write_file(path, f.bytes);
    std::string word = verify_word(f.kind);
    word[0] = 's';
    RunResult r = env.vellum({word, option_of(f.kind) + path});
    ASSERT_EQ(r.status, 0) << f.name << "\n" << r.out;
    f.bytes = testutil::read_file(path);
}

Bytes old_idb(bool scrambled)
{
    Bytes sec0(512, 0);
    put_le32(sec0.data(), 0x0FF0AA55);
    put_le32(sec0.data() + 8, scrambled ? 0 : 1);
    put_le16(sec0.data() + 12, 4);
    put_le16(sec0.data() + 506, 8);
    put_le16(sec0.data() + 508, 28);
    Bytes f = sec0, rest = pattern(1536 + 512 * 28, 13);
    f.insert(f.end(), rest.begin(), rest.end());
    if (scrambled)
        for (size_t i = 2048; i < f.size(); i += 512)
            rc4(f.data() + i, 512);
    return f;
}

Bytes new_idb(uint32_t digest_kind)
{
    Bytes idb = signtest::ztns_header(digest_kind);
    Bytes item = pattern(4096, 21);
    signtest::put_item(idb, 0, 4, item);
    idb.insert(idb.end(), item.begin(), item.end());
    return idb;
}

Bytes toc_img()
{
    Bytes img = signtest::uboot_img();
    for (size_t off : {size_t(0), 512 * signtest::KiB})
        std::memcpy(img.data() + off, "TOS\0\0\0", 6);
    return img;
}

Bytes uboot_sha1_img()
{
    Bytes img = signtest::uboot_img();
    for (size_t off : {size_t(0), 512 * signtest::KiB})
        put_le32(img.data() + off + 28, 20);
    return img;
}

Bytes trust_raw_img()
{
    Bytes img = signtest::trust_img();
    put_le16(img.data() + 8, 0x23);
    return img;
}

// A trust image with a copy of its block 1 MiB in.
Bytes trust_copied_img()
{
    Bytes img = signtest::trust_img();
    const size_t block = img.size();
    img.resize(TRUST_STEP + block, 0xFF);
    std::copy(img.begin(), img.begin() + static_cast<long>(block), img.begin() + TRUST_STEP);
    return img;
}

signtest::AndroidParts android_parts(uint32_t version)
{
    signtest::AndroidParts p;
    if (version >= 1)
        p.dtbo = pattern(900, 14);
    if (version >= 2)
        p.dtb = pattern(1200, 15);
    return p;
}

// Protected bytes of the image kinds.
void image_ranges(Fixture& f)
{
    const Bytes& b = f.bytes;
    // "SIGN", the length and the signature; the form mark after it names the
    // check and is not signed.
    const Range sig_block{1024, 8 + 256};
    if (std::memcmp(b.data(), "ANDROID!", 8) == 0) {
        uint32_t version = get_le32(b.data() + 40), page = get_le32(b.data() + 36);
        f.protect = {{40, 4}, sig_block};
        f.min_len = 1024 + 8 + 256;
        if (version == 0x100) {
            f.protect.push_back({576, 32});
        } else {
            f.protect.push_back({576, 20});
            f.protect.push_back({8, 4});
            f.protect.push_back({16, 4});
            f.protect.push_back({24, 4});
            f.protect.push_back({36, 4});
            if (version >= 1)
                f.protect.push_back({1632, 4});
            if (version >= 2)
                f.protect.push_back({1648, 4});
            // The parts the id is taken over, from the second page on.
            signtest::AndroidParts p = android_parts(version);
            size_t at = page;
            for (const Bytes* part : signtest::android_parts(version, p)) {
                f.protect.push_back({at, part->size()});
                f.min_len = std::max(f.min_len, at + part->size());
                at += (part->size() + page - 1) / page * page;
            }
        }
        // A second version word that the header-only rule would take.
        for (uint32_t v : {3u, 4u, 5u, 0xFFFFFFFFu})
            f.words.push_back({40, v});
        return;
    }
    if (std::memcmp(b.data(), "BL3X", 4) == 0) {
        size_t hashed = 800 + 48 * size_t(get_le16(b.data() + 14));
        f.protect = {{0, hashed + 256}};
        f.min_len = hashed + 256;
        // A repetition behind its magic must equal the first block.
        for (size_t off = TRUST_STEP; off < b.size(); off += TRUST_STEP) {
            size_t len = std::min<size_t>(TRUST_STEP, b.size() - off);
            f.protect.push_back({off + 4, len - 4});
            f.protect.push_back({4, len - 4});
        }
        return;
    }
    // U-Boot and TOC: the digest and its length, the signature block, and
    // each copy against the first.
    uint32_t dlen = get_le32(b.data() + 28);
    f.protect = {{28, 4 + dlen}, sig_block};
    f.min_len = 1024 + 8 + 256 + 4;
    // A repetition is one by its magic; behind the magic it must equal the
    // first block.
    const size_t magic = std::memcmp(b.data(), "TOS", 3) == 0 ? 3 : 6;
    for (size_t off = UBOOT_STEP; off < b.size(); off += UBOOT_STEP) {
        size_t len = std::min<size_t>(UBOOT_STEP, b.size() - off);
        f.protect.push_back({off + magic, len - magic});
        f.protect.push_back({magic, len - magic});
    }
    f.words = {{28, 64}, {28, 0}, {1028, 255}, {1028, 512}, {1028 + 4 + 256, 0x20535350}};
    if (dlen == 20) {
        // The same number as a 32-byte digest with twelve leading zeros.
        Bytes b32 = b;
        for (size_t off = 0; off < b.size(); off += UBOOT_STEP) {
            put_le32(b32.data() + off + 28, 32);
            std::memmove(b32.data() + off + 44, b.data() + off + 32, 20);
            std::memset(b32.data() + off + 32, 0, 12);
        }
        f.crafted.push_back({"20-byte digest read as 32 bytes", b32});
    }
}

std::vector<Fixture> make_fixtures(VellumEnv& env)
{
    std::vector<Fixture> out;
    auto add = [&](Fixture f) {
        sign(env, f);
        out.push_back(std::move(f));
    };
    using signtest::make_loader;
    for (auto [chip, name] : {std::pair{"OLD", "old loader, raw RSA"}, {"PSS", "old loader, RSA-PSS"}})
        add({name, LOADER, chip, "rsa", "", make_loader(signtest::old_loader()), true});
    for (auto [key, algo, kind] : {std::tuple{"rsa", "", 1u}, {"ec", "ec", 1u}, {"sm2", "sm2", 3u}}) {
        Fixture f{std::string("new loader, ") + key, LOADER, "NEW", key, algo, make_loader(signtest::new_loader(kind)), true};
        f.words = {{43, 0}};
        add(f);
        // An entry added to each table after signing, outside every signed item.
        for (uint32_t table : {1u, 2u, 4u}) {
            signtest::Loader l = signtest::parse_loader(out.back().bytes);
            l.entries.push_back({table, "Extra", pattern(1000, 77)});
            out.back().crafted.push_back({"entry added to table " + std::to_string(table), make_loader(l)});
        }
    }
    for (auto [chip, scrambled] : {std::pair{"OLD", false}, {"PSS", true}}) {
        Fixture f{std::string("old idblock, ") + chip, IDB, chip, "rsa", "", old_idb(scrambled)};
        out.push_back(f);
        sign(env, out.back());
        Fixture& s = out.back();
        // The tag, the scrambling flag and the sizes in sector 0, the secure
        // header up to the end of its signature, the parts behind it.
        s.protect = {{0, 4}, {8, 1}, {506, 4}, {2048, 1128}, {4096, s.bytes.size() - 4096}};
        s.min_len = s.bytes.size();
        s.append_bound = true;
    }
    for (auto [key, algo, sig, kind] : {std::tuple{"rsa", "", 256, 1u}, {"ec", "ec", 64, 1u}, {"sm2", "sm2", 64, 3u}}) {
        // The header up to the end of its signature, and the item.
        Fixture f{std::string("new idblock, ") + key, IDB, "NEW", key, algo, new_idb(kind)};
        f.protect = {{0, size_t(1536 + sig)}, {2048, 4096}};
        f.min_len = 2048 + 4096;
        add(f);
    }
    for (const char* chip : {"OLD", "NEW"}) {
        Fixture f{std::string("ddr config, ") + chip, DDR, chip, "rsa", "", signtest::ddr_test_config(6000, 3000), true};
        f.words = {{32, 0}};
        add(f);
    }
    struct Img {
        const char* name;
        const char* chip;
        Bytes bytes;
    } images[] = {
        {"uboot, raw RSA", "OLD", signtest::uboot_img()},
        {"uboot, RSA-PSS", "PSS", signtest::uboot_img()},
        {"uboot, SHA-1 digest", "OLD", uboot_sha1_img()},
        {"toc, RSA-PSS", "PSS", toc_img()},
        {"trust, RSA-PSS", "PSS", signtest::trust_img()},
        {"trust, raw RSA", "OLD", trust_raw_img()},
        {"trust with a copy, RSA-PSS", "PSS", trust_copied_img()},
        {"android 0x100, RSA-PSS", "PSS", signtest::boot_img()},
        {"android v0, raw RSA", "OLD", signtest::android_boot_image(0, 2048, android_parts(0))},
        {"android v1, RSA-PSS", "PSS", signtest::android_boot_image(1, 2048, android_parts(1))},
        {"android v2, RSA-PSS", "PSS", signtest::android_boot_image(2, 4096, android_parts(2))},
    };
    for (Img& i : images) {
        Fixture f{i.name, IMAGE, i.chip, "rsa", "", i.bytes};
        sign(env, f);
        image_ranges(f);
        out.push_back(f);
    }
    struct Upd {
        const char* name;
        const char* chip;
        const char* key;
        const char* algo;
        Bytes loader;
        bool images;  // boot images take RSA signatures only
    } updates[] = {
        {"update image, raw RSA", "OLD", "rsa", "", make_loader(signtest::old_loader()), true},
        {"update image, RSA-PSS", "NEW", "rsa", "", make_loader(signtest::new_loader()), true},
        {"update image, EC", "NEW", "ec", "ec", make_loader(signtest::new_loader()), false},
        {"update image, SM2", "NEW", "sm2", "sm2", make_loader(signtest::new_loader(3)), false},
    };
    for (Upd& u : updates) {
        Fixture f{u.name, UPDATE, u.chip, u.key, u.algo, {}, true};
        configure(env, f);
        f.bytes = testutil::read_file(signtest::make_update(env, u.loader, u.images));
        add(f);
    }
    return out;
}

// ---- the two verdicts ---------------------------------------------------------

// vellum's verify command of the kind, in this process.
bool vellum_accepts(const VellumEnv& env, const Fixture& f, const Bytes& b)
{
    switch (f.kind) {
    case LOADER: return verify_loader_data(b) == 0;
    case IDB: return verify_idb_data(b, "idb.bin") == 0;
    case DDR: return verify_ddr_data(b, "ddr.cfg") == 0;
    case IMAGE: return verify_image_data(b, "image.img") == 0;
    case UPDATE: break;
    }
    std::string path = env.path("mutant.img");
    testutil::write_file(path, b);
    return verify_firmware(path) == 0;
}

// The checks that make up the verify command's verdict: the signatures, and
// for an update image its digest field and its parts.
bool is_signature_check(const std::string& what)
{
    return what.find("signature") != std::string::npos || what == "update image contents" ||
           what == "update image MD5";
}

RsaForm form_of(const Fixture& f)
{
    return std::string(f.chip) == "OLD" ? RsaForm::RAW : RsaForm::PSS;
}

// fwinfo's: a signature check was made and every one passed. all_ok: no
// check at all failed.
bool fwinfo_accepts(const VellumEnv& env, const Fixture& f, const Bytes& b, bool* all_ok = nullptr)
{
    Options opt;
    opt.verify = true;
    opt.pubkey = env.key().pub;
    opt.rsa = form_of(f);
    Report rep;
    inspect_bytes(b.data(), b.size(), opt, rep);
    bool any = false, ok = true, all = true;
    for (const Check& c : rep.checks) {
        all = all && c.ok;
        if (is_signature_check(c.what)) {
            any = true;
            ok = ok && c.ok;
        }
    }
    if (all_ok)
        *all_ok = all && !rep.checks.empty();
    return any && ok;
}

// ---- the changed copies -------------------------------------------------------

bool inside(const std::vector<Range>& rs, size_t pos)
{
    for (const Range& r : rs)
        if (pos >= r.off && pos - r.off < r.len)
            return true;
    return false;
}

// Flip positions: the start, middle and end of every part fwinfo lists, and
// an even spread over the file.
std::set<size_t> flip_positions(const Fixture& f)
{
    std::set<size_t> at;
    Options opt;
    Report rep;
    inspect_bytes(f.bytes.data(), f.bytes.size(), opt, rep);
    std::function<void(const Part&)> walk = [&](const Part& p) {
        if (p.size && p.offset < f.bytes.size()) {
            uint64_t end = std::min<uint64_t>(p.offset + p.size, f.bytes.size());
            for (uint64_t pos : {p.offset, p.offset + 1, (p.offset + end) / 2, end - 1})
                at.insert(static_cast<size_t>(pos));
        }
        for (const Part& q : p.parts)
            walk(q);
    };
    walk(rep.root);
    for (size_t i = 0; i < 120; ++i)
        at.insert(f.bytes.size() * i / 120);
    for (size_t pos = 0; pos < std::min<size_t>(f.bytes.size(), 64); pos += 4)
        at.insert(pos);
    return at;
}

std::vector<Mutant> mutants(const Fixture& f)
{
    std::vector<Mutant> out;
    const Bytes& b = f.bytes;
    const size_t n = b.size();
    auto bound_at = [&](size_t pos) { return f.whole || inside(f.protect, pos); };
    for (size_t pos : flip_positions(f)) {
        Mutant m{"flip at " + std::to_string(pos), b, bound_at(pos)};
        m.bytes[pos] ^= static_cast<uint8_t>(pos & 1 ? 0x80 : 0x01);
        out.push_back(std::move(m));
    }
    for (size_t len : {n - 1, n - 4, n - 300, n / 2, size_t(4096), size_t(2050), size_t(1100), size_t(100)}) {
        if (len >= n)
            continue;
        out.push_back({"cut to " + std::to_string(len), Bytes(b.begin(), b.begin() + static_cast<long>(len)),
                       f.whole || len < f.min_len});
    }
    for (size_t more : {size_t(1), size_t(4), size_t(2048)}) {
        Mutant m{std::to_string(more) + " bytes appended", b, f.whole || f.append_bound};
        Bytes tail = pattern(more, 99);
        m.bytes.insert(m.bytes.end(), tail.begin(), tail.end());
        out.push_back(std::move(m));
    }
    for (const auto& [what, bytes] : f.crafted)
        out.push_back({what, bytes, true});
    for (auto [off, value] : f.words) {
        if (off + 4 > n || get_le32(b.data() + off) == value)
            continue;
        Mutant m{"word at " + std::to_string(off) + " set to " + std::to_string(value), b, true};
        put_le32(m.bytes.data() + off, value);
        out.push_back(m);
        // The same with one more byte of the content changed behind it.
        if (f.kind == IMAGE && n > 20000) {
            m.what += ", content changed";
            m.bytes[n - 5000] ^= 0x40;
            out.push_back(std::move(m));
        }
    }
    return out;
}

// The update image's digest field and trailer made anew for b's content,
// with the fixture's key: only the checks of the parts can refuse it then.
bool reseal_update(const Fixture& f, Bytes& b, const std::string& priv)
{
    if (b.size() < ZTFW_HEADER_SIZE)
        return false;
    STRUCT_ZTFW_HEAD head;
    std::memcpy(&head, b.data(), sizeof head);
    uint64_t end = update_image_content_end(head);
    if (end > b.size() || b.size() - end < 32)
        return false;
    b.resize(static_cast<size_t>(end) + 32);
    uint8_t md[MD5_DIGEST_BYTES];
    CMd5 md5;
    md5.update(b.data(), static_cast<size_t>(end));
    if (!md5.final(md))
        return false;
    to_hex_lower(md, sizeof md, reinterpret_cast<char*>(b.data() + end));
    std::vector<uint8_t> sig;
    const uint8_t* field = b.data() + end;
    bool ok = std::string(f.algo) == "ec"    ? sign_ec(field, 32, sig, priv)
              : std::string(f.algo) == "sm2" ? sign_sm2(field, 32, sig, priv)
              : form_of(f) == RsaForm::RAW ? sign_raw_rsa(field, 32, sig)
                                           : sign_pss(field, 32, sig, 256, priv);
    b.insert(b.end(), sig.begin(), sig.end());
    return ok;
}

// Standard output goes to /dev/null while the verifiers print their lines.
class CQuiet {
public:
    CQuiet()
    {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~CQuiet()
    {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

struct Env {
    VellumEnv vellum;
    std::vector<Fixture> fixtures;
    Env()
    {
        // The calls in this process read the same settings as the program,
        // and find the packers beside it: bin_root_dir is taken relative to
        // the program's folder, and enough ".." reach "/" from this one too.
        setenv("VELLUM_HOME", vellum.dir().c_str(), 1);
        std::string up;
        for (int i = 0; i < 32; ++i)
            up += "../";
        vellum.set("bin_root_dir", up + vellum.dir().substr(1) + "/");
        reload_settings();
        fixtures = make_fixtures(vellum);
    }
};

Env& env()
{
    static Env* e = nullptr;
    if (!e) {
        e = new Env();
        std::atexit([] { delete e; });
    }
    return *e;
}

TEST(Differential, EveryChangedCopyGetsOneVerdictAndNoBoundChangePasses)
{
    Env& e = env();
    ASSERT_FALSE(HasFailure());
    size_t total = 0;
    for (const Fixture& f : e.fixtures) {
        SCOPED_TRACE(f.name);
        configure(e.vellum, f);
        std::vector<Mutant> ms = mutants(f);
        std::vector<std::string> problems;
        {
            CQuiet quiet;
            if (!vellum_accepts(e.vellum, f, f.bytes) || !fwinfo_accepts(e.vellum, f, f.bytes))
                problems.push_back("the signed file itself is refused");
            for (Mutant& m : ms) {
                bool v = vellum_accepts(e.vellum, f, m.bytes);
                bool all = false;
                bool w = fwinfo_accepts(e.vellum, f, m.bytes, &all);
                if (v != w)
                    problems.push_back(m.what + ": vellum " + (v ? "accepts" : "refuses") + ", fwinfo " +
                                       (w ? "accepts" : "refuses"));
                else if (v && m.bound)
                    problems.push_back(m.what + ": accepted although signed bytes changed");
                if (all && !v)
                    problems.push_back(m.what + ": fwinfo passes every check, vellum refuses");
            }
        }
        total += ms.size();
        for (const std::string& p : problems)
            ADD_FAILURE() << p;
    }
    EXPECT_GT(total, 4000u);
}

TEST(Differential, UpdateImagesResealedAfterTheChangeAreJudgedByTheirParts)
{
    Env& e = env();
    ASSERT_FALSE(HasFailure());
    for (const Fixture& f : e.fixtures) {
        if (f.kind != UPDATE)
            continue;
        SCOPED_TRACE(f.name);
        configure(e.vellum, f);
        const std::string priv = signtest::key_files(f.key).priv;
        // Places inside the parts: the loader's entries and each image's
        // header, signature block and data, from fwinfo's own listing.
        Options opt;
        Report rep;
        inspect_bytes(f.bytes.data(), f.bytes.size(), opt, rep);
        std::vector<std::pair<std::string, Bytes>> changed;
        std::function<void(const Part&, const std::string&)> walk = [&](const Part& p, const std::string& path) {
            std::string here = path + "/" + p.name;
            if (p.parts.empty() && p.size && p.offset + p.size <= f.bytes.size())
                for (uint64_t pos : {p.offset, p.offset + p.size / 2, p.offset + p.size - 1}) {
                    Bytes b = f.bytes;
                    b[static_cast<size_t>(pos)] ^= 0x10;
                    changed.push_back({here + " flipped at " + std::to_string(pos), b});
                }
            if (p.format == "uboot-image" || p.format == "boot-image")
                for (uint32_t len : {255u, 512u, 0u}) {
                    Bytes b = f.bytes;
                    put_le32(b.data() + p.offset + 1028, len);
                    changed.push_back({here + " signature length " + std::to_string(len), b});
                }
            for (const Part& q : p.parts)
                walk(q, here);
        };
        walk(rep.root, "");
        std::vector<std::string> problems;
        size_t refused = 0;
        {
            CQuiet quiet;
            for (auto& [what, b] : changed) {
                if (!reseal_update(f, b, priv))
                    continue;
                bool v = vellum_accepts(e.vellum, f, b), w = fwinfo_accepts(e.vellum, f, b);
                refused += !v;
                if (v != w)
                    problems.push_back(what + ": vellum " + (v ? "accepts" : "refuses") + ", fwinfo " +
                                       (w ? "accepts" : "refuses"));
                if (v && what.find("signature length") != std::string::npos)
                    problems.push_back(what + ": a damaged signature block of a part is accepted");
            }
        }
        for (const std::string& p : problems)
            ADD_FAILURE() << p;
        EXPECT_GT(changed.size(), 60u);
        EXPECT_GT(refused, changed.size() / 4) << "the parts' checks refuse too little";
    }
}

// The two programs on the signed files and a few changed copies of each.
TEST(Differential, TheProgramsAgreeOnASample)
{
    Env& e = env();
    ASSERT_FALSE(HasFailure());
    testutil::ScopedTempDir tmp;
    for (const Fixture& f : e.fixtures) {
        SCOPED_TRACE(f.name);
        configure(e.vellum, f);
        std::vector<Mutant> ms = mutants(f);
        std::vector<Mutant> sample = {{"as signed", f.bytes, false}};
        for (size_t i = 0; i < ms.size(); i += ms.size() / 3 + 1)
            sample.push_back(ms[i]);
        for (const Mutant& m : sample) {
            SCOPED_TRACE(m.what);
            std::string path = e.vellum.path("sample.bin");
            testutil::write_file(path, m.bytes);
            RunResult v = e.vellum.vellum({verify_word(f.kind), option_of(f.kind) + path});
            std::vector<std::string> args = {"--json", "--pubkey=" + e.vellum.key().pub, path};
            if (f.kind == UPDATE)
                args.insert(args.begin(), form_of(f) == RsaForm::RAW ? "--raw" : "--pss");
            RunResult w = fwtest::fwinfo_stdout(args, tmp.path());
            std::string sig = fwtest::jq(
                w.out,
                "all(c['ok'] for c in d['files'][0].get('checks', []) if 'signature' in c['what'] or "
                "c['what'] in ('update image contents', 'update image MD5')) and any('signature' in c['what'] for c in "
                "d['files'][0].get('checks', []))",
                tmp.path());
            EXPECT_EQ(v.status == 0, sig == "True") << v.out << "\n" << w.out;
            if (v.status == 0) {
                EXPECT_EQ(w.status, 0) << w.out;
            }
        }
    }
}

}  // namespace
