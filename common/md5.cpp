#include "common/md5.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/bytes.h"
#include "common/os/linux/platform.h"

namespace {

constexpr size_t kPiece = 1u << 20;
const uint8_t kZeros[64 * 1024] = {};

}  // namespace

struct CDigest::Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
};

CDigest::CDigest(DigestKind kind)
    : m_ctx(std::make_unique<Ctx>()), m_size(kind == DigestKind::MD5 ? MD5_DIGEST_BYTES : 32)
{
    const EVP_MD* md = kind == DigestKind::MD5 ? EVP_md5() : EVP_sha256();
    m_bOk = m_ctx->p && EVP_DigestInit_ex(m_ctx->p, md, nullptr) == 1;
}

CDigest::~CDigest() = default;

void CDigest::update(const void* data, size_t n)
{
    if (m_bOk && n)
        m_bOk = EVP_DigestUpdate(m_ctx->p, data, n) == 1;
}

void CDigest::update_zeros(uint64_t n)
{
    while (n > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, sizeof kZeros));
        update(kZeros, piece);
        n -= piece;
    }
}

bool CDigest::final(uint8_t* digest)
{
    unsigned int len = 0;
    if (!m_bOk || EVP_DigestFinal_ex(m_ctx->p, digest, &len) != 1 || len != m_size)
        return m_bOk = false;
    m_bOk = false;  // finished: a context is used once
    return true;
}

bool CDigest::final_hex(std::string& hex)
{
    uint8_t md[64];
    if (!final(md))
        return false;
    hex.resize(2 * m_size);
    to_hex_lower(md, m_size, hex.data());
    return true;
}

bool md5_range(uint64_t n, const Md5Reader& read, uint8_t digest[MD5_DIGEST_BYTES], const Md5Piece& each)
{
    CMd5 md5;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(n, kPiece)));
    // With n of 2.5 MiB the pieces are 1, 1 and 0.5 MiB. With n of 0 nothing is read and the
    // result is the digest of empty input.
    for (uint64_t off = 0; off < n;) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n - off, buf.size()));
        if (!read(off, buf.data(), chunk))
            return false;
        md5.update(buf.data(), chunk);
        if (each && !each(off, buf.data(), chunk))
            return false;
        off += chunk;
    }
    return md5.final(digest);
}

bool digest_fd_hex(int fd, DigestKind kind, std::string& hex, uint64_t& bytes)
{
    CDigest digest(kind);
    std::vector<uint8_t> buf(kPiece);
    for (bytes = 0;;) {
        const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return digest.final_hex(hex);
        digest.update(buf.data(), static_cast<size_t>(n));
        bytes += static_cast<uint64_t>(n);
    }
}

bool md5_fd_range(int fd, uint64_t off, uint64_t n, uint8_t digest[MD5_DIGEST_BYTES])
{
    return md5_range(
        n, [fd, off](uint64_t at, uint8_t* buf, size_t len) { return pread_full(fd, buf, len, off + at); },
        digest);
}

CDigestPipe::CDigestPipe(DigestKind kind, bool threaded) : m_digest(kind), m_worker(threaded) {}

void CDigestPipe::add(const void* data, size_t n)
{
    m_worker.post([this, data, n] { m_digest.update(data, n); });
}

void CDigestPipe::add_zeros(uint64_t n)
{
    m_worker.post([this, n] { m_digest.update_zeros(n); });
}

bool CDigestPipe::final(uint8_t* digest)
{
    m_worker.wait();
    return m_digest.final(digest);
}

bool CDigestPipe::final_hex(std::string& hex)
{
    m_worker.wait();
    return m_digest.final_hex(hex);
}
