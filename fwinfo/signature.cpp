/*
 * Wraps the verifiers so that each check comes back as a verdict with one line of detail. Every
 * check passes a callable to run, which collects the verifier's lines through result_of and joins
 * them when the check fails. Most verifiers return 0 for success, so their lambdas compare with 0,
 * while the header and update signature verifiers already yield a truth value.
 */
#include "fwinfo/signature.h"

#include <cstdio>
#include <utility>

#include "packing/pack_common.h"
#include "signing/keys.h"
#include "signing/result.h"
#include "signing/sign_ddr.h"
#include "signing/sign_firmware.h"
#include "signing/sign_idb.h"
#include "signing/sign_image.h"
#include "signing/sign_loader.h"
#include "signing/sign_nidb.h"

namespace {

// The lines of a result joined into one detail ("; " between them unless a
// line ends in a blank or ';'), from at most 4 KiB of them.
std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    size_t taken = 0;
    for (const std::string& l : lines) {
        // The cap is tested before a line is taken, so lines are never cut: a first line of 5000
        // bytes is kept whole and the next is dropped.
        if (taken >= 4096)
            break;
        taken += l.size() + 1;
        out += l;
        if (!out.empty() && out.back() != ' ' && out.back() != ';')
            out += "; ";
    }
    // Strips the separator left after the last line, along with blanks and semicolons of its own:
    // "a" and "b;" give "a; b".
    while (!out.empty() && (out.back() == ' ' || out.back() == ';'))
        out.pop_back();
    return out;
}

template <class Op>
SigResult run(Op&& op, const char* ok_text)
{
    const STRUCT_SIGN_RESULT r = result_of(std::forward<Op>(op));
    // A pass is said in fwinfo's words; a failure in the verifier's.
    const std::string said = joined(r.lines);
    // A verifier may fail without a word, and the detail must still say something.
    return {r.ok(), r.ok() ? ok_text : said.empty() ? "the signature does not match the public key" : said};
}

// A View as the packers' readers take their input.
class CViewSource : public packers::CSource {
public:
    explicit CViewSource(const View& v) : m_view(v) {}
    uint64_t Size() const override { return m_view.size; }
    bool Read(uint64_t off, void* buf, size_t n) const override { return m_view.read(off, buf, n); }

private:
    // Only a reference is kept, so the View must outlive this object.
    const View& m_view;
};

}  // namespace

void select_public_key(const std::string& pem) { use_public_key_file(pem); }

SigResult check_loader(const std::vector<uint8_t>& loader)
{
    return run([&] { return verify_loader_data(loader) == 0; }, "signatures and contents match");
}

SigResult check_idblock(const std::vector<uint8_t>& idb)
{
    return run([&] { return verify_idb_data(idb, "idblock") == 0; }, "signature matches");
}

SigResult check_ddr(const std::vector<uint8_t>& file)
{
    return run([&] { return verify_ddr_data(file, "ddr config") == 0; }, "signature matches");
}

SigResult check_image(const std::vector<uint8_t>& image, const std::string& name)
{
    return run([&] { return verify_image_data(image, name) == 0; }, "signature matches");
}

SigResult check_nidb_header(const uint8_t* header)
{
    return run([&] { return verify_nidb(header); }, "signature matches");
}

SigResult check_update(const uint8_t* field32, const uint8_t* sig, size_t len, RsaForm form)
{
    auto by = [&](bool pss, bool sm2) { return verify_update_signature(field32, sig, len, pss, sm2); };
    // At 64 bytes form is not consulted. The length cannot tell EC from SM2, so both are tried,
    // and one message replaces the two failures.
    if (len == 64) {
        SigResult ec = run([&] { return by(true, false); }, "EC signature matches");
        if (ec.ok)
            return ec;
        SigResult sm2 = run([&] { return by(true, true); }, "SM2 signature matches");
        if (sm2.ok)
            return sm2;
        return {false, "neither an EC nor an SM2 signature of the digest field by this key"};
    }
    // ANY falls through to the raw check when PSS fails; PSS stops here with its own verdict, and
    // RAW skips this attempt.
    if (form != RsaForm::RAW) {
        SigResult pss = run([&] { return by(true, false); }, "RSA-PSS signature matches");
        if (pss.ok || form == RsaForm::PSS)
            return pss;
    }
    SigResult raw = run([&] { return by(false, false); }, "raw RSA signature matches");
    // After two attempts the raw verifier's lines would tell only half, so the detail names both
    // forms.
    if (!raw.ok && form == RsaForm::ANY)
        raw.detail = "neither an RSA-PSS nor a raw RSA signature of the digest field by this key";
    return raw;
}

SigResult check_update_parts(const View& v)
{
    CViewSource src(v);
    return run([&] { return verify_firmware_parts(src, "update image", "update") == 0; },
               "the loader and every signable image verify");
}
