/*
 * Writes flash images for four media, each a CStorage with its own fill byte, padding and IDBlock
 * placement. SLC NAND does the most: its pages get system bytes and BCH parity, and pass in
 * batches through a pipeline that encodes them and then writes them out. Pages come either one at
 * a time from memory, gathered into the current batch, or as a run that the pipeline reads from
 * the image itself. For both NAND types the prepare step opens the output and the post step fills
 * up the last block and closes it; the NOR and eMMC classes here only size and place the IDBlock.
 */
#include "ingot/FlashStorage.h"

#include <cstdio>
#include <cstring>

#include "common/bch.h"
#include "common/bytes.h"
#include "ingot/message.h"

namespace {

// Raw pages encoded and written as one piece, straight (not through the
// output file's buffer): just under 1 MiB, the writes eccforge makes of the
// same pages, so that the two meet the page cache alike.
constexpr size_t kBatchBytes = 1u << 20;
constexpr size_t kBatches = 8;            // in the ring: laid out, encoded, written and to spare

uint32_t round_up(uint32_t value, uint32_t unit)
{
    if (unit == 0)
        return value;
    // The sum is made in 64 bits so that a value near the 32-bit limit cannot wrap to a small one;
    // a result too large is held at UINT32_MAX. For example, 5 in units of 4 gives 8.
    uint64_t r = (static_cast<uint64_t>(value) + unit - 1) / unit * unit;
    return static_cast<uint32_t>(std::min<uint64_t>(r, UINT32_MAX));
}

}  // namespace

// ---- SLC NAND ----

CSlcStorage::CSlcStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                         uint32_t oobBytes, std::string inputPath, std::string outputDir,
                         bool twoKData, bool pageList)
    : CStorage(FLASH_SLC, inputFormat, blockKiB, pageKiB, oobBytes, std::move(inputPath),
               std::move(outputDir), twoKData),
      m_counterStep(pageList ? 1 : 4)
{
    // 0xFF is what erased NAND reads as, so padding looks like unwritten flash.
    m_fillByte = 0xFF;
    m_padToPartition = false;
    bch_init(16);
}

bool CSlcStorage::check_geometry()
{
    // One unit covers two sectors, and the spare area must have room for the extra bytes of every
    // unit.
    uint32_t units = m_pageSectors / 2;
    if (static_cast<uint64_t>(m_oobSize) < static_cast<uint64_t>(units) * m_oobUnitBytes) {
        print_error("size of oob is not enough");
        return false;
    }
    // Set only once the geometry has passed, so make_pipeline can tell from this size whether the
    // check is still to be made.
    m_rawBytes = static_cast<size_t>(m_pageSize) + m_oobSize;
    return true;
}

// A page as it goes to the flash: units of data, system bytes (the page
// counter in the first unit) and room for the parity, spare bytes 0xFF.
void CSlcStorage::lay_out_page(uint8_t* raw, const uint8_t* data, uint32_t counter) const
{
    const uint32_t units = m_pageSize / BCH_DATA_BYTES;
    for (uint32_t k = 0; k < units; ++k)
        std::memcpy(raw + static_cast<size_t>(k) * BCH_UNIT_BYTES, data + static_cast<size_t>(k) * BCH_DATA_BYTES,
                    BCH_DATA_BYTES);
    lay_out_spare(raw, counter);
}

// Everything of a page but its data: every byte is set once, the parity
// room by the encoder.
void CSlcStorage::lay_out_spare(uint8_t* raw, uint32_t counter) const
{
    const uint32_t units = m_pageSize / BCH_DATA_BYTES;
    for (uint32_t k = 0; k < units; ++k) {
        uint8_t* system = raw + static_cast<size_t>(k) * BCH_UNIT_BYTES + BCH_DATA_BYTES;
        if (k == 0)
            put_le32(system, counter);
        else
            std::memset(system, 0xFF, BCH_SYSTEM_BYTES);
    }
    const size_t laid = static_cast<size_t>(units) * BCH_UNIT_BYTES;
    // Whatever the spare area holds beyond the last unit. The buffers start uninitialised, so
    // without this stale memory would reach the image.
    std::memset(raw + laid, 0xFF, m_rawBytes - laid);
}

