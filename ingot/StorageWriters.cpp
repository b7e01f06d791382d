// Partition writers: raw images, Android sparse images (expanded on the way,
// straight into the output), the parameter partition, and the whole job for
// the input formats "image" and "parameter".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/os/linux/platform.h"
#include "ingot/Storage.h"
#include "ingot/message.h"
#include "ingot/sparse_expand.h"

namespace {
// Upper bound for one read and for the pattern chunk in put_pattern, so memory use does not grow
// with the image. It must stay a multiple of 4 for the pattern words.
constexpr uint64_t kReadPiece = 1u << 20;
// Parameter data is text of a few KiB; anything far larger is not one.
constexpr uint64_t kMaxParamSize = 16u << 20;

// The last component of a path (the file name, extension kept).
std::string last_component(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

// Both callbacks capture this, so a stream built from the result must not outlive the storage
// object.
STRUCT_PAGE_OUTPUT CStorage::page_output()
{
    return {m_pageSize, m_fillByte, [this](const uint8_t* data, uint64_t count) { return write_pages(data, count); },
            [this](uint64_t count) { return write_fill_pages(count); }};
}

// Collects bytes into whole pages and hands them to the storage's page
// writers: whole runs go through in one call, a partial page waits in a page
// buffer, fill bytes become fill pages.
class CPageStream {
public:
    explicit CPageStream(STRUCT_PAGE_OUTPUT out) : m_out(std::move(out)), m_page(m_out.pageSize, m_out.fillByte) {}

    // Counts pages already handed to the output; bytes waiting in the page buffer are missing
    // until the page fills or finish() is called.
    uint64_t pages() const { return m_pages; }

    bool put(const uint8_t* p, uint64_t n)
    {
        const uint32_t pageBytes = m_out.pageSize;
        while (n > 0) {
            if (m_used == 0 && n >= pageBytes) {
                uint64_t whole = n / pageBytes;
                if (!m_out.writePages(p, whole))
                    return false;
                m_pages += whole;
                p += whole * pageBytes;
                n -= whole * pageBytes;
                continue;
            }
            size_t piece = static_cast<size_t>(std::min<uint64_t>(n, pageBytes - m_used));
            std::memcpy(m_page.data() + m_used, p, piece);
            m_used += piece;
            p += piece;
            n -= piece;
            if (m_used == pageBytes && !flush_page())
                return false;
        }
        return true;
    }

    bool put_fill(uint64_t n)
    {
        const uint32_t pageBytes = m_out.pageSize;
        if (m_used > 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(n, pageBytes - m_used));
            std::memset(m_page.data() + m_used, m_out.fillByte, piece);
            m_used += piece;
            n -= piece;
            if (m_used == pageBytes && !flush_page())
                return false;
            if (m_used > 0)
                return true;  // n is used up inside the partial page
        }
        if (n >= pageBytes) {
            if (!m_out.writeFillPages(n / pageBytes))
                return false;
            m_pages += n / pageBytes;
            n %= pageBytes;
        }
        std::memset(m_page.data(), m_out.fillByte, static_cast<size_t>(n));
        m_used = static_cast<size_t>(n);
        return true;
    }

    // n bytes of value repeated as 32-bit little-endian words; the last n % 4
    // bytes are fill bytes.
    bool put_pattern(uint32_t value, uint64_t n)
    {
        const uint8_t f = m_out.fillByte;
        // The fill byte repeated four times, for example 0xFF gives 0xFFFFFFFF. A pattern equal to
        // it takes the put_fill path and can become fill pages instead of data.
        const uint32_t fillWord = 0x01010101u * f;
        if (value == fillWord)
            return put_fill(n);
        // The chunk length is a multiple of 4, so repeating it keeps the words in step. For n
        // below 4 it is empty, and the loop below does not run because words is 0 as well.
        std::vector<uint8_t> chunk(std::min<uint64_t>(kReadPiece, n / 4 * 4));
        for (size_t i = 0; i + 4 <= chunk.size(); i += 4)
            put_le32(chunk.data() + i, value);
        uint64_t words = n / 4 * 4;
        while (words > 0) {
            uint64_t piece = std::min<uint64_t>(words, chunk.size());
            if (!put(chunk.data(), piece))
                return false;
            words -= piece;
        }
        return put_fill(n % 4);
    }

    // Pads a partial last page with fill bytes and writes it.
    bool finish()
    {
        // On a page boundary nothing is written, so an empty stream yields no page and a second
        // call after success has no effect.
        if (m_used == 0)
            return true;
        std::memset(m_page.data() + m_used, m_out.fillByte, m_page.size() - m_used);
        return flush_page();
    }

private:
    bool flush_page()
    {
        // Expects m_page to be filled completely. The counters change after the write succeeds, so
        // pages() does not include a failed page.
        if (!m_out.writePages(m_page.data(), 1))
            return false;
        ++m_pages;
        m_used = 0;
        return true;
    }

    // Must stay declared before m_page: the constructor moves its argument in here first and then
    // sizes m_page from this member.
    STRUCT_PAGE_OUTPUT m_out;
    std::vector<uint8_t> m_page;
    // Stays below the page size between successful calls, because a page is flushed as soon as it
    // is full.
    size_t m_used = 0;
    uint64_t m_pages = 0;
};

namespace {

class CStreamSink : public CSparseSink {
public:
    explicit CStreamSink(CPageStream& stream) : m_stream(stream) {}
    bool data(const uint8_t* p, size_t n) override { return m_stream.put(p, n); }
    bool fill(uint32_t value, uint64_t n) override { return m_stream.put_pattern(value, n); }
    // Such areas are written as fill, not skipped, so that the data behind them lands at the right
    // offset of the sequential output.
    bool dont_care(uint64_t n) override { return m_stream.put_fill(n); }

private:
    CPageStream& m_stream;
};

// The data of an update-image item, read through the image reader and never
// past the item's end.
class CItemSource : public CSparseSource {
public:
    // Positions are absolute offsets in the image, with m_end one past the item's last byte.
    CItemSource(const CZTImage& image, uint64_t start, uint64_t length)
        : m_image(image), m_pos(start), m_end(start + length) {}
    bool read(void* buffer, size_t n) override
    {
        // The bounds test runs before GetData, and the position moves after both succeed, so a
        // failed read leaves it where it was.
        if (!in_bounds(m_end, m_pos, n) || !m_image.GetData(m_pos, n, buffer))
            return false;
        m_pos += n;
        return true;
    }
    bool skip(uint64_t n) override
    {
        if (!in_bounds(m_end, m_pos, n))
            return false;
        m_pos += n;
        return true;
    }

private:
    const CZTImage& m_image;
    uint64_t m_pos;
    uint64_t m_end;
};

// Borrows the FILE; the caller keeps it open while the source is in use and closes it.
class CFileSource : public CSparseSource {
public:
    explicit CFileSource(FILE* f) : m_f(f) {}
    bool read(void* buffer, size_t n) override { return std::fread(buffer, 1, n, m_f) == n; }
    bool skip(uint64_t n) override
    {
        // Reads the bytes and drops them instead of seeking, so a file that ends too early is
        // noticed here; a seek past the end could succeed. Skipping 10 bytes takes reads of 4, 4
        // and 2.
        uint8_t tmp[4];
        while (n > 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(n, sizeof(tmp)));
            if (std::fread(tmp, 1, piece, m_f) != piece)
                return false;
            n -= piece;
        }
        return true;
    }

private:
    FILE* m_f;
};

// Internal to stream_data and the two write_image functions, which print their own message for it
// and return -2.
constexpr int kReadFailed = 1;

// Passes length bytes of source through the page stream, read at most
// kReadPiece at a time, and finishes the stream; the progress follows.
// 0; kReadFailed when a read fails (nothing printed); WRITE_ERR_OUTPUT when
// the output fails.
int stream_data(CSparseSource& source, uint64_t length, CPageStream& stream, CProgress& progress)
{
    // A length of 0 gives an empty buffer, skips the loop and writes no page.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, kReadPiece)));
    for (uint64_t done = 0; done < length;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
        if (!source.read(buffer.data(), piece))
            return kReadFailed;
        if (!stream.put(buffer.data(), piece))
            return WRITE_ERR_OUTPUT;
        done += piece;
        progress.update(stream.pages());
    }
    if (!stream.finish())
        return WRITE_ERR_OUTPUT;
    // The page padded by finish() was not counted inside the loop, so the progress needs this last
    // update.
    progress.update(stream.pages());
    return 0;
}

}  // namespace

