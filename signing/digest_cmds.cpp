#include "signing/digest_cmds.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/os/linux/platform.h"
#include "common/say.h"
#include "signing/keys.h"
#include "signing/ossl_ptr.h"
#include "signing/primitives.h"
#include "signing/record.h"
#include "signing/settings.h"
#include "signing/sign_common.h"
#include "signing/strutil.h"

namespace {

// Files are read in 64 KiB pieces: a piece stays in the processor's cache
// between the read and the hashing or enciphering, which measured faster
// than larger pieces. Cipher output is written 1 MiB at a time.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kWriteBuffer = 1024 * 1024;

// Default outputs go to the home folder (VELLUM_HOME, or beside vellum).
std::string in_home_dir(const std::string& name)
{
    return get_home_dir() + "/" + name;
}

// True when out already exists and is the same file as one of the inputs:
// creating it would truncate the input before it is read.
bool is_an_input(const std::string& out, std::initializer_list<const std::string*> inputs)
{
    for (const std::string* in : inputs)
        if (same_file(out, *in))
            return true;
    return false;
}

// The one output of this run: written beside its name and renamed over it
// when complete, so a link planted at the name is replaced, never written
// through (a device or pipe the user names is written as it is).
COutputFile& run_output()
{
    static COutputFile output;
    return output;
}

// Creates out for writing unless it is one of the inputs. Prints the failure.
FILE* create_output(const std::string& out, std::initializer_list<const std::string*> inputs)
{
    if (is_an_input(out, inputs)) {
        say("failed to create << %s,err=the output is an input file\n", out.c_str());
        return nullptr;
    }
    FILE* f = run_output().open(out) ? run_output().stream() : nullptr;
    if (!f)
        say("failed to create << %s,err=%d\n", out.c_str(), errno);
    return f;
}

// Writes the data, closes the stream and puts the output in place; prints
// the failure.
bool write_and_close(FilePtr& f, const std::string& out, const uint8_t* data, size_t len)
{
    // A buffered write usually fails only at the close (full disk): the
    // error of whichever step failed is reported, never an older errno.
    if (::write_and_close(f, data, len) && run_output().commit())
        return true;
    const int e = errno;
    run_output().abort();
    say("failed to write << %s,err=%d\n", out.c_str(), e);
    return false;
}

// Reads the next piece of f; false (message printed) on a read error.
bool read_piece(FILE* f, const std::string& path, uint8_t* buf, size_t cap, size_t& got)
{
    got = std::fread(buf, 1, cap, f);
    if (got < cap && std::ferror(f)) {
        say("failed to read << %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    return true;
}

// Feeds the rest of the file into the digest. 0, or -1 after a read error
// ("failed to read << ...") or a failed update (update_fail + error text;
// null: "failed to update digest,err:").
int feed_file(EVP_MD_CTX* ctx, FILE* in, const std::string& path, const char* update_fail)
{
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
        size_t got = 0;
        if (!read_piece(in, path, buf.data(), buf.size(), got))
            return -1;
        if (got == 0)
            return 0;
        if (EVP_DigestUpdate(ctx, buf.data(), got) != 1) {
            say("%s%s\n", update_fail ? update_fail : "failed to update digest,err:",
                        openssl_error_text().c_str());
            return -1;
        }
    }
}

int gen_binary_digest(const std::string& bin, const std::string& out_arg, const EVP_MD* md,
                      const char* start_msg)
{
    if (bin.empty()) {
        say("binary path is blank\n");
        return -1;
    }
    const std::string out = out_arg.empty() ? in_home_dir(base_name(bin) + ".sha") : out_arg;
    FilePtr in(std::fopen(bin.c_str(), "rb"));
    if (!in) {
        say("failed to open << %s,err=%d\n", bin.c_str(), errno);
        return -2;
    }
    FilePtr of(create_output(out, {&bin}));
    if (!of)
        return -3;
    say("%s\n", start_msg);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        say("failed to init sha context\n");
        return -5;
    }
    if (feed_file(ctx.get(), in.get(), bin, nullptr) != 0)
        return -6;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    if (!write_and_close(of, out, digest, len))
        return -6;
    say("generate ok,file=%s\n", out.c_str());
    return 0;
}

int gen_message_digest(const std::string& msg, const std::string& out_arg, const EVP_MD* md,
                       const char* start_msg)
{
    const std::string out = out_arg.empty() ? in_home_dir("message.sha") : out_arg;
    FilePtr of(create_output(out, {}));
    if (!of)
        return -1;
    say("%s\n", start_msg);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        say("failed to init sha context\n");
        return -2;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestUpdate(ctx.get(), msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    if (!write_and_close(of, out, digest, len))
        return -6;
    say("generate ok,file=%s\n", out.c_str());
    return 0;
}

// SM3 digest context, or null after printing the failing step (code set).
MdCtxPtr sm3_context(int& code)
{
    MdPtr md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    if (!md) {
        say("failed to get sm3,err:%s\n", openssl_error_text().c_str());
        code = -1;
        return nullptr;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
        say("failed to do sm3 init,err:%s\n", openssl_error_text().c_str());
        code = -2;
        return nullptr;
    }
    return ctx;
}

// Up to cap bytes from the start of path into buf (the rest stays zero).
bool read_prefix(const std::string& path, uint8_t* buf, size_t cap)
{
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        say("failed to open << %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    size_t got = 0;
    return read_piece(f.get(), path, buf, cap, got);
}

}  // namespace

int gen_binary_sha256(const std::string& bin, const std::string& out)
{
    return gen_binary_digest(bin, out, EVP_sha256(), "start to generate sha256...");
}

int gen_binary_sha160(const std::string& bin, const std::string& out)
{
    return gen_binary_digest(bin, out, EVP_sha1(), "start to generate sha...");
}

int gen_message_sha256(const std::string& msg, const std::string& out)
{
    return gen_message_digest(msg, out, EVP_sha256(), "start to generate sha256...");
}

int gen_message_sha160(const std::string& msg, const std::string& out)
{
    return gen_message_digest(msg, out, EVP_sha1(), "start to generate sha...");
}

int gen_message_sm3(const uint8_t* data, uint32_t len, const std::string& out_arg)
{
    int code = 0;
    auto ctx = sm3_context(code);
    if (!ctx)
        return code;
    say("start to generate sm3...\n");
    if (EVP_DigestUpdate(ctx.get(), data, len) != 1) {
        say("failed to do sm3 update,err:%s\n", openssl_error_text().c_str());
        return -3;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1) {
        say("failed to do sm3 final,err:%s\n", openssl_error_text().c_str());
        return -4;
    }
    const std::string out = out_arg.empty() ? in_home_dir("message.sm3") : out_arg;
    FilePtr of(create_output(out, {}));
    if (!of)
        return -5;
    if (!write_and_close(of, out, digest, dlen))
        return -8;
    say("generate ok,file=%s\n", out.c_str());
    return 0;
}

int gen_binary_sm3(const std::string& bin, const std::string& out_arg)
{
    int code = 0;
    auto ctx = sm3_context(code);
    if (!ctx)
        return code;
    const std::string out = out_arg.empty() ? in_home_dir(base_name(bin) + ".sm3") : out_arg;
    FilePtr in(std::fopen(bin.c_str(), "rb"));
    if (!in) {
        say("failed to open << %s,err=%d\n", bin.c_str(), errno);
        return -3;
    }
    FilePtr of(create_output(out, {&bin}));
    if (!of)
        return -4;
    say("start to generate sm3...\n");
    if (feed_file(ctx.get(), in.get(), bin, "failed to do sm3 update,err:") != 0)
        return -6;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1) {
        say("failed to do sm3 final,err:%s\n", openssl_error_text().c_str());
        return -7;
    }
    if (!write_and_close(of, out, digest, dlen))
        return -8;
    say("generate ok,file=%s\n", out.c_str());
    return 0;
}

namespace {

// Streams in through one AES-128-CTR (is_aes) or SM4-CTR context into of.
// -8 after its line when reading or writing failed; otherwise 0, with the
// cipher's result in result (0, or -1 context, -2 init, -3 update, -4 final)
// and the bytes enciphered in total.
int ctr_stream(FILE* in, const std::string& bin, FILE* of, const std::string& out, bool is_aes,
               const uint8_t* key_bytes, const uint8_t* counter, bool encrypt, uint8_t align,
               int& result, uint64_t& total)
{
    // The file is streamed through one cipher context; the zero bytes that
    // round it up to align * 512 follow the last piece of the file. Small
    // pieces are enciphered while they are in the cache, and the output goes
    // out in large writes.
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    result = 0;
    if (!ctx) {
        result = -1;
    } else if (EVP_CipherInit_ex(ctx.get(), is_aes ? EVP_aes_128_ctr() : EVP_sm4_ctr(), nullptr,
                                 key_bytes, counter, encrypt ? 1 : 0) != 1) {
        result = -2;
    }
    std::vector<uint8_t> buf(kChunk), enc(kWriteBuffer);
    size_t pending = 0;
    auto flush = [&]() {
        if (pending && std::fwrite(enc.data(), 1, pending, of) != pending) {
            say("failed to write << %s,err=%d\n", out.c_str(), errno);
            return false;
        }
        pending = 0;
        return true;
    };
    total = 0;
    uint64_t padded = 0;
    bool at_end = false;
    while (result == 0) {
        size_t got = 0;
        if (!at_end) {
            if (!read_piece(in, bin, buf.data(), buf.size(), got))
                return -8;
            if (got == 0) {
                at_end = true;
                const uint64_t unit = 512ull * align;
                padded = (unit && total) ? (total + unit - 1) / unit * unit : total;
            }
        }
        if (at_end) {
            got = static_cast<size_t>(std::min<uint64_t>(buf.size(), padded - total));
            if (got == 0)
                break;
            std::memset(buf.data(), 0, got);
        }
        if (pending + got > enc.size() && !flush())
            return -8;
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), enc.data() + pending, &n, buf.data(), static_cast<int>(got)) != 1) {
            result = -3;
            break;
        }
        pending += static_cast<size_t>(n);
        total += got;
    }
    if (result == 0) {
        int tail = 0;
        if (EVP_CipherFinal_ex(ctx.get(), enc.data() + pending, &tail) != 1)
            result = -4;
    }
    if (result == 0 && !flush())
        return -8;
    return 0;
}

}  // namespace