// The pages of a batch marked read: their data read from the image straight
// into the units, one scattered read for the batch, and the rest laid out.
bool CSlcStorage::read_batch(STRUCT_BATCH& b) const
{
    const uint32_t units = m_pageSize / BCH_DATA_BYTES;
    for (uint64_t j = 0; j < b.pages; ++j) {
        uint8_t* raw = b.buf.get() + j * m_rawBytes;
        // Each entry points at the data part of one unit, so the read leaves gaps for the system
        // bytes and parity, and no page needs a copy.
        for (uint32_t k = 0; k < units; ++k)
            b.iov[j * units + k] = {raw + static_cast<size_t>(k) * BCH_UNIT_BYTES, BCH_DATA_BYTES};
        // Each page's counter follows from the batch's first one, so batches can be prepared in
        // any order: from 400 with a step of 4, page 3 gets 412. The step is 1 with a page list
        // and 4 without.
        lay_out_spare(raw, b.counter + static_cast<uint32_t>(j) * m_counterStep);
    }
    // The last batch of a run may be short, so only the entries of its own pages are passed, not
    // the whole vector.
    return m_imageObject->GetDataScattered(b.source, b.iov.data(), static_cast<size_t>(b.pages) * units);
}

// Builds the ring and its threads on first use; later calls return at once. The batch size is
// fixed from the raw page size at that point.
bool CSlcStorage::make_pipeline()
{
    if (m_rawBytes != static_cast<size_t>(m_pageSize) + m_oobSize && !check_geometry())
        return false;
    if (m_pipe)
        return true;
    // At least one page, even if a raw page exceeds the batch size. With 2048 + 64 bytes a page is
    // 2112 bytes, and 1048576 / 2112 gives 496 pages.
    m_batchPages = std::max<uint64_t>(1, kBatchBytes / m_rawBytes);
    m_batches.resize(kBatches);
    const uint32_t units = m_pageSize / BCH_DATA_BYTES;
    for (STRUCT_BATCH& b : m_batches) {
        b.buf.reset(new uint8_t[static_cast<size_t>(m_batchPages * m_rawBytes)]);
        b.iov.resize(static_cast<size_t>(m_batchPages) * units);
    }
    m_pipe = std::make_unique<CPipeline>(
        m_batches.size(),
        [this, units](size_t slot) {
            STRUCT_BATCH& b = m_batches[slot];
            // Batches filled by append_page already hold their data; only those of
            // write_image_pages are read here.
            if (b.read && !read_batch(b))
                return false;
            for (uint64_t j = 0; j < b.pages; ++j)
                for (uint32_t u = 0; u < units; ++u) {
                    uint8_t* unit = b.buf.get() + j * m_rawBytes + static_cast<size_t>(u) * BCH_UNIT_BYTES;
                    // Encodes in place: data and system bytes must be laid out before, and the
                    // parity goes into the room left in the same unit.
                    bch_encode(unit, unit);
                }
            return true;
        },
        [this](size_t slot) {
            const STRUCT_BATCH& b = m_batches[slot];
            if (!m_outFile.write(b.buf.get(), b.pages * m_rawBytes)) {
                // Remembered apart from the pipeline's own failure, so that write_image_pages can
                // tell a failed write from a failed read.
                m_bWriteFailed = true;
                return false;
            }
            return true;
        },
        std::min(3u, std::max(1u, CWorker::cores() - 1)));
    return true;
}

// Success means the page was laid out, not that it is in the file. A later encoding or write
// failure shows at the next call or in finish_pages.
bool CSlcStorage::append_page(const uint8_t* data)
{
    if (!make_pipeline() || m_pipe->failed())
        return false;
    // No pages in hand means no slot is held, so one is taken from the ring. Its read flag must be
    // cleared, as write_image_pages may have used the slot last and the stale flag would overwrite
    // these pages with image data.
    if (m_curPages == 0) {
        m_cur = m_pipe->acquire();
        m_batches[m_cur].read = false;
    }
    lay_out_page(m_batches[m_cur].buf.get() + m_curPages * m_rawBytes, data, m_pageCounter);
    m_pageCounter += m_counterStep;
    if (++m_curPages == m_batchPages)
        submit_batch();
    return true;
}

int CSlcStorage::write_image_pages(uint64_t source, uint64_t count, CProgress& progress)
{
    // In this mode a page is split into several, which the direct read into the units cannot do.
    if (m_twoKData)
        return CStorage::write_image_pages(source, count, progress);
    if (!make_pipeline())
        return WRITE_ERR_OUTPUT;
    // The pages before written first: the output file is then this
    // thread's to ask, and allocates the whole run at once.
    if (!finish_pages())
        return WRITE_ERR_OUTPUT;
    m_outFile.reserve(count * m_rawBytes);
    for (uint64_t done = 0; done < count;) {
        if (m_pipe->failed())
            break;
        // append_page holds no batch at this point, since finish_pages has submitted any partial
        // one, so m_cur is free to be reused.
        STRUCT_BATCH& b = m_batches[m_cur = m_pipe->acquire()];
        b.read = true;
        b.pages = std::min<uint64_t>(m_batchPages, count - done);
        b.source = source + done * m_pageSize;
        // The counter is fixed here, in file order, before the batch is handed over. For 1000
        // pages in batches of 496 with a step of 4 and a start of 0, the batches begin at 0, 1984
        // and 3968, the last with 8 pages.
        b.counter = m_pageCounter;
        m_pageCounter += static_cast<uint32_t>(b.pages) * m_counterStep;
        m_pipe->submit();
        done += b.pages;
        // Counts pages submitted; the last batches may still be on their way to the file.
        progress.update(done);
    }
    // A read that failed stopped the batches from it on (the ones before
    // are written); the base's codes: 1 a read, WRITE_ERR_OUTPUT a write.
    if (!m_pipe->finish())
        return m_bWriteFailed ? WRITE_ERR_OUTPUT : 1;
    return 0;
}

