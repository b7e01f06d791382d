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

private:
    bool write_one_page(const uint8_t* data);
    // Pages data, data + stride, ... in batches whose parity the worker
    // computes while the batch before is written.
    bool write_page_run(const uint8_t* data, size_t stride, uint64_t count);
    void lay_out_page(uint8_t* raw, const uint8_t* data);

    uint32_t m_oobUnitBytes = 32;
    uint32_t m_pageCounter = 0;
    uint8_t m_counterStep;
    std::vector<uint8_t> m_rawPage;  // page + spare
    std::vector<uint8_t> m_batch[2];
    CWorker m_worker;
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
