// Side information of a coded group: zero-block and flat flags, block modes
// with mode-7 parameters, adaptive weight sets per region, and (8-bit images
// with colour) the per-lane colour indices and colour weights.
#pragma once

#include <cstdint>

#include "bitstream/predict.h"
#include "bitstream/range_coder.h"
#include "format/geometry.h"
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

// What the side information of a group looks like for an image kind; the
// reader and the writers take it from side_info_layout.
struct SideInfoLayout {
  uint32_t channels = 1;
  uint32_t bytes_per_sample = 1;
  uint32_t level = 0;
  uint32_t bands = 4;  // strip height / 32
};

inline SideInfoLayout side_info_layout(const CodingGeometry& geo) {
  SideInfoLayout l;
  l.channels = geo.channels;
  l.bytes_per_sample = geo.bytes_per_sample;
  l.level = geo.level;
  l.bands = geo.strip_height / 32;
  return l;
}

// Weight sets and colour weights come per region of two bands.
inline uint32_t side_info_regions(const SideInfoLayout& l) { return l.bands / 2; }

// The block modes a group of this kind may carry. Level 0 has no mode
// syntax: MED, or the flat mode 6 of 8-bit images. Above it 0..4, 6, 7 and
// 12 always; 8 in 16-bit images from level 3; 13 and 14 at level 5.
inline bool block_mode_valid(const SideInfoLayout& l, uint32_t mode) {
  if (l.level == 0) return mode == kModeMed || (l.bytes_per_sample == 1 && mode == kModeConstant);
  if (mode <= kModeNorthEast || is_constant_mode(mode) || mode == kModeAdaptiveFirst) return true;
  if (mode == kModeGradient) return l.bytes_per_sample == 2 && l.level >= 3;
  return l.level == 5 && is_adaptive_mode(mode);
}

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
