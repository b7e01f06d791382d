/*
 * Hashes a file in pieces of up to 1 MiB through an OpenSSL digest context, so memory use does not
 * grow with the file.
 */
#include "bindery/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "common/os/linux/platform.h"

namespace {

constexpr size_t kPiece = 1u << 20;

}  // namespace

bool md5_file(const std::string& path, uint8_t digest[MD5_DIGEST_BYTES], int* err)
{
    int dummy = 0;
    int& e = err ? *err : dummy;
    // Cleared first, so the returns after an OpenSSL failure report 0, and only a failed open or
    // read leaves an errno.
    e = 0;
    CFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) {
        e = errno;
        return false;
    }
    ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;

    std::vector<uint8_t> buf(kPiece);
    for (;;) {
        // A short read does not mean the end: the n bytes delivered are hashed, and a return of 0
        // ends the loop.
        ssize_t n = ::read(f.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            e = errno;
            return false;
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
            return false;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != MD5_DIGEST_BYTES)
        return false;
    return true;
}