void CSlcStorage::submit_batch()
{
    // The page count must be set before submit, as the pipeline's steps read it. Clearing
    // m_curPages afterwards makes the next append_page take a new slot.
    m_batches[m_cur].pages = m_curPages;
    m_pipe->submit();
    m_curPages = 0;
}

bool CSlcStorage::finish_pages()
{
    // Without a pipeline no page was ever appended, so there is nothing to wait for.
    if (!m_pipe)
        return true;
    if (m_curPages > 0)
        submit_batch();
    return m_pipe->finish();
}

bool CSlcStorage::write_page_run(const uint8_t* data, size_t stride, uint64_t count)
{
    if (m_twoKData) {
        for (uint64_t i = 0; i < count; ++i)
            if (!write_page(data + i * stride, m_pageSize))
                return false;
        return true;
    }
    // A stride of 0 repeats the same page, which is how write_fill_pages pads without a large
    // buffer.
    for (uint64_t i = 0; i < count; ++i)
        if (!append_page(data + i * stride))
            return false;
    return true;
}

// Takes m_pageSize bytes whatever length says, so data must hold a full page. In two-K mode each
// 2048-byte piece becomes a page of its own with the rest filled: a 4096-byte page yields two,
// each with its own counter.
bool CSlcStorage::write_page(const uint8_t* data, uint32_t /*length*/)
{
    if (!m_twoKData)
        return append_page(data);
    std::vector<uint8_t> page(m_pageSize);
    for (uint32_t used = 0; used < m_pageSize;) {
        uint32_t piece = std::min<uint32_t>(2048, m_pageSize - used);
        std::memset(page.data(), m_fillByte, page.size());
        std::memcpy(page.data(), data + used, piece);
        if (!append_page(page.data()))
            return false;
        used += piece;
    }
    return true;
}

bool CSlcStorage::write_pages(const uint8_t* data, uint64_t count)
{
    return write_page_run(data, m_pageSize, count);
}

bool CSlcStorage::write_fill_pages(uint64_t count)
{
    return write_page_run(m_fillPage.data(), 0, count);
}

bool CSlcStorage::prepare_write_idblock()
{
    if (!open_output(output_path("idblock.img")))
        return false;
    // k is the number of flash pages that write_page makes of one page, for example 2 for 4096
    // bytes in two-K mode.
    const uint64_t k = m_twoKData ? (m_pageSize + 2047) / 2048 : 1;
    uint64_t written = (static_cast<uint64_t>(m_idbSectors) + m_pageSectors - 1) / m_pageSectors *
                       m_pageSectors * k;
    if (written == 0 || written % m_blockSectors == 0) {
        m_idbPadPages = 0;
    } else {
        uint64_t rounded = (written + m_blockSectors - 1) / m_blockSectors * m_blockSectors;
        // Rounds up to whole write_page calls, each covering k pages. With 100 IDBlock sectors, 8
        // per page, 512 per block and k = 2, written is 208, 304 sectors are missing, and 303 / 8
        // / 2 + 1 gives 19 calls of 16 sectors.
        m_idbPadPages = static_cast<uint32_t>((rounded - written - 1) / m_pageSectors / k + 1);
    }
    use_idb_placement(IDB_MEDIUM_NAND);
    m_pageCounter = 0;
    return true;
}

bool CSlcStorage::post_write_idblock()
{
    bool ok = true;
    for (uint32_t i = 0; i < m_idbPadPages && ok; ++i)
        ok = write_page(m_fillPage.data(), m_pageSize);
    // close_output comes first in the expression so that the file is closed even when padding
    // failed.
    ok = close_output() && ok;
    m_pageCounter = 0;
    return ok;
}

bool CSlcStorage::prepare_write_partition(const STRUCT_ZTIMAGE_ITEM& item)
{
    m_pageCounter = 0;
    m_partPages = 0;
    return open_partition_file(item);
}

