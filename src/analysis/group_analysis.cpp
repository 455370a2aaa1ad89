// Group analysis driver: sets up the group's outputs and lane facts, then
// runs the stages region by region (analysis_state.h lists them with their
// files).
#include "analysis/group_analysis.h"

#include <cstring>

#include "analysis/analysis_state.h"
#include "analysis/colour_choice.h"

namespace kivor {

namespace analysis_detail {

// Resets every output and work array that later stages add to or test, since the buffers are
// reused from group to group. It must run before the first region.
template <typename T>
void Analyser<T>::setup() {
  GroupAnalysis& o = *out_;
  o.edges = group_edges(geo_, g_);
  o.rows = group_rows(geo_, g_, o.edges.bottom_mask, o.edges.last_strip_height);
  std::memset(o.zero_masks, 0, sizeof(o.zero_masks));
  std::memset(o.modes, 0, sizeof(o.modes));
  std::memset(o.params, 0, sizeof(o.params));
  for (auto& r : o.weights)
    for (auto& c : r)
      for (auto& k : c) k = WeightSets{};
  std::memset(o.inter_channel, 0, sizeof(o.inter_channel));
  std::memset(o.palette_size, 0, sizeof(o.palette_size));
  std::memset(o.palette_reuse, 0, sizeof(o.palette_reuse));
  o.palette_colours = colours_;
  o.palette_index = index_;
  // With context counting, -1 marks a table in which no symbol has been counted, as distinct from
  // one whose largest symbol is 0.
  for (auto& m : o.max_symbol) m = plan_.counting == Counting::kContext ? -1 : 0;
  // Room for either table index, lane * ch + c or c * E + k: 3 channels with E = 8 still need 48
  // tables for the 16 lanes.
  const uint32_t tables = ch_ * (E_ > 16 ? E_ : 16);
  std::memset(buf_.symbol_counts, 0, static_cast<uint64_t>(tables) * 256 * sizeof(uint32_t));
  std::memset(odd_counts_, 0, static_cast<uint64_t>(tables) * 256 * sizeof(uint32_t));
  std::memset(buf_.tile_counts, 0, 16ull * ch_ * 256 * sizeof(uint32_t));

  for (uint32_t j = 0; j < 16; ++j) {
    LaneInfo& l = w_->lanes[j];
    l = LaneInfo{};
    // The 64-bit product keeps a large group number from wrapping before the comparison with the
    // tile count.
    const uint64_t t64 = 16ull * g_ + j;
    if (t64 >= geo_.tiles) continue;
    const uint32_t t = static_cast<uint32_t>(t64);
    l.exists = true;
    l.x0 = tile_x0(geo_, t);
    l.y0 = tile_strip(geo_, t) * H_;
    l.w = tile_width(geo_, t);
    l.n = tile_height(geo_, t);
    l.last_strip = tile_strip(geo_, t) == geo_.strips - 1;
    l.last_column = tile_column(geo_, t) == geo_.tile_columns - 1;
  }
  for (uint32_t j = 0; j < 16; ++j) w_->equal[j] = w_->total[j] = 0;
  if (kWide) std::memset(w_->mag, 0, sizeof(w_->mag));
  else std::memset(w_->mag8, 0, sizeof(w_->mag8));
  w_->group_palette_size = 0;
  w_->stamp = 0;
  for (auto& s : w_->hash) s = HashSlot{0, 0, 0};
  if (buf_.hints != nullptr && buf_.hints->transforms != nullptr)
    std::memcpy(o.transforms, buf_.hints->transforms, sizeof(o.transforms));
  else
    choose_transforms(geo_, rows_, g_, o.transforms);
}

template <typename T>
void Analyser<T>::run() {
  // The transforms are settled here, before any row is assembled.
  setup();
  const uint32_t N = out_->rows;
  const bool colour = ch_ >= 3 && (!kWide || plan_.inter_channel16);
  const bool palette = !kWide && ch_ == 3 && plan_.palettes;
  // Each region is 64 rows and is carried through all stages before the next one starts; N is a
  // multiple of 64.
  for (uint32_t region = 0; region < N / 64; ++region) {
    for (uint32_t j = 0; j < 16; ++j)
      if (w_->lanes[j].exists)
        for (uint32_t y = region * 64; y < region * 64 + 64; ++y) assemble_row(j, y);
    if (block_choice() == BlockChoice::kMed) {
      med_residuals(region);
    } else {
      fixed_costs(region);
      // The counters serve the repetitive-tile test of the weighed 8-bit choice.
      if (!kWide && plan_.choice8 == BlockChoice::kWeighed) update_counters(region);
      // The fit precedes the choice, because decide_region_coded passes over an adaptive class
      // whose weight set count is 0, the state setup leaves.
      if (plan_.least_squares) fit_region(region);
      if (hints_ != nullptr) decide_region_coded(region);
      else decide_region(region);
    }
    // The correction works on the residuals of the chosen modes, so it follows the block choice,
    // and both precede the output of the bands.
    if (colour) inter_channel(region);
    if (palette) palettes(region);
    // A region holds two bands of 32 rows: region 3 emits bands 6 and 7.
    emit_band(region * 2);
    emit_band(region * 2 + 1);
  }
  finish();
}

}  // namespace analysis_detail

uint64_t analysis_area_size(const CodingGeometry& geo) {
  return analysis_detail::area_layout(geo).total;
}

// The sample size picks the instantiation once, so the stages need no test of it per sample.
void analyse_group(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                   const AnalysisBuffers& buf, GroupAnalysis* out) {
  if (geo.bytes_per_sample == 1) {
    analysis_detail::Analyser<uint8_t> a(geo, rows, g, buf, out);
    a.run();
  } else {
    analysis_detail::Analyser<uint16_t> a(geo, rows, g, buf, out);
    a.run();
  }
}

}  // namespace kivor
