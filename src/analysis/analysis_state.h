// Working state of one group's analysis, shared by its stages: the lane
// facts, the fixed-size work record and the layout of the analysis area,
// the sample, residual and adjustment planes, and the inline accessors the
// stages' inner loops use. Each stage defines its members in its own file.
#pragma once

#include <bit>
#include <cstdint>
#include <new>
#include <type_traits>

#include "analysis/group_analysis.h"
#include "analysis/kernels.h"
#include "analysis/least_squares.h"
#include "analysis/level_plan.h"
#include "analysis/predictor_choice.h"
#include "bitstream/colour.h"
#include "bitstream/predict.h"
#include "format/geometry.h"
#include "platform/cpu.h"

namespace kivor::analysis_detail {

// Sample rows hold columns -3 .. 132 so that every tap of the widest
// predictor reads inside the row.
inline constexpr uint32_t kStride = 136;
inline constexpr uint32_t kLeft = 3;
inline constexpr int64_t kNone = kNoLeastSquares;

struct LaneInfo {
  bool exists = false;
  uint32_t x0 = 0, y0 = 0;
  uint32_t w = 0;   // columns inside the image
  uint32_t n = 0;   // rows inside the image
  bool last_strip = false, last_column = false;
};

struct BlockCost {
  int64_t bits[9];
  int64_t l1[9];
  int64_t sum;  // samples of the cost rows, for mode 7
};

struct HashSlot {
  uint32_t colour, stamp;
  uint32_t index;  // position of the colour in the block palette
};

// Fixed-size working state at the start of the analysis area.
struct Work {
  LaneInfo lanes[16];
  BlockCost cost[2][4][4][16];            // [band of region][q][c][lane]
  int64_t ls_bits[3][2][4][4][16];         // [class][band of region][q][c][lane]
  int64_t ls_l1[3][2][4][4][16];
  uint8_t block_class[2][4][16];           // of the channel being fitted
  int64_t equal[16], total[16];            // repetitive-tile counters
  uint16_t mag[2][16][4][kStride];         // |e| of the previous and current row
  uint8_t mag8[2][16][4][kStride];         // the same at 8 bits (at most 128)
  LsStats stats[4];
  uint32_t group_palette[64];
  uint32_t group_palette_size;
  HashSlot hash[128];
  uint32_t stamp;
  uint32_t block_colours[1024];
  uint32_t block_palette[64];
};

constexpr uint64_t align64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }

struct AreaLayout {
  uint64_t samples, res, adj, colours, index, odd_counts, total;
};

constexpr AreaLayout area_layout(uint64_t channels, uint64_t strip_height, uint64_t bps) {
  AreaLayout l{};
  const uint64_t planes = 16 * channels;
  l.samples = align64(sizeof(Work));
  l.res = l.samples + align64(planes * strip_height * kStride * bps);
  l.adj = l.res + align64(planes * 64 * 128 * sizeof(int16_t));
  l.colours = l.adj + align64(planes * 64 * 128);
  l.index = l.colours + align64(kPaletteBlocks * 64 * sizeof(uint32_t));
  l.odd_counts = l.index + align64(kPaletteBlocks * 1024);
  l.total = l.odd_counts + align64(channels * 36 * 256 * sizeof(uint32_t));
  return l;
}
inline AreaLayout area_layout(const CodingGeometry& geo) {
  return area_layout(geo.channels, geo.strip_height, geo.bytes_per_sample);
}
static_assert(area_layout(4, 256, 2).total <= kMaxAnalysisAreaBytes,
              "the largest image kind must fit the promised area");

// Branch-free forms: 2r for r >= 0, -2r - 1 (= ~2r) below; |r| likewise.
inline uint32_t zigzag(int32_t r) {
  return (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31);
}
inline int64_t zbits(int32_t r) { return std::bit_width(zigzag(r)); }
inline int64_t iabs(int32_t r) {
  const int32_t s = r >> 31;
  return (r ^ s) - s;
}

// The analysis of one group over samples of type T (uint8_t or uint16_t).
// Each stage file instantiates, for both types, the members other files call.
template <typename T>
class Analyser {
 public:
  static constexpr bool kWide = std::is_same_v<T, uint16_t>;

  Analyser(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
           const AnalysisBuffers& buf, GroupAnalysis* out)
      : geo_(geo), rows_(rows), g_(g), buf_(buf), out_(out) {
    const AreaLayout l = area_layout(geo);
    w_ = new (buf.area) Work;
    samples_ = reinterpret_cast<T*>(buf.area + l.samples);
    res_ = reinterpret_cast<int16_t*>(buf.area + l.res);
    adj_ = buf.area + l.adj;
    colours_ = reinterpret_cast<uint32_t*>(buf.area + l.colours);
    odd_counts_ = reinterpret_cast<uint32_t*>(buf.area + l.odd_counts);
    index_ = buf.area + l.index;
    ch_ = geo.channels;
    depth_ = geo.bit_depth;
    half_ = geo.sample_half;
    mask_ = geo.sample_mask;
    H_ = geo.strip_height;
    level_ = geo.level;
    plan_ = level_plan(geo.level);
    E_ = context_count_for(geo.level, sizeof(T));
    hints_ = buf.hints != nullptr && buf.hints->modes != nullptr ? buf.hints : nullptr;
    if (hints_ != nullptr && hints_->ls_step != 0) plan_.ls_step = plan_.ls_step_gray = hints_->ls_step;
  }

