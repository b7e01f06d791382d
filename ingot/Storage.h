#pragma once
// CStorage: the base of the four flash layouts. It holds the geometry, the
// input and output paths, the open output file, the update-image reader and
// the state of one image-creation run, and offers the page-level output every
// writer uses. Subclasses (FlashStorage.h) decide how a page looks, where the
// IDBlock goes and whether each partition gets a file of its own.
//
// Writer return codes: 0 ok; -1 partition too small / sparse header unreadable
// / file not openable; -2 data read failed (raw), partition too small
// (sparse), gpt text without partition list; -3 temporary output not
// creatable, gpt too large; -4, -5, -6 sparse chunk header, raw data, fill
// value unreadable; -7 malformed sparse image; -8 writing the output failed;
// -9 gpt partition list refused (check_gpt_list); -10 a sparse image that
// expands beyond the device; -254 parameter file not loadable; -255 unknown
// image type. -9 and -10 come before anything is written.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/formats/idblock.h"
#include "ingot/ZTImage.h"
#include "ingot/gpt_writer.h"
#include "ingot/ingot_types.h"
#include "ingot/message.h"
#include "ingot/outfile.h"
#include "ingot/sparse_expand.h"

constexpr int WRITE_ERR_MALFORMED = -7;
constexpr int WRITE_ERR_OUTPUT = -8;
constexpr int WRITE_ERR_TOO_LARGE = -10;


// The page output a CPageStream feeds: the geometry it cuts bytes to and the
// storage's page writers (CStorage::page_output).
struct STRUCT_PAGE_OUTPUT {
    uint32_t pageSize;
    uint8_t fillByte;
    std::function<bool(const uint8_t* data, uint64_t count)> writePages;
    std::function<bool(uint64_t count)> writeFillPages;
};

class CStorage {
public:
    CStorage(ENUM_FLASH_TYPE flashType, INPUT_FILE_FORMAT inputFormat, uint32_t blockKiB,
             uint32_t pageKiB, uint32_t oobBytes, std::string inputPath, std::string outputDir,
             bool twoKData);
    virtual ~CStorage();
    CStorage(const CStorage&) = delete;
    CStorage& operator=(const CStorage&) = delete;

    // IDBlock length in sectors for the standard (headSectors 0) or new form.
    virtual uint32_t compute_idb_total_sector(uint32_t dataSectors, uint32_t bootSectors,
                                              uint32_t headSectors);
    virtual bool prepare_write_idblock() { return true; }
    virtual bool post_write_idblock() { return true; }
    // Positions the output at the partition's offset (SPI NOR, eMMC).
    virtual bool prepare_write_partition(const STRUCT_ZTIMAGE_ITEM& item);
    virtual bool post_write_partition() { return true; }
    // Appends one page (see the 2K layout in Storage.cpp).
    virtual bool write_page(const uint8_t* data, uint32_t length);
    // Loads the input and opens "out_image.bin" where the layout needs it.
    // Prints its own message and returns false on failure.
    bool storage_init();

    bool create_image();
    // SPI NOR and eMMC: the size of the device the image is for, in
    // sectors (at least gpt::kMinDeviceSectors). Its GPT then describes that
    // device, and the backup table is written at its end, so the image is
    // the whole device. Without it the GPT describes GPT_DISK_SECTORS
    // sectors and only the primary table is written.
    void set_device_sectors(uint64_t sectors) { m_deviceSectors = sectors; }

    // Part of the run exposed for tests.
    uint32_t page_size() const { return m_pageSize; }
    CZTImage* image() { return m_imageObject.get(); }

protected:
    // Refuses a geometry the layout cannot write (checked before any output).
    virtual bool check_geometry() { return true; }
    // count whole pages, contiguous at data / of m_fillByte.
    virtual bool write_pages(const uint8_t* data, uint64_t count);
    virtual bool write_fill_pages(uint64_t count);
    // count whole pages of the input image's bytes at source (the data of a
    // raw item). 0; 1 when a read fails (nothing printed); WRITE_ERR_OUTPUT
    // when the output fails. The base reads them in pieces for write_pages.
    virtual int write_image_pages(uint64_t source, uint64_t count, CProgress& progress);
    // A layout that writes its pages behind the caller's back (SLC NAND)
    // has them all written here; called before the output file is measured,
    // moved in or closed. false when a write failed.
    virtual bool finish_pages() { return true; }

