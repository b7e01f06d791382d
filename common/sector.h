#pragma once
// The 512-byte sector: the unit of flash offsets and sizes in every format of
// the tool set (IDBlock, GPT, Firmware.img, the parameter's partition list)
// and the block of the per-sector scrambling (rc4_blocks).
#include <cstdint>

constexpr uint32_t SECTOR_SIZE = 512;
