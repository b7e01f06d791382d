#pragma once
// MD5 (RFC 1321) through OpenSSL: an incremental digest, the digest of a
// byte range read piece by piece, and a digest taken on a second thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/worker.h"

constexpr size_t MD5_DIGEST_BYTES = 16;

class CMd5 {
public:
    CMd5();
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    void update(const void* data, size_t n);
    // n zero bytes, from memory.
    void update_zeros(uint64_t n);
    // false when OpenSSL failed at any step so far.
    bool final(uint8_t digest[MD5_DIGEST_BYTES]);
    // 32 lower-case hexadecimal characters.
    bool final_hex(std::string& hex);

private:
    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
    bool m_bOk = false;
};

// MD5 of n bytes read in order through read(offset, buffer, length), which
// returns false on failure (this then returns false). The pieces are at most
// 1 MiB; `each` (when set) sees every piece after it was hashed and may stop
// the run by returning false.
using Md5Reader = std::function<bool(uint64_t off, uint8_t* buf, size_t n)>;
using Md5Piece = std::function<bool(uint64_t off, const uint8_t* buf, size_t n)>;
bool md5_range(uint64_t n, const Md5Reader& read, uint8_t digest[MD5_DIGEST_BYTES],
               const Md5Piece& each = {});

// MD5 of bytes [off, off + n) of an open file, read with pread.
bool md5_fd_range(int fd, uint64_t off, uint64_t n, uint8_t digest[MD5_DIGEST_BYTES]);

// An MD5 taken on the worker thread: add() and add_zeros() return at once and
// the data must stay unchanged until the next call of either, or of wait().
class CMd5Pipe {
public:
    explicit CMd5Pipe(bool threaded = CWorker::parallel());
    void add(const void* data, size_t n);
    void add_zeros(uint64_t n);
    // Waits for the hashing posted so far.
    void wait() { m_worker.wait(); }
    bool final(uint8_t digest[MD5_DIGEST_BYTES]);

private:
    CMd5 m_md5;
    CWorker m_worker;
};