int do_enc(const std::string& cmd, const std::string& bin, const std::string& key,
           const std::string& nonce, const std::string& out_arg, uint8_t align, uint8_t init,
           bool encrypt)
{
    if (bin.empty()) {
        say("binary path is blank\n");
        return -1;
    }
    if (key.empty()) {
        say("key path is blank\n");
        return -2;
    }
    if (nonce.empty()) {
        say("nonce path is blank\n");
        return -3;
    }
    const std::string out =
        out_arg.empty() ? in_home_dir(base_name(bin) + (encrypt ? ".enc" : ".dec")) : out_arg;
    uint8_t key_bytes[16] = {};
    if (!read_prefix(key, key_bytes, sizeof key_bytes))
        return -4;
    // Counter block: nonce (8 bytes), seven zero bytes, the initial count.
    uint8_t counter[16] = {};
    if (!read_prefix(nonce, counter, 8))
        return -5;
    counter[15] = init;

    FilePtr in(std::fopen(bin.c_str(), "rb"));
    if (!in) {
        say("failed to open << %s,err=%d\n", bin.c_str(), errno);
        return -6;
    }
    FilePtr of(create_output(out, {&bin, &key, &nonce}));
    if (!of)
        return -7;
    const char* verb = encrypt ? "encrypt" : "decrypt";
    say("start to %s...%s\n", verb, cmd.c_str());

    int result = 0;
    uint64_t total = 0;
    if (ctr_stream(in.get(), bin, of.get(), out, cmd != "sm4", key_bytes, counter, encrypt, align,
                   result, total) != 0)
        return -8;
    const bool closed = write_and_close(of, out, nullptr, 0);
    if (result < 0 || total == 0) {
        say("%s failed,err=%d\n", verb, result);
        return closed ? result : -8;
    }
    if (!closed)
        return -8;
    say("%s ok,file=%s\n", verb, out.c_str());
    return 0;
}

