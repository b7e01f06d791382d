#pragma once
// The old secure header "RSAK" (layout in common/formats/secure_header.h):
// building it over a loader stage, an old IDBlock or a DDR boot test item,
// and checking it. The builders print the step that failed.
#include <cstddef>
#include <cstdint>

#include "common/formats/secure_header.h"

// Builds an old secure header over a data item and an optional code item
// (code may be null). Without sign the signature field holds the value the
// offline signer signs: the reversed digest for raw RSA, the digest for PSS.
bool create_loader_secure_hdr(uint8_t* header, const uint8_t* data, uint32_t data_len,
                              const uint8_t* code, uint32_t code_len, bool sign);

// The DDR variant: the item CRC-32, the digest of the item padded to a
// multiple of 2048 bytes as data item and again as code item.
bool create_ddr_secure_hdr(uint8_t* header, const uint8_t* item, uint32_t item_len, bool sign);

// Checks the signature of an old secure header with the configured public
// key. Prints nothing of its own beyond the primitives' lines.
bool verify_secure_hdr(const uint8_t* header);

// Which item of an old secure header no longer matches its digest (in the
// form the algorithm word names): SECURE_ITEMS_MATCH, or the data item
// (dataItem), or the code item (codeItem; its digest all zero when code is
// null). Prints nothing.
enum ENUM_SECURE_ITEM { SECURE_ITEMS_MATCH, SECURE_ITEM_DATA, SECURE_ITEM_CODE };
ENUM_SECURE_ITEM secure_hdr_item_mismatch(const uint8_t* header, const uint8_t* data,
                                          size_t data_len, const uint8_t* code, size_t code_len);
