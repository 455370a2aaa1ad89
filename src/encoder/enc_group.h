// Group encoder: turns one group of an image into one record (coded, or
// stored when that is shorter), with its length and checksum. Cannot fail.
#pragma once

#include <cstdint>

#include "container/geometry.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace kivor {

// Memory one coding thread hands to the group encoder; allocated once per
// thread, never per group.
struct EncodeWorkspace {
  AlignedBuffer work_area;      // fixed-size work arrays
  AlignedBuffer sample_a;       // SymbolPlane
  AlignedBuffer sample_b;       // ContextPlane (zeroed at allocation)
  AlignedBuffer wide_a;         // ExtraBitPlane (bit depth > 8)
  AlignedBuffer wide_b;         // analysis (bit depth > 8, level > 0)
  AlignedBuffer record_storage; // max_record_length bytes
  uint8_t* record = nullptr;    // where the record is written (own storage or a slot)
  AlignedBuffer streams;        // 2 * StateBlocks word streams
  AlignedBuffer scratch1;       // EncodeTables (per lane / per context)
  AlignedBuffer scratch2;       // EncodeTables of per-tile mode
  AlignedBuffer scratch3;       // range-coder output of the section being written
  uint64_t record_length = 0;
  uint64_t checksum = 0;
};

// Allocates every buffer for the geometry.
[[nodiscard]] int init_encode_workspace(const CodingGeometry& geo, EncodeWorkspace* ws);

// Codes group g of geo.image into ws->record; leaves record_length and checksum.
void encode_group(const CodingGeometry& geo, EncodeWorkspace* ws, uint32_t g);

}  // namespace kivor