namespace {

// sh and vh take the form from the selected key, not from sign_algo: ECDSA
// over the 32 bytes as a digest for an EC key; for an SM2 key the standard
// SM2 signature of the 32 bytes as the message (SM3 with the default user id
// "1234567812345678"), which openssl and every SM2 verifier check as is.
bool sign_hash_bytes(const uint8_t* hash, uint8_t* sig, uint16_t& sig_len)
{
    PkeyPtr key(get_private_key());
    if (!key)
        return false;
    switch (key_type(key.get())) {
    case KEY_TYPE_EC:
        return ec_sign_with(key.get(), sig, sig_len, hash, 32);
    case KEY_TYPE_SM2:
        return sm2_sign_with(key.get(), sig, sig_len, hash, 32);
    default:
        say("Signing hash failed,the private key is %s,sh signs with an EC or SM2 key\n",
                    key_type_text(key_type(key.get())));
        return false;
    }
}

bool verify_hash_bytes(const uint8_t* sig, const uint8_t* hash)
{
    PkeyPtr key(get_public_key());
    if (!key)
        return false;
    switch (key_type(key.get())) {
    case KEY_TYPE_EC:
        return ec_verify_with(key.get(), sig, hash, 32);
    case KEY_TYPE_SM2:
        return sm2_verify_with(key.get(), sig, hash, 32);
    default:
        say("verifying hash failed,the public key is %s,vh checks with an EC or SM2 key\n",
                    key_type_text(key_type(key.get())));
        return false;
    }
}

}  // namespace

