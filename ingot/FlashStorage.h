#pragma once
// The four flash layouts.
//
//   type      files                              IDBlock copies         fill
//   SLC NAND  idblock.img + one file per item    1 at 0                 0xFF
//   SPI NAND  idblock.img + one file per item    1 at 0                 0xFF
//   SPI NOR   out_image.bin                      64, next 128 after it  0xFF
//   eMMC      out_image.bin                      64 and 1088            0x00
//
// SLC NAND pages carry a spare area: unit k of a page (1024 data bytes) sits
// at k * 1056 with 4 spare bytes (unit 0: the page counter, little-endian;
// others 0xFF) and 28 bytes of BCH parity over the 1028 bytes; the rest of
// the page + spare is 0xFF. Files of the NAND types are padded to whole
// blocks (spare bytes not counted); SPI NOR and eMMC use 512-byte pages and
// blocks.
#include <memory>
#include <sys/uio.h>
#include <vector>

#include "common/worker.h"
#include "ingot/Storage.h"

class CSlcStorage : public CStorage {
public:
    CSlcStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                uint32_t oobBytes, std::string inputPath, std::string outputDir, bool twoKData,
                bool pageList);

    bool prepare_write_idblock() override;
    bool post_write_idblock() override;
    bool prepare_write_partition(const STRUCT_ZTIMAGE_ITEM& item) override;
    bool post_write_partition() override;
    // Always a whole page: every SLC writer hands whole pages (partitions go
    // through prepare_write_partition's own positioning, not the partial-page
    // padding of CStorage::fill_output_file), so length is not read.
    bool write_page(const uint8_t* data, uint32_t length) override;

protected:
    bool check_geometry() override;
    bool write_pages(const uint8_t* data, uint64_t count) override;
    bool write_fill_pages(uint64_t count) override;

    // Hands the pages laid out so far to the pipeline and waits until they
    // are written.
    bool finish_pages() override;
    // The pages of a raw item are read from the image by the pipeline's
    // first stage, on its threads, straight into the batches.
    int write_image_pages(uint64_t source, uint64_t count, CProgress& progress) override;

private:
    // Lays out one page in the current batch; a full batch goes to the
    // pipeline, whose first stage (on several threads) adds the parity while
    // the next batches are laid out, and whose second stage writes the
    // batches in order.
    bool append_page(const uint8_t* data);
    bool make_pipeline();
    bool write_page_run(const uint8_t* data, size_t stride, uint64_t count);
    void lay_out_page(uint8_t* raw, const uint8_t* data, uint32_t counter) const;
    void lay_out_spare(uint8_t* raw, uint32_t counter) const;
    void submit_batch();

    struct STRUCT_BATCH {
        std::unique_ptr<uint8_t[]> buf;  // every byte is laid out before use
        uint64_t pages = 0;
        // Pages the first stage reads from the image and lays out: their data
        // at source, the first page's counter.
        bool read = false;
        uint64_t source = 0;
        uint32_t counter = 0;
        std::vector<struct iovec> iov;  // where the read puts each unit's data
    };
    bool read_batch(STRUCT_BATCH& b) const;
    uint32_t m_oobUnitBytes = 32;
    uint32_t m_pageCounter = 0;
    uint8_t m_counterStep;
    size_t m_rawBytes = 0;        // page + spare
    uint64_t m_batchPages = 0;    // pages per batch
    std::vector<STRUCT_BATCH> m_batches;
    size_t m_cur = 0;             // the batch being laid out
    uint64_t m_curPages = 0;      // its pages so far
    bool m_bWriteFailed = false;  // set by the pipeline's second stage
    std::unique_ptr<CPipeline> m_pipe;  // last: its threads stop before the batches go
};

class CSpiStorage : public CStorage {
public:
    CSpiStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                uint32_t oobBytes, std::string inputPath, std::string outputDir, bool twoKData);

    bool prepare_write_idblock() override;
    bool post_write_idblock() override;
    bool prepare_write_partition(const STRUCT_ZTIMAGE_ITEM& item) override;
    bool post_write_partition() override;
};

class CNorStorage : public CStorage {
public:
    CNorStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                uint32_t oobBytes, std::string inputPath, std::string outputDir, bool twoKData);
    bool prepare_write_idblock() override;
};

class CEmmcStorage : public CStorage {
public:
    CEmmcStorage(INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB, uint32_t pageKiB,
                 uint32_t oobBytes, std::string inputPath, std::string outputDir, bool twoKData);
    bool prepare_write_idblock() override;
};

// The storage class for a flash type; null for FLASH_NONE.
std::unique_ptr<CStorage> make_storage(ENUM_FLASH_TYPE type, INPUT_FILE_FORMAT inputFormat,
                                       uint32_t blockKiB, uint32_t pageKiB, uint32_t oobBytes,
                                       const std::string& inputPath, const std::string& outputDir,
                                       bool twoKData, bool pageList);