  // group_analysis.cpp: the stages in their order.
  void run();

 private:
  // ---- access ----
  T* srow(uint32_t j, uint32_t c, uint32_t y) const {
    return samples_ + ((static_cast<uint64_t>(j) * ch_ + c) * H_ + y) * kStride + kLeft;
  }
  int16_t* rrow(uint32_t j, uint32_t c, uint32_t yr) const {
    return res_ + ((static_cast<uint64_t>(j) * ch_ + c) * 64 + yr) * 128;
  }
  uint8_t* arow(uint32_t j, uint32_t c, uint32_t yr) const {
    return adj_ + ((static_cast<uint64_t>(j) * ch_ + c) * 64 + yr) * 128;
  }
  PlaneRows<T> rows_at(uint32_t j, uint32_t c, uint32_t y) const {
    PlaneRows<T> r;
    for (uint32_t k = 0; k < 4; ++k) r.rows[k] = srow(j, c, y >= k ? y - k : 0);
    for (uint32_t p = 0; p < 2; ++p) {
      const uint32_t pc = p < ch_ ? p : 0;
      r.inter[p][0] = srow(j, pc, y);
      r.inter[p][1] = srow(j, pc, y >= 1 ? y - 1 : 0);
    }
    return r;
  }
  uint32_t predict(const BlockPredictor& bp, const PlaneRows<T>& r, int x, int y,
                   int32_t* s) const {
    if constexpr (kWide) return predict_u16(bp, r, x, y, half_, s);
    else return predict_u8(bp, r, x, y, s);
  }
  int32_t wrap(int32_t v) const {
    if constexpr (kWide) return wrap_residual_u16(v, half_);
    else return wrap_residual_u8(v);
  }
  int32_t residual(uint32_t v, uint32_t p) const {
    return wrap(static_cast<int32_t>(v) - static_cast<int32_t>(p));
  }
  uint32_t mode6(uint32_t j, uint32_t c) const {
    return mode6_constant(out_->transforms[j], c, ch_, depth_);
  }
  // The predictors of class cls of channel c for the four pixel phases.
  void set_predictors(uint32_t region, uint32_t c, uint32_t cls, uint32_t count,
                      const int16_t (*w)[24], BlockPredictor bp[4]) const {
    for (uint32_t s = 0; s < 4; ++s) {
      bp[s].mode = kModeAdaptiveFirst + cls;
      bp[s].weights = w[count == 4 ? s : 0];
      bp[s].n_base = base_weight_count(level_, ch_);
      bp[s].inter_channels = inter_channel_count(level_, ch_, c);
    }
  }
  // Whether column block q of the band may use a least-squares mode in
  // channel c. The decoder predicts a column block's 16 lanes together, with
  // every least-squares tap once one lane needs them, so a second pass
  // offers the modes only where the first pass used one: decoding gets no
  // slower.
  bool ls_allowed(uint32_t band, uint32_t q, uint32_t c) const {
    if (hints_ == nullptr) return true;
    const uint8_t* m = hints_->modes + band * 256 + q * 64 + c * 16;
    for (uint32_t j = 0; j < 16; ++j)
      if (is_adaptive_mode(m[j])) return true;
    return false;
  }
  // Whether the adjustment planes carry anything: sign adjustments or the
  // context sub-classes (8-bit). Without them the planes are neither
  // written nor read, and every adjustment counts as 0.
  bool adjustments_written() const { return !kWide && (plan_.sign_adjust8 || E_ == 36); }
  // Adds the zigzag bit lengths and absolute values of the residuals of the
  // 32 samples at row against their predictions into *bits and *l1.
  void residual_costs32(const T* row, const T* pred, uint64_t* bits, uint64_t* l1) const {
    if constexpr (kWide) g_analysis_kernels.residual_costs32_u16(row, pred, depth_, bits, l1);
    else g_analysis_kernels.residual_costs32_u8(row, pred, bits, l1);
  }
  BlockChoice block_choice() const { return kWide ? plan_.choice16 : plan_.choice8; }
  bool is_cost_row(uint32_t y) const {
    if (kWide) return (y & 1) != 0;
    switch (plan_.cost_rows8) {
      case CostRows::kAll: return true;
      case CostRows::kOdd: return (y & 1) != 0;
      default: return (y & 3) == 2;
    }
  }
  uint32_t cost_rows_per_band() const {
    if (!kWide && plan_.cost_rows8 == CostRows::kAll) return 32;
    if (!kWide && plan_.cost_rows8 == CostRows::kEveryFourth) return 8;
    return 16;
  }

