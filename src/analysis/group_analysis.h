// Tile analysis of one group: every choice the group encoder writes (colour
// transforms, block modes, weight sets, inter-channel weights, palettes) and
// the symbol, extra-bit and context planes, zero-block masks and counts.
#pragma once

#include <bit>
#include <cstdint>

#include "bitstream/dec_palette.h"  // kMaxPaletteColours
#include "format/geometry.h"
#include "format/rows.h"

namespace kivor {

inline constexpr uint32_t kAnalysisBands = 8;    // H / 32 at H = 256
inline constexpr uint32_t kAnalysisRegions = 4;  // H / 64 at H = 256
inline constexpr uint32_t kPaletteBlocks = kAnalysisBands * 4 * 16;

// The weight sets of one class (block mode 12 + class) of one channel in one
// 64-row region.
struct WeightSets {
  // 0: the class has no predictor (no block uses its mode); 1: set 0 holds
  // for every pixel phase; 4: set s for phase s = 2 (y mod 2) + (x mod 2).
  uint8_t count = 0;
  // w[s][j], j in the order of the coded WeightSet: 0 = W (S minus the other
  // own weights), 1 .. n_base - 1 the other own taps, then per earlier
  // channel p four inter-channel weights n_base + 4p + 0..3, the fourth
  // minus the sum of the three. Unused entries are 0. With count 1 only
  // w[0] is meaningful (the others are copies).
  int16_t w[4][24] = {};
};

// What analyse_group hands to the group encoder. Small arrays live here; the
// per-sample planes and counts live in the caller's buffers (AnalysisBuffers).
struct GroupAnalysis {
  GroupEdges edges;   // as group_edges(geo, g)
  uint32_t rows = 0;  // group rows N (64, 128, 192 or 256); rows N .. H-1 carry nothing

  // TileTransforms: ColourIndex 0..9 of lane j; all 0 for 1 or 2 channels.
  uint8_t transforms[16] = {};

  // ZeroBlockMasks[band][column block][channel]: bit j = block of lane j is
  // all zero symbols or the lane is empty; bands at or beyond N/32: 0xFFFF.
  uint16_t zero_masks[kAnalysisBands][4][4] = {};

  // BlockMode and BlockParams, index band * 256 + q * 64 + channel * 16 + lane.
  // Modes: 0..4, 6, 7, 8, 12 + class. Level 0: 0 or 6 (6 = FlatFlag set).
  // 0 for absent lanes and bands at or beyond N/32. params: the mode-7 byte P
  // of every block examined at levels 1..5 (0 where P was not computed).
  uint8_t modes[kAnalysisBands * 256] = {};
  uint8_t params[kAnalysisBands * 256] = {};

  // Weight sets per [region][channel][class], levels 1..5. A class with a
  // non-zero count is not necessarily used by any block: write a class's
  // sets only when some block of the channel in the region has its mode.
  // Classes 1 and 2 occur only at level 5; class 3 never.
  WeightSets weights[kAnalysisRegions][4][4];

  // InterChannelWeights per region: byte h * 48 + t * 16 + j for column half
  // h, coefficient t (0: c10, 1: c20, 2: c21) and lane j; signed, -16..16.
  // Zero for regions at or beyond N/64, empty lanes, and images with < 3
  // channels. For 16-bit images at level 0 all zero (none are written).
  int8_t inter_channel[kAnalysisRegions][96] = {};

  // Palette blocks (8-bit, exactly 3 channels, levels 3..5), index
  // band * 64 + q * 16 + lane. palette_size 0 = not a palette block, else k
  // (2..64). palette_reuse 1 = the block uses the group palette unchanged
  // (then its colours are that palette's, in its order).
  uint8_t palette_size[kPaletteBlocks] = {};
  uint8_t palette_reuse[kPaletteBlocks] = {};
  // Colours (p0 | p1 << 8 | p2 << 16) of each palette block's palette,
  // kMaxPaletteColours per block, at the same index; and its IndexMap,
  // 1024 indices into that palette, row by row. Point into the analysis
  // area; meaningful only where palette_size > 0.
  const uint32_t* palette_colours = nullptr;  // [kPaletteBlocks][64]
  const uint8_t* palette_index = nullptr;     // [kPaletteBlocks][1024]