    // write_pages and write_fill_pages with the geometry, for CPageStream.
    STRUCT_PAGE_OUTPUT page_output();

    bool fill_output_file(uint64_t offset);
    bool align_to_block();
    // Opens a file for output, closing the previous one first. Prints
    // "failed to create <path>,err=<n>" on failure.
    bool open_output(const std::string& path);
    // Puts every finished output in place and says so; the outputs of a run
    // that stops before this stay as they were.
    bool report_done();
    bool close_output();
    std::string output_path(const std::string& fileName) const;
    // The file of one partition (NAND layouts): its name up to the first ":"
    // plus ".img". false for a name that could leave the output directory.
    static bool partition_file_name(const std::string& name, std::string& file);
    // Opens that file; an unsafe name is refused with its message.
    bool open_partition_file(const STRUCT_ZTIMAGE_ITEM& item);
    // Bytes from startSector to the end of the device the geometry
    // describes, or the device of set_device_sectors (see Storage.cpp);
    // gpt: the image carries a GPT, whose tables take their sectors.
    uint64_t device_bytes_from(uint64_t startSector, bool gpt = false) const;
    // The checks of an update-image run made before anything is written:
    // the GPT partition list, the output file names and the size of every
    // item. Prints the refusal and returns false.
    bool check_update_items(const std::vector<STRUCT_ZTIMAGE_ITEM>& items,
                            const std::vector<bool>& sparse, const STRUCT_ZTIMAGE_ITEM* param);
    // Its steps: the GPT partition list of the parameter item (gpt set to
    // its GPT flag), and the room of one item on the flash.
    bool check_gpt_item(const STRUCT_ZTIMAGE_ITEM* param, bool& gpt);
    bool check_item_room(const STRUCT_ZTIMAGE_ITEM& item, bool sparse, const std::string& name, bool gpt);
    // The steps of create_image for an update image: the item table (its
    // refusal printed), which item is the parameter (returned, or null),
    // whether an env item is there and which items are sparse; then the
    // IDBlock and the parameter data ahead of the partitions (or the env
    // layout's start); then every item on the flash in table order. Each
    // prints its error line and returns false on failure.
    bool read_item_table(std::vector<STRUCT_ZTIMAGE_ITEM>& items);
    const STRUCT_ZTIMAGE_ITEM* classify_items(const std::vector<STRUCT_ZTIMAGE_ITEM>& items,
                                              std::vector<bool>& sparse);
    bool begin_partitions(const STRUCT_ZTIMAGE_ITEM* param);
    bool write_partitions(const std::vector<STRUCT_ZTIMAGE_ITEM>& items, const std::vector<bool>& sparse);
    // Pads and closes the output at the end of a run; prints the error line.
    bool finish_output();
    // The 512-byte pages and blocks of SPI NOR and eMMC.
    void use_sector_geometry(uint8_t fillByte);
    // Writes fill pages from page `written` up to `pages`, with progress.
    bool write_fill_up_to(uint64_t written, uint64_t pages, CProgress& progress);
    uint32_t partition_pages(const STRUCT_ZTIMAGE_ITEM& item) const;
    uint64_t item_source(const STRUCT_ZTIMAGE_ITEM& item) const;

    // IDBlock (StorageIdb.cpp).
    int write_idblock();
    bool get_loader_size_from_name(const char* name, uint32_t& sectors, uint32_t& size);
    int create_idblock(uint8_t* buffer, size_t bufferSize, uint32_t dataSectors,
                       uint32_t bootSectors, uint32_t dataSize, uint32_t bootSize);
    int create_new_dblock(uint8_t* buffer, size_t bufferSize, uint32_t headSectors,
                          uint32_t headSize);
    void make_idb_sector0(uint8_t* sector, uint32_t dataSectors, uint32_t bootSectors);
    void make_idb_sector1(uint8_t* sector);