  // Members marked always_inline are called only from loops in their own
  // file. As members of a class every file sees, the compiler would keep
  // them out of line; inside those loops they pay for it.

  // ---- group_analysis.cpp ----
  void setup();

  // ---- tile_rows.cpp ----
  void assemble_row(uint32_t j, uint32_t y);

  // ---- block_modes.cpp ----
  void med_residuals(uint32_t region);
  void fixed_costs(uint32_t region);
  void update_counters(uint32_t region);
  void fixed_costs_rows16(uint32_t region, uint32_t b, uint32_t c, uint32_t j, uint32_t c6,
                          bool with8);
  void fixed_costs_rows8(uint32_t region, uint32_t b, uint32_t c, uint32_t j, uint8_t c6,
                         bool med_flat);
  void decide_region(uint32_t region);
  // The first choice of the four blocks of a band, for the second pass.
  void decide_blocks(uint32_t region, uint32_t b, uint32_t j, uint32_t c, uint32_t mode[4],
                     uint32_t param[4], uint32_t cls[4]);
  // ---- coded_choice.cpp (second pass) ----
  void decide_region_coded(uint32_t region);
  void band_coded_costs(uint32_t region, uint32_t band, uint32_t j, uint32_t c,
                        const bool want[4], int64_t cost[4]) const;
  KV_FORCE_INLINE inline void decide_block(uint32_t region, uint32_t b, uint32_t j,
                                                  uint32_t c, uint32_t q, uint32_t* mode,
                                                  uint32_t* param, uint32_t* cls);
  void band_residuals(uint32_t region, uint32_t band, uint32_t j, uint32_t c,
                      const uint32_t mode[4], const uint32_t param[4], const uint32_t cls[4]);

  // ---- weight_sets.cpp ----
  void fit_region(uint32_t region);
  void fit_channel(uint32_t region, uint32_t c, bool use_classes, uint32_t cls);
  void gather_stats(uint32_t region, uint32_t c, bool use_classes, uint32_t cls, uint32_t t,
                    uint32_t cross, uint32_t step);
  template <uint32_t kTaps, uint32_t kCross>
  void gather_stats_fixed(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                          uint32_t step);
  // The linear sums S beside the predictions: 8-bit sums are saturated to
  // 16 bits. Null when the caller reads only the predictions. `lw` holds
  // the 8-bit kernel's weights of bp, made by prepare_ls_row (unused at 16
  // bits).
  using LsSum = std::conditional_t<kWide, int32_t, int16_t>;
  struct LsRowWeights {
    AdaptiveWeightsU8 parity[2];  // 8-bit: rows y with y mod 2 = 0, 1
    int16_t lanes[2][kMaxWeights][16];  // 16-bit: the same, a weight per tap and column
  };
  void prepare_ls_row(const BlockPredictor bp[4], LsRowWeights* lw) const;
  void ls_row(const BlockPredictor bp[4], const LsRowWeights& lw, uint32_t j, uint32_t c,
              uint32_t y, T* pred, LsSum* sums) const;
  int64_t measure(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                  const BlockPredictor bp[4]) const;

  // ---- inter_channel.cpp ----
  void inter_channel(uint32_t region);
  void inter_channel_u8(uint32_t region, uint32_t j, uint32_t h, uint32_t step);

  // ---- palette_blocks.cpp ----
  void palettes(uint32_t region);
  KV_FORCE_INLINE inline bool palette_block(uint32_t region, uint32_t band, uint32_t q,
                                                   uint32_t j);

  // ---- residual_planes.cpp ----
  void emit_band(uint32_t band);
  void finish();

  const CodingGeometry& geo_;
  const RowSource& rows_;
  uint32_t g_;
  const AnalysisBuffers& buf_;
  GroupAnalysis* out_;
  Work* w_;
  T* samples_;
  int16_t* res_;
  uint8_t* adj_;
  uint32_t* colours_;
  uint8_t* index_;
  // Counts of odd columns (every column counted), same indexing as SymbolCounts:
  // two tables break the store chains of runs of one symbol; summed into
  // SymbolCounts at the end of the group.
  uint32_t* odd_counts_;
  // level_ only for the format's own rules (base_weight_count and
  // inter_channel_count); every choice of the analysis reads plan_.
  uint32_t ch_, depth_, half_, mask_, H_, level_, E_;
  LevelPlan plan_;
  const PassHints* hints_;  // a second pass with an earlier pass's facts, or null
};

}  // namespace kivor::analysis_detail
