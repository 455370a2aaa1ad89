// Frequency table planning: which lanes (levels 0 and 1) or which residual
// contexts (levels 2..5) share a FrequencyTable, whether 8-bit channels use
// per-lane tables instead (levels 3..5), the TableSection and the EncodeTables.
#pragma once

#include <cstdint>

#include "bitstream/rans.h"
#include "format/geometry.h"
#include "platform/result.h"

namespace kivor {

// One candidate table of the share-code search (levels 0 and 1).
struct CandidateTable {
  uint16_t freq[256];
  uint8_t bytes[640];  // serialised form, at most kMaxFrequencyTableBytes
  uint32_t size;
};
// Per channel: slots 0..15 share index 0 (slot = lane), 16..23 index 1,
// 24..27 index 2, 28 index 3.
inline constexpr uint32_t kCandidateSlots = 29;

struct TablePlanInputs {
  uint32_t channels = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t level = 0;
  uint32_t context_count = 12;  // E
  uint32_t rows = 0;            // group rows N
  GroupEdges edges;
  // Levels 0 and 1: [lane * ch + c]; levels 2..5: [c * E + k]. 256 counts
  // each. Level 0 multiplies the sampled counts by 4 in place.
  uint32_t* symbol_counts = nullptr;
  const int32_t* max_symbol = nullptr;    // same indexing; -1 = empty
  const uint32_t* tile_counts = nullptr;  // 8-bit levels 3..5: [lane * ch + c][256]
  const uint8_t* symbols = nullptr;       // SymbolPlane, for the per-tile recount
  const uint16_t* zero_masks = nullptr;   // [band][q][4 channels]
};

struct TablePlan {
  uint32_t share_index[4] = {0, 0, 0, 0};   // levels 0 and 1
  uint64_t context_mask[4] = {0, 0, 0, 0};  // levels 2..5, as written
  bool per_tile[4] = {false, false, false, false};
};

// Work memory of the planner.
struct TablePlanScratch {
  CandidateTable* candidates = nullptr;  // channels * kCandidateSlots
  uint32_t* lane_tables = nullptr;       // EncodeTables [lane_table_index] (levels 0, 1 and per-tile)
  uint32_t* context_tables = nullptr;    // EncodeTables [c * E + k]
};

// Plans every channel, writes the TableSection at out[*pos] and fills the
// EncodeTables. kFail (the group is then stored) only when the section would
// not fit below capacity.
[[nodiscard]] int plan_and_write_tables(const TablePlanInputs& in, const TablePlanScratch& scratch,
                                        uint8_t* out, uint64_t capacity, uint64_t* pos,
                                        TablePlan* plan);

// Estimated bits of coding `counts` with `freq`: 8 per table byte plus
// weight x count x ProbabilityCost[f], summed in ascending symbol order.
double table_cost(const uint32_t counts[256], const uint16_t freq[256], uint32_t bytes,
                  uint32_t weight);

}  // namespace kivor