bool CSlcStorage::post_write_partition()
{
    bool ok = true;
    uint64_t written = m_partPages * m_pageSectors;
    // An empty partition gets no padding. With 4 sectors per page and 256 per block, 100 pages are
    // 400 sectors, and 28 fill pages bring them to 512.
    if (written != 0 && written % m_blockSectors != 0) {
        uint64_t rounded = (written + m_blockSectors - 1) / m_blockSectors * m_blockSectors;
        uint64_t pad = (rounded - written - 1) / m_pageSectors + 1;
        ok = write_fill_pages(pad);
    }
    ok = close_output() && ok;
    m_pageCounter = 0;
    m_partPages = 0;
    return ok;
}

// ---- SPI NAND ----

CSpiStorage::CSpiStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                         uint32_t oobBytes, std::string inputPath, std::string outputDir,
                         bool twoKData)
    : CStorage(FLASH_SPINAND, inputFormat, blockKiB, pageKiB, oobBytes, std::move(inputPath),
               std::move(outputDir), twoKData)
{
    m_fillByte = 0xFF;
    m_padToPartition = false;
}

bool CSpiStorage::prepare_write_idblock()
{
    if (!open_output(output_path("idblock.img")))
        return false;
    use_idb_placement(IDB_MEDIUM_NAND);
    return true;
}

bool CSpiStorage::post_write_idblock()
{
    // With no file open there is nothing to align, and that alone is no failure.
    bool ok = !m_outFile.is_open() || align_to_block();
    return close_output() && ok;
}

bool CSpiStorage::prepare_write_partition(const STRUCT_ZTIMAGE_ITEM& item)
{
    return open_partition_file(item);
}

bool CSpiStorage::post_write_partition()
{
    return post_write_idblock();
}

// ---- SPI NOR ----

CNorStorage::CNorStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                         uint32_t oobBytes, std::string inputPath, std::string outputDir,
                         bool twoKData)
    : CStorage(FLASH_SPINOR, inputFormat, blockKiB, pageKiB, oobBytes, std::move(inputPath),
               std::move(outputDir), twoKData)
{
    use_sector_geometry(0xFF);
}

bool CNorStorage::prepare_write_idblock()
{
    // Whole blocks, and at least one: with 128 sectors per block, 0 becomes 128 and 130 becomes
    // 256. The outer max is needed because round_up leaves 0 as it is.
    m_idbSectors = std::max(round_up(m_idbSectors, m_blockSectors), m_blockSectors);
    use_idb_placement(IDB_MEDIUM_SPINOR);
    return true;
}

// ---- eMMC ----

CEmmcStorage::CEmmcStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                           uint32_t oobBytes, std::string inputPath, std::string outputDir,
                           bool twoKData)
    : CStorage(FLASH_EMMC, inputFormat, blockKiB, pageKiB, oobBytes, std::move(inputPath),
               std::move(outputDir), twoKData)
{
    // Padding here is zeros, unlike the 0xFF of the other three media.
    use_sector_geometry(0x00);
}

bool CEmmcStorage::prepare_write_idblock()
{
    m_idbSectors = std::max(round_up(m_idbSectors, m_blockSectors), m_blockSectors);
    use_idb_placement(IDB_MEDIUM_EMMC);
    return true;
}

// Only the SLC class takes pageList; the others ignore it. FLASH_NONE or an unknown type gives
// nullptr, which the caller must check for.
std::unique_ptr<CStorage> make_storage(ENUM_FLASH_TYPE type, INPUT_FILE_FORMAT inputFormat,
                                       uint32_t blockKiB, uint32_t pageKiB, uint32_t oobBytes,
                                       const std::string& inputPath, const std::string& outputDir,
                                       bool twoKData, bool pageList)
{
    switch (type) {
    case FLASH_SLC:
        return std::make_unique<CSlcStorage>(inputFormat, blockKiB, pageKiB, oobBytes, inputPath,
                                             outputDir, twoKData, pageList);
    case FLASH_SPINAND:
        return std::make_unique<CSpiStorage>(inputFormat, blockKiB, pageKiB, oobBytes, inputPath,
                                             outputDir, twoKData);
    case FLASH_SPINOR:
        return std::make_unique<CNorStorage>(inputFormat, blockKiB, pageKiB, oobBytes, inputPath,
                                             outputDir, twoKData);
    case FLASH_EMMC:
        return std::make_unique<CEmmcStorage>(inputFormat, blockKiB, pageKiB, oobBytes, inputPath,
                                              outputDir, twoKData);
    case FLASH_NONE:
        break;
    }
    return nullptr;
}