  // MaxSymbol per SymbolCounts table (same index): levels 0 and 1 the largest
  // symbol written anywhere in lane j, channel c (index j * ch + c); levels
  // 2..5 the largest counted symbol of (c, context), index c * E + k, or -1.
  int32_t max_symbol[4 * 36] = {};
};

// What a second analysis of a group learns from an earlier coding of it
// (encoder level 6). Block modes are then chosen by their coded size under
// the earlier tables, and the weight sets of a class are fitted only on the
// blocks that took that class before, so that flat background blocks, which
// never use them, do not pull the fit.
struct PassHints {
  // Forced TileTransforms, or null to choose them as usual.
  const uint8_t* transforms = nullptr;
  // The rest is null or 0 for a first pass with forced transforms only.
  const uint8_t* modes = nullptr;     // GroupAnalysis::modes of the earlier pass
  const uint8_t* contexts = nullptr;  // its ContextPlane (same indexing)
  // Cost in 1/256 bit of every symbol under the earlier pass's tables,
  // [channel][table][256], tables_per_channel tables a channel; table =
  // the sample's context, or its lane where per_lane[channel]. 16-bit
  // token costs include their extra bits.
  const uint16_t* costs = nullptr;
  uint32_t tables_per_channel = 0;
  bool per_lane[4] = {false, false, false, false};
  // GroupAnalysis::inter_channel of the earlier pass, [region][96]: the
  // costs of planes 1 and 2 see their residuals as they will be coded.
  const int8_t* inter_channel = nullptr;
  uint8_t ls_step = 0;  // row step of the least-squares statistics; 0 = the level's
};

// Where a sample of a group's symbol, context and extra-bit planes lies: rows
// hold lanes 0 .. lanes - 1 of each channel, the group's tiles (absent lanes
// always form a suffix), so that a group of a few tiles touches few pages.
struct PlaneLayout {
  uint32_t lanes = 16;
  uint64_t channel_stride = 2048;  // elements from channel c to c + 1: 128 * lanes
  uint64_t row_stride = 0;         // elements from row y to y + 1: channels * channel_stride
  // Element of row y, channel c, lane j, column 0.
  uint64_t at(uint32_t y, uint32_t c, uint32_t j) const {
    return y * row_stride + c * channel_stride + j * 128ull;
  }
};
inline PlaneLayout plane_layout(uint32_t channels, uint16_t existing_mask) {
  PlaneLayout p;
  p.lanes = static_cast<uint32_t>(std::bit_width(existing_mask));
  p.channel_stride = 128ull * p.lanes;
  p.row_stride = channels * p.channel_stride;
  return p;
}

// Memory the group encoder hands to the analysis, carved from its
// EncodeWorkspace once per worker. Every pointer is 32-byte aligned.
struct AnalysisBuffers {
  // SymbolPlane (sample buffer A), >= ch * 2^19 bytes:
  // [row 0..N-1][channel][lane][column 0..127] as plane_layout says.
  // 8-bit: zigzag code of the residual; 16-bit: its Token.
  uint8_t* symbol_plane = nullptr;
  // ContextPlane (sample buffer B), levels 2..5, same indexing: the raw
  // context 0..E-1 of each sample (before any fallback).
  uint8_t* context_plane = nullptr;
  // ExtraBitPlane (wide buffer A), 16-bit images, same indexing: the low
  // n - 4 bits of codes z >= 64 (n = floor(log2 z)), else 0.
  uint16_t* extra_plane = nullptr;
  // SymbolCounts: ch * max(16, E) tables of 256 u32. Levels 0 and 1: index
  // lane * ch + channel; levels 2..5: channel * E + context. Fully rewritten
  // (zeroed first) by every call.
  uint32_t* symbol_counts = nullptr;
  // TileCounts: 16 * ch tables of 256 u32, index lane * ch + channel; filled
  // for 8-bit images at levels 3..5 (zero otherwise).
  uint32_t* tile_counts = nullptr;
  // The analysis' own working memory: analysis_area_size(geo) bytes.
  uint8_t* area = nullptr;
  // A second pass (encoder level 6); null for every other level.
  const PassHints* hints = nullptr;
};

// Bytes of AnalysisBuffers::area the geometry needs; at most
// kMaxAnalysisAreaBytes, so it fits in the encoder's work area beside the
// encoder's own arrays.
inline constexpr uint64_t kMaxAnalysisAreaBytes = 8u << 20;
uint64_t analysis_area_size(const CodingGeometry& geo);

// Analyses group g of the image in `rows` (the rows the group needs must be present,
// and for a last strip of 1, 2 or 4 rows also the last row of the strip
// above, which the colour sampling reads). Cannot fail; allocates nothing.
// Overwrites every output of the previous call. Uses the kernel tables
// g_predict_kernels (bitstream/predict_kernels.h) and g_analysis_kernels
// (analysis/kernels.h): scalar until init_*_kernels picks AVX2, with
// identical results either way.
void analyse_group(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                   const AnalysisBuffers& buf, GroupAnalysis* out);

}  // namespace kivor
