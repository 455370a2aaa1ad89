// Residual coding: the reverse walk over a group's symbol planes with 16
// interleaved rANS lanes per state block, and the assembly of the RansSection.
#pragma once

#include <cstdint>

#include "format/geometry.h"
#include "platform/result.h"

namespace kivor {

// Index of the per-lane EncodeTable of lane j, channel c. A channel's 16
// tables lie side by side: with lanes ch tables apart, a 4-channel image
// would put them 4 KiB apart, all in the same cache sets.
inline uint32_t lane_table_index(uint32_t j, uint32_t c) { return c * 16 + j; }

// How the residual coder finds the EncodeTable (256 entries, (cum << 16) | f)
// of a sample.
struct ResidualTables {
  // Levels 0 and 1: [lane_table_index(lane, c)]. Levels 2..5: the per-tile
  // tables of the channels in per-tile mode, same indexing.
  const uint32_t* lane_tables = nullptr;
  // Levels 2..5, channels in context mode: [c * E + context].
  const uint32_t* context_tables = nullptr;
  bool per_lane[4] = {false, false, false, false};  // channel uses lane_tables
};

struct ResidualInputs {
  uint32_t channels = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t context_count = 12;  // E
  uint32_t rows = 0;            // group rows N
  GroupEdges edges;
  const uint8_t* symbols = nullptr;      // SymbolPlane [row][c][lane][x], plane_layout
  const uint8_t* contexts = nullptr;     // ContextPlane, same layout (context mode)
  const uint16_t* extra_bits = nullptr;  // ExtraBitPlane, same layout (2 bytes per sample)
  const uint16_t* zero_masks = nullptr;  // [band][q][4 channels], bit j = lane j is a zero block
  ResidualTables tables;
};

// Codes every residual in reverse decoding order and appends the RansSection
// at out[*pos]. `streams` holds 2 * StateBlocks regions of
// kRansStreamRegionBytes.
// kFail, with *pos unchanged, when the section would not fit below
// `capacity` or a sample meets a zero frequency; the caller then stores the
// group instead.
[[nodiscard]] int code_residuals(const ResidualInputs& in, uint8_t* streams, uint8_t* out,
                                 uint64_t capacity, uint64_t* pos);

}  // namespace kivor