int sign_hash(const std::string& hash_file)
{
    say("Signing hash start...\n");
    const std::string out = in_home_dir(base_name(hash_file) + ".sign.ec");
    if (is_an_input(out, {&hash_file})) {
        say("failed to create%s ,err=the output is the hash file\n", out.c_str());
        return -1;
    }
    // The output must be creatable before anything else; an earlier
    // signature in it stays until the new one has been checked.
    COutputFile output;
    if (!output.open(out)) {
        say("failed to create%s ,err=%d\n", out.c_str(), errno);
        return -1;
    }
    FilePtr in(std::fopen(hash_file.c_str(), "rb"));
    if (!in) {
        say("failed to open%s ,err=%d\n", hash_file.c_str(), errno);
        return -2;
    }
    uint8_t hash[32];
    if (std::fread(hash, 1, sizeof hash, in.get()) != sizeof hash) {
        say("failed to read%s ,err=the hash file holds less than 32 bytes\n",
                    hash_file.c_str());
        return -2;
    }
    uint8_t sig[256];
    uint16_t sig_len = sizeof sig;
    if (!sign_hash_bytes(hash, sig, sig_len))
        return -3;
    if (!verify_hash_bytes(sig, hash)) {
        say("Signing hash failed,the signature does not verify with the public key\n");
        return -3;
    }
    record_read_file(hash_file);
    if (!write_full(output.fd(), sig, sig_len) || !commit_output(output, out, sig, sig_len)) {
        say("failed to write%s ,err=%d\n", out.c_str(), errno);
        return -1;
    }
    say("Signing hash ok,file=%s\n", out.c_str());
    return 0;
}

int verify_hash(const std::string& sign_file, const std::string& hash_file)
{
    say("verifying hash start...\n");
    uint8_t sig[64];
    uint8_t hash[32];
    const struct {
        const std::string& path;
        uint8_t* buf;
        size_t len;
        int code;
        bool exact;  // the file must hold exactly len bytes
    } inputs[] = {{sign_file, sig, sizeof sig, -1, true}, {hash_file, hash, sizeof hash, -2, false}};
    for (const auto& input : inputs) {
        FilePtr f(std::fopen(input.path.c_str(), "rb"));
        if (!f) {
            say("failed to open%s ,err=%d\n", input.path.c_str(), errno);
            return input.code;
        }
        if (std::fread(input.buf, 1, input.len, f.get()) != input.len) {
            say("failed to read%s ,err=the file holds less than %zu bytes\n",
                        input.path.c_str(), input.len);
            return input.code;
        }
        if (input.exact && std::fgetc(f.get()) != EOF) {
            say("failed to read%s ,err=the file holds more than %zu bytes\n",
                        input.path.c_str(), input.len);
            return input.code;
        }
    }
    for (const auto& input : inputs)
        record_read_file(input.path);
    if (!verify_hash_bytes(sig, hash))
        return -3;
    say("verifying hash ok\n");
    return 0;
}

bool fill_buffer_from_file(const std::string& path, uint8_t* buf, uint32_t capacity)
{
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        say("Error:open %s failed,err=%d\n", path.c_str(), errno);
        return false;
    }
    int64_t size = get_file_size(f.get());
    if (size < 0 || static_cast<uint64_t>(size) > capacity) {
        say("Error:read %sfailed,buffer is not enough\n", path.c_str());
        return false;
    }
    std::rewind(f.get());
    size_t want = static_cast<size_t>(size);
    if (std::fread(buf, 1, want, f.get()) != want) {
        say("Error:read %s failed,err=%d\n", path.c_str(), errno);
        return false;
    }
    return true;
}