bool CStorage::write_fill_up_to(uint64_t written, uint64_t pages, CProgress& progress)
{
    while (written < pages) {
        // Batches of 4096 pages let the progress move during long fills: from 100 up to 10000 the
        // batches are 4096, 4096 and 1708. Nothing is written when written has already reached
        // pages.
        uint64_t batch = std::min<uint64_t>(pages - written, 4096);
        if (!write_fill_pages(batch))
            return false;
        written += batch;
        progress.update(written);
    }
    return true;
}

int CStorage::write_partition(STRUCT_ZTIMAGE_ITEM& item, ENUM_IMAGE_TYPE type)
{
    // The GPT and parameter cases write from m_paramBuffer, which must be filled beforehand; the
    // other two read the item's data from the image. A value outside the four cases ends in -255.
    switch (type) {
    case IMAGE_GPT:
        return write_gpt(item);
    case IMAGE_PARAMETER:
        return write_parameter(item);
    case IMAGE_SPARSE:
        return write_sparse_image(item);
    case IMAGE_RAW:
        return write_image(item);
    }
    std::printf("Invalid image type\n");
    return -255;
}

int CStorage::write_non_update_image()
{
    if (m_inputFormat == INPUT_PARAMETER) {
        // The flag is also false when the file cannot be read, so the buffer step that follows has
        // to succeed before either writer runs.
        bool gpt = get_gpt_flag_from_file(m_strInputFile);
        if (!make_param_buffer_from_file(m_strInputFile))
            return -254;
        return gpt ? write_gpt() : write_parameter();
    }
    return is_sparse_image(m_strInputFile) ? write_sparse_image() : write_image();
}

