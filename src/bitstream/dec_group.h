// Group decoder: rebuilds the 16 tiles of one group from its record and
// writes their rows into the output ring. Touches only its workspace and the
// ring rows of its own tiles.
#pragma once

#include <cstdint>

#include "format/geometry.h"
#include "format/rows.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace kivor {

// Zero bytes that every holder of a record keeps after its last byte, so that
// word reads running past a damaged stream's end stay inside the buffer (a
// stream can overrun by up to 1,024 words before the end-of-row check).
inline constexpr uint64_t kRecordPadding = 4096;

// Buffers one decoding thread hands to the group decoder; allocated once per
// thread, never per group.
struct DecodeWorkspace {
  AlignedBuffer record_storage;  // max_record_length + kRecordPadding
  uint8_t* record = nullptr;     // the record being decoded (own storage or a slot)
  AlignedBuffer tables;          // RansTables of the group, certainty table at the end
  AlignedBuffer work;            // palette samples (3 planes x 16 lanes x 128 x H bytes)
  AlignedBuffer extra;           // the group decoder's own state (group_scratch_bytes())
  uint64_t record_length = 0;
  uint64_t checksum = 0;
};

// Bytes of the group decoder's own state (side information, table choice,
// lane states, row buffers), kept in DecodeWorkspace::extra.
uint64_t group_scratch_bytes();
// Begins the lifetime of that state in group_scratch_bytes() bytes, 64-byte aligned.
void construct_group_scratch(void* bytes);

// Bytes that init_decode_workspace allocates for the geometry.
uint64_t decode_workspace_bytes(const CodingGeometry& geo);

// Allocates every buffer for the geometry and fills the certainty table.
[[nodiscard]] int init_decode_workspace(const CodingGeometry& geo, DecodeWorkspace* ws);

// Decodes group g from ws->record (record_length bytes followed by
// kRecordPadding zero bytes) into the rows of `out`, writing exactly the
// group's samples and nothing else of a row. kFail when the record is
// rejected; rows already written stay written.
[[nodiscard]] int decode_group(const CodingGeometry& geo, const RowSink& out, DecodeWorkspace* ws,
                               uint32_t g, uint64_t record_length);

}  // namespace kivor
