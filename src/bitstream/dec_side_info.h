// Side information of a coded group: zero-block and flat flags, block modes
// with mode-7 parameters, adaptive weight sets per region, and (8-bit images
// with colour) the per-lane colour indices and colour weights.
#pragma once

#include <cstdint>

#include "bitstream/predict.h"
#include "bitstream/range_coder.h"
#include "platform/result.h"

namespace kivor {

inline constexpr uint32_t kMaxBands = 8;    // 256-row strips
inline constexpr uint32_t kMaxRegions = 4;
inline constexpr uint32_t kAdaptiveModes = 3;  // 12, 13, 14
inline constexpr uint32_t kWeightPhases = 4;

// Values decoded for one group, indexed [band][column block][channel][lane].
struct SideInfo {
  uint8_t zero[kMaxBands][4][4][16];
  uint8_t mode[kMaxBands][4][4][16];
  uint8_t param[kMaxBands][4][4][16];
  // Weight sets used by region i: [region][channel][mode - 12][phase][j].
  int16_t weights[kMaxRegions][4][kAdaptiveModes][kWeightPhases][kMaxWeights];
  uint8_t colour_index[16];
  int8_t colour_weight[kMaxRegions][2][3][16];  // [region][half][t][lane]
  bool has_colour_weights;
};

// What the side information of a group looks like for an image kind.
struct SideInfoLayout {
  uint32_t channels = 1;
  uint32_t bytes_per_sample = 1;
  uint32_t level = 0;
  uint32_t bands = 4;  // strip height / 32
};

// Adaptive models of a SideInfoSection, shared by its writer and reader; both
// start every group with all of them at one half.
struct SideModels {
  BitModel zero[4][4];  // [channel][left + 2 * up]
  BitModel flat[4][4];
  BitModel mode_trees[15][16];
  BitModel param_tree[256];
  BitModel four_set[4];
  BitModel gamma_trees[kMaxWeights][16];
  BitModel colour_index_trees[10][16];
  BitModel colour_weight_trees[3][3][64];
};

inline void reset_side_models(SideModels* m) {
  reset_bit_models(&m->zero[0][0], sizeof(SideModels) / sizeof(BitModel));
}

// Decodes the whole SideInfoSection from `rd` into *out, rejecting at the
// first value outside its range. Colour fields are filled for 8-bit images
// with 3 or more channels; other kinds leave them to the caller.
[[nodiscard]] int decode_side_info(const SideInfoLayout& layout, RangeDecoder& rd, SideInfo* out);

}  // namespace kivor