int CStorage::write_image(const STRUCT_ZTIMAGE_ITEM& item)
{
    const std::string name = item_name(item);
    std::printf("writing %s...\n", name.c_str());
    const uint64_t length = item_data_size(item);
    const uint64_t dataPages = (length + m_pageSize - 1) / m_pageSize;
    uint64_t pages = dataPages;
    if (m_padToPartition && item.uiPartSize != ITEM_NO_FIXED_SIZE) {
        pages = partition_pages(item);
        if (dataPages > pages) {
            std::printf("partition size is too small\n");
            return -1;
        }
    }
    const uint64_t source = item_source(item);
    if (!m_imageObject->InPackage(source, length)) {
        std::printf("failed to get data from firmware\n");
        return -2;
    }

    CProgress progress("writing " + name + "...", pages, m_pageSize);
    // The whole pages, then the last one (its rest fill bytes).
    const uint64_t whole = length / m_pageSize;
    const uint64_t rest = length % m_pageSize;
    int ret = whole ? write_image_pages(source, whole, progress) : 0;
    if (ret == 0 && rest) {
        std::vector<uint8_t> last(m_pageSize, m_fillByte);
        if (!m_imageObject->GetData(source + whole * m_pageSize, rest, last.data()))
            ret = kReadFailed;
        else if (!write_pages(last.data(), 1))
            ret = WRITE_ERR_OUTPUT;
        else
            progress.update(dataPages);
    }
    if (ret == kReadFailed) {
        std::printf("failed to get data from firmware\n");
        return -2;
    }
    if (ret != 0)
        return ret;
    if (!write_fill_up_to(dataPages, pages, progress))
        return WRITE_ERR_OUTPUT;
    m_partPages = pages;
    CProgress::finish("writing " + name + "...OK");
    return 0;
}

int CStorage::write_image_pages(uint64_t source, uint64_t count, CProgress& progress)
{
    CPageStream stream(page_output());
    CItemSource data(*m_imageObject, source, count * m_pageSize);
    return stream_data(data, count * m_pageSize, stream, progress);
}

int CStorage::write_image()
{
    const std::string name = last_component(m_strInputFile);
    int64_t size = get_file_size(m_strInputFile);
    std::printf("writing %s...\n", name.c_str());
    FilePtr f(std::fopen(m_strInputFile.c_str(), "rb"));
    if (!f || size < 0) {
        std::printf("failed to open %s,err=%d\n", m_strInputFile.c_str(), errno);
        return -1;
    }
    // The length is fixed here; a file that turns out shorter while it is read ends in
    // kReadFailed, not in a shorter image.
    const uint64_t length = static_cast<uint64_t>(size);
    const uint64_t pages = (length + m_pageSize - 1) / m_pageSize;
    CPageStream stream(page_output());
    CProgress progress("writing " + name + "...", pages, m_pageSize);
    CFileSource data(f.get());
    int ret = stream_data(data, length, stream, progress);
    if (ret == kReadFailed) {
        std::printf("failed to read %s,err=%d\n", m_strInputFile.c_str(), errno);
        return -2;
    }
    if (ret != 0)
        return ret;
    m_partPages = pages;
    CProgress::finish("writing " + name + "...OK");
    return 0;
}

