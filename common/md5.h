#pragma once
// MD5 (RFC 1321) and SHA-256 through OpenSSL: an incremental digest, the
// MD5 of a byte range read piece by piece, and a digest taken on a second
// thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/worker.h"

constexpr size_t MD5_DIGEST_BYTES = 16;

// An incremental digest of one kind (MD5 or SHA-256), used once.
enum class DigestKind { MD5, SHA256 };

class CDigest {
public:
    explicit CDigest(DigestKind kind);
    ~CDigest();
    CDigest(const CDigest&) = delete;
    CDigest& operator=(const CDigest&) = delete;

    void update(const void* data, size_t n);
    // n zero bytes, from memory.
    void update_zeros(uint64_t n);
    // Bytes of the digest: 16 (MD5) or 32 (SHA-256).
    size_t size() const { return m_size; }
    // false when OpenSSL failed at any step so far.
    bool final(uint8_t* digest);
    // 2 * size() lower-case hexadecimal characters.
    bool final_hex(std::string& hex);

private:
    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
    size_t m_size;
    bool m_bOk = false;
};

class CMd5 : public CDigest {
public:
    CMd5() : CDigest(DigestKind::MD5) {}
};

// MD5 of n bytes read in order through read(offset, buffer, length), which
// returns false on failure (this then returns false). The pieces are at most
// 1 MiB; `each` (when set) sees every piece after it was hashed and may stop
// the run by returning false.
using Md5Reader = std::function<bool(uint64_t off, uint8_t* buf, size_t n)>;
using Md5Piece = std::function<bool(uint64_t off, const uint8_t* buf, size_t n)>;
bool md5_range(uint64_t n, const Md5Reader& read, uint8_t digest[MD5_DIGEST_BYTES],
               const Md5Piece& each = {});

// The digest of a whole open file, read with pread from its start in pieces
// of 1 MiB, as 2 * size lower-case hexadecimal digits; bytes is what was
// read. False when a read fails.
bool digest_fd_hex(int fd, DigestKind kind, std::string& hex, uint64_t& bytes);

// MD5 of bytes [off, off + n) of an open file, read with pread.
bool md5_fd_range(int fd, uint64_t off, uint64_t n, uint8_t digest[MD5_DIGEST_BYTES]);

// A digest taken on the worker thread: add() and add_zeros() return at once
// and the data must stay unchanged until the next call of either, or of
// wait().
class CDigestPipe {
public:
    explicit CDigestPipe(DigestKind kind, bool threaded = CWorker::parallel());
    void add(const void* data, size_t n);
    void add_zeros(uint64_t n);
    // Waits for the hashing posted so far.
    void wait() { m_worker.wait(); }
    bool final(uint8_t* digest);
    bool final_hex(std::string& hex);

private:
    CDigest m_digest;
    CWorker m_worker;
};

class CMd5Pipe : public CDigestPipe {
public:
    explicit CMd5Pipe(bool threaded = CWorker::parallel()) : CDigestPipe(DigestKind::MD5, threaded) {}
};
