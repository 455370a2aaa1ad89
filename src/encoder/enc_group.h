// Group encoder: turns one group of an image into one record (coded, or
// stored when that is shorter), with its length and checksum. Cannot fail.
#pragma once

#include <cstdint>

#include "format/geometry.h"
#include "format/rows.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace kivor {

// Bytes of EncodeWorkspace::work_area: the analysis' own area, SymbolCounts,
// TileCounts, the candidate tables of the share-code search and the
// analysis results of the group.
inline constexpr uint64_t kEncodeWorkAreaBytes = 10583104;

// Memory one coding thread hands to the group encoder; allocated once per
// thread, never per group.
struct EncodeWorkspace {
  AlignedBuffer work_area;       // fixed-size work arrays
  AlignedBuffer sample_a;        // SymbolPlane
  AlignedBuffer sample_b;        // ContextPlane (zeroed at allocation)
  AlignedBuffer wide_a;          // ExtraBitPlane (bit depth > 8)
  AlignedBuffer wide_b;          // analysis (bit depth > 8, level > 0)
  AlignedBuffer record_storage;  // max_record_length bytes
  uint8_t* record = nullptr;     // where the record is written (own storage or a slot)
  AlignedBuffer streams;         // 2 * StateBlocks word streams
  AlignedBuffer scratch1;        // EncodeTables (per lane / per context)
  AlignedBuffer scratch2;        // EncodeTables of per-tile mode
  AlignedBuffer scratch3;        // spare range-coder output (sections are coded in place)
  // Encoder level 6 only: the best record so far, a second ContextPlane
  // (one pass reads the other's), and the hints of the second pass.
  AlignedBuffer search_record;
  AlignedBuffer search_contexts;
  AlignedBuffer search_hints;
  uint64_t record_length = 0;
  uint64_t checksum = 0;
};

// Allocates every buffer for the geometry.
[[nodiscard]] int init_encode_workspace(const CodingGeometry& geo, EncodeWorkspace* ws);

// Codes group g of the image in `rows` into ws->record (max_record_length(geo)
// bytes, never written beyond); leaves record_length and checksum.
void encode_group(const CodingGeometry& geo, const RowSource& rows, EncodeWorkspace* ws,
                  uint32_t g);

// Bytes of the stored record of group g: the mode byte and every sample of
// its tiles inside the image.
uint64_t stored_record_length(const CodingGeometry& geo, uint32_t g);

// The coded record of group g alone, at ws->record, at most capacity bytes;
// kFail when some section would not fit. encode_group calls it first.
[[nodiscard]] int write_coded_record(const CodingGeometry& geo, const RowSource& rows,
                                     EncodeWorkspace* ws, uint32_t g, uint64_t capacity,
                                     uint64_t* length);

// Writes the stored record of group g at out; returns its length.
uint64_t write_stored_record(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                             uint8_t* out);

}  // namespace kivor