    // Partition writers (StorageWriters.cpp).
    int write_partition(STRUCT_ZTIMAGE_ITEM& item, ENUM_IMAGE_TYPE type);
    int write_image(const STRUCT_ZTIMAGE_ITEM& item);
    int write_image();
    bool is_sparse_image(const STRUCT_ZTIMAGE_ITEM& item);
    bool is_sparse_image(const std::string& path);
    int write_sparse_image(const STRUCT_ZTIMAGE_ITEM& item);
    int write_sparse_image();
    int expand_sparse(const STRUCT_SPARSE_HEADER& header, CSparseSource& source,
                      const std::string& name, uint64_t pages);
    bool make_param_buffer(const uint8_t* data);
    bool make_param_buffer_from_entry(const STRUCT_ZTIMAGE_ITEM& item);
    bool make_param_buffer_from_file(const std::string& path);
    int write_parameter(const STRUCT_ZTIMAGE_ITEM& item);
    int write_parameter();
    int write_non_update_image();

    // GPT (StorageGpt.cpp).
    int write_gpt(const STRUCT_ZTIMAGE_ITEM& item);
    int write_gpt();
    int write_gpt_text(uint64_t start, uint64_t end);
    // Bytes [start, end) of the parameter buffer; empty when out of range.
    std::string param_text(uint64_t start, uint64_t end) const;
    bool get_gpt_flag_from_entry(const STRUCT_ZTIMAGE_ITEM& item);
    bool get_gpt_flag_from_file(const std::string& path);

public:
    // GPT helpers, usable without a storage object: the operations CStorage
    // names, each delegating to the gpt module (ingot/gpt_writer.h, which says what
    // they do).
    static bool get_gpt_flag(const char* text);
    static bool parse_parameter(const char* text, std::vector<STRUCT_PART_ITEM>& params);
    static bool get_uuid_from_parameter(const char* text, std::vector<STRUCT_UUID_ITEM>& uuids);
    static int find_uuid_item(const std::vector<STRUCT_UUID_ITEM>& uuids, const std::string& name);
    static void string_to_uuid(const std::string& text, uint8_t* out);
    static void gen_rand_uuid(uint8_t* out);
    static uint64_t gpt_last_sector(const STRUCT_PART_ITEM& p, uint64_t diskSectors);
    static int check_gpt_list(const std::vector<STRUCT_PART_ITEM>& params, std::string& line);
    static int create_gpt_buffer(uint8_t* buffer, std::vector<STRUCT_PART_ITEM>& params,
                                 const std::vector<STRUCT_UUID_ITEM>& uuids, uint32_t diskSectors);

protected:
    std::string m_strInputFile;
    std::unique_ptr<CZTImage> m_imageObject;
    std::vector<uint8_t> m_paramBuffer;
    uint32_t m_paramSize = 0;
    bool m_gptFlag = false;
    bool m_envFlag = false;
    bool m_twoKData = false;
    uint32_t m_idbPadPages = 0;
    uint64_t m_partPages = 0;
    uint8_t m_fillByte = 0xFF;
    std::string m_strOutputDir;
    std::string m_strOutputFile;
    COutFile m_outFile;
    ENUM_FLASH_TYPE m_flashType;
    INPUT_FILE_FORMAT m_inputFormat;
    uint32_t m_blockSize;
    uint32_t m_pageSize;
    uint32_t m_oobSize;
    uint32_t m_blockSectors;
    uint32_t m_pageSectors;
    // Takes the IDBlock copy positions from the medium's rule, for a block of
    // m_idbSectors sectors.
    void use_idb_placement(ENUM_IDB_MEDIUM medium);
    uint8_t m_idbCopies = 1;
    uint32_t m_idbFirstSector = 0;
    uint32_t m_idbSecondSector = 0;
    uint32_t m_idbSectors = 0;
    // Whether partitions are written whole (padded to their partition size)
    // or only as far as their data goes (SLC and SPI NAND).
    bool m_padToPartition = true;
    uint64_t m_deviceSectors = 0;     // 0: not known (set_device_sectors)
    std::vector<uint8_t> m_gptBackup;  // the backup table, once the GPT is made for a known device
    // The disk the GPT describes: the known device, else GPT_DISK_SECTORS.
    uint64_t gpt_disk_sectors() const { return m_deviceSectors ? m_deviceSectors : GPT_DISK_SECTORS; }
    // Writes the backup table where the device ends, after filling up to it.
    bool write_gpt_backup();
    std::vector<uint8_t> m_fillPage;  // one page of m_fillByte
};