bool CStorage::is_sparse_image(const STRUCT_ZTIMAGE_ITEM& item)
{
    // Data shorter than the header cannot be sparse and is treated as raw without a message.
    if (item_data_size(item) < sizeof(STRUCT_SPARSE_HEADER))
        return false;
    uint8_t head[sizeof(STRUCT_SPARSE_HEADER)];
    if (!m_imageObject->GetData(item_source(item), sizeof(head), head)) {
        std::printf("failed to get sparse info\n");
        return false;
    }
    return get_le32(head) == SPARSE_HEADER_MAGIC;
}

bool CStorage::is_sparse_image(const std::string& path)
{
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        std::printf("failed to open %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    uint8_t head[sizeof(STRUCT_SPARSE_HEADER)];
    if (std::fread(head, 1, sizeof(head), f.get()) != sizeof(head))
        return false;
    return get_le32(head) == SPARSE_HEADER_MAGIC;
}

// Expands the chunks of source straight into the output, printing the
// extraction progress, then writes fill pages up to `pages` (when larger than
// the data) with the writing progress. Returns the sparse_expand code.
int CStorage::expand_sparse(const STRUCT_SPARSE_HEADER& header, CSparseSource& source,
                            const std::string& name, uint64_t pages)
{
    // Widened before multiplying, since 4096-byte blocks times 2000000 blocks is 8192000000 and
    // does not fit 32 bits.
    const uint64_t expandedSize = static_cast<uint64_t>(header.blk_sz) * header.total_blks;
    std::printf("extracting %s...\n", name.c_str());
    CPageStream stream(page_output());
    CStreamSink sink(stream);
    CProgress extracting("extracting... " + name + "...", expandedSize);
    uint64_t expanded = 0;
    // The source must stand just behind the file header, where both callers leave it. The pages go
    // to the output during this call, so an error in a later chunk leaves the earlier ones
    // written.
    int r = sparse_expand(header, source, sink, [&](uint64_t done) { extracting.update(done); },
                          &expanded);
    if (r != 0)
        return r;
    if (!stream.finish())
        return WRITE_ERR_OUTPUT;

    progress_clear();  // the terminal line on standard error, before the text
    std::printf("\n");
    // The file variant passes 0, meaning no padding; raising it to the written count makes the
    // fill step do nothing.
    if (pages < stream.pages())
        pages = stream.pages();
    CProgress writing("writing " + name + "...", pages, m_pageSize);
    writing.update(stream.pages());
    if (!write_fill_up_to(stream.pages(), pages, writing))
        return WRITE_ERR_OUTPUT;
    m_partPages = pages;
    CProgress::finish("writing " + name + "...OK");
    return 0;
}

int CStorage::write_sparse_image(const STRUCT_ZTIMAGE_ITEM& item)
{
    const std::string name = item_name(item);
    std::printf("writing %s...\n", name.c_str());
    const uint64_t source = item_source(item);
    const uint64_t length = item_data_size(item);
    STRUCT_SPARSE_HEADER header{};
    if (length < sizeof(header) || !m_imageObject->GetData(source, sizeof(header), &header)) {
        std::printf("failed to get sparse header\n");
        return -1;
    }
    const uint64_t expandedSize = static_cast<uint64_t>(header.blk_sz) * header.total_blks;
    uint64_t pages = (expandedSize + m_pageSize - 1) / m_pageSize;
    if (m_padToPartition && item.uiPartSize != ITEM_NO_FIXED_SIZE) {
        // Decided from the size the header declares, before anything is expanded or written.
        if (pages > partition_pages(item)) {
            std::printf("partition size is too small\n");
            return -2;
        }
        pages = partition_pages(item);
    }
    // The length test above keeps this subtraction from wrapping around.
    CItemSource chunks(*m_imageObject, source + sizeof(header), length - sizeof(header));
    return expand_sparse(header, chunks, name, pages);
}

int CStorage::write_sparse_image()
{
    const std::string name = last_component(m_strInputFile);
    std::printf("writing %s...\n", name.c_str());
    std::vector<char> streamBuffer(kReadPiece);  // outlives the stream that uses it
    FilePtr f(std::fopen(m_strInputFile.c_str(), "rb"));
    if (!f) {
        std::printf("failed to open %s,err=%d\n", m_strInputFile.c_str(), errno);
        return -1;
    }
    // Has to come before the first read on the stream. The large buffer also spares
    // CFileSource::skip a system call for each of its 4-byte reads.
    std::setvbuf(f.get(), streamBuffer.data(), _IOFBF, streamBuffer.size());
    STRUCT_SPARSE_HEADER header{};
    if (std::fread(&header, 1, sizeof(header), f.get()) != sizeof(header)) {
        std::printf("failed to get sparse header\n");
        return -1;
    }
    const uint64_t expandedSize = static_cast<uint64_t>(header.blk_sz) * header.total_blks;
    // There is no partition to compare with here, so the limit is the device counted from its
    // start, tested before the first write.
    const uint64_t room = device_bytes_from(0);
    if (expandedSize > room) {
        std::printf("%s needs %llu bytes, more than the %llu bytes of the device\n", name.c_str(),
                    static_cast<unsigned long long>(expandedSize),
                    static_cast<unsigned long long>(room));
        return WRITE_ERR_TOO_LARGE;
    }
    CFileSource chunks(f.get());
    return expand_sparse(header, chunks, name, 0);
}

// m_paramSize must be set first, and data must hold that many bytes. 5000 bytes with 2048-byte
// pages give a buffer of 6144, the last 1144 being zeros and not the fill byte. An empty parameter
// gives an empty buffer, and data is not touched.
bool CStorage::make_param_buffer(const uint8_t* data)
{
    uint64_t pages = (static_cast<uint64_t>(m_paramSize) + m_pageSize - 1) / m_pageSize;
    m_paramBuffer.assign(static_cast<size_t>(pages * m_pageSize), 0);
    if (m_paramSize)
        std::memcpy(m_paramBuffer.data(), data, m_paramSize);
    return true;
}

bool CStorage::make_param_buffer_from_entry(const STRUCT_ZTIMAGE_ITEM& item)
{
    const uint64_t length = item_data_size(item);
    // Tested before the cast below, which would cut a length above 32 bits.
    if (length > kMaxParamSize)
        return false;
    m_paramSize = static_cast<uint32_t>(length);
    std::vector<uint8_t> data(m_paramSize);
    if (m_paramSize && !m_imageObject->GetData(item_source(item), m_paramSize, data.data()))
        return false;
    return make_param_buffer(data.data());
}

bool CStorage::make_param_buffer_from_file(const std::string& path)
{
    int64_t size = get_file_size(path);
    if (size < 0) {
        std::printf("failed to get size %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    if (static_cast<uint64_t>(size) > kMaxParamSize) {
        // No system call failed here, so errno would say nothing useful and a fitting code is
        // printed instead; the short read below does the same with EIO.
        std::printf("failed to open %s,err=%d\n", path.c_str(), EFBIG);
        return false;
    }
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        std::printf("failed to open %s,err=%d\n", path.c_str(), errno);
        return false;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (std::fread(data.data(), 1, data.size(), f.get()) != data.size()) {
        std::printf("failed to open %s,err=%d\n", path.c_str(), EIO);
        return false;
    }
    // Set after the whole file was read, so a failure above leaves the earlier size and buffer
    // matching.
    m_paramSize = static_cast<uint32_t>(size);
    return make_param_buffer(data.data());
}

int CStorage::write_parameter(const STRUCT_ZTIMAGE_ITEM& item)
{
    const uint64_t partPages = partition_pages(item);
    const uint64_t paramPages = (static_cast<uint64_t>(m_paramSize) + m_pageSize - 1) / m_pageSize;
    std::printf("writing parameter...\n");
    uint64_t slot = partPages / 8, copies = 8;
    if (slot < paramPages) {
        slot = partPages / 4;
        copies = 4;
    }
    if (slot < paramPages) {
        std::printf("partition size is too small\n");
        return -1;
    }
    for (uint64_t c = 0; c < copies; ++c) {
        if (paramPages && !write_pages(m_paramBuffer.data(), paramPages))
            return WRITE_ERR_OUTPUT;
        if (slot > paramPages && !write_fill_pages(slot - paramPages))
            return WRITE_ERR_OUTPUT;
    }
    if (partPages > slot * copies && !write_fill_pages(partPages - slot * copies))
        return WRITE_ERR_OUTPUT;
    m_partPages = partPages;
    CProgress::finish("writing parameter...OK");
    return 0;
}

int CStorage::write_parameter()
{
    const uint64_t paramPages = (static_cast<uint64_t>(m_paramSize) + m_pageSize - 1) / m_pageSize;
    std::printf("writing parameter...\n");
    if (paramPages && !write_pages(m_paramBuffer.data(), paramPages))
        return WRITE_ERR_OUTPUT;
    m_partPages = paramPages;
    CProgress::finish("writing parameter...OK");
    return 0;
}
