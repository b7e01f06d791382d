#pragma once
// Enumerations shared by the command line, the storage classes and the writers.
#include <cstdint>

#include "common/sector.h"

enum ENUM_FLASH_TYPE : uint32_t {
    FLASH_NONE = 0,
    FLASH_EMMC = 1,
    FLASH_SPINOR = 2,
    FLASH_SPINAND = 4,
    FLASH_SLC = 8,
};

enum INPUT_FILE_FORMAT : uint32_t {
    INPUT_UPDATE = 1,
    INPUT_PARAMETER = 2,
    INPUT_IMAGE = 4,
};

// Kind of a partition handed to CStorage::write_partition.
enum ENUM_IMAGE_TYPE : uint32_t {
    IMAGE_GPT = 1,
    IMAGE_PARAMETER = 2,
    IMAGE_SPARSE = 4,
    IMAGE_RAW = 8,
};

// Flash offset of an item that is not written to the flash, and partition size
// of an item without a fixed size.
constexpr uint32_t ITEM_NOT_ON_FLASH = 0xFFFFFFFFu;
constexpr uint32_t ITEM_NO_FIXED_SIZE = 0xFFFFFFFFu;
