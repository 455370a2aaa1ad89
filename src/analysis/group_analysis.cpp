// Group analysis driver: row assembly, the per-region block decisions, the
// least-squares fits, inter-channel weights and palette blocks, and the
// production of symbols, contexts, zero-block masks and counts.
#include "analysis/group_analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "analysis/colour_choice.h"
#include "analysis/fixed_predictors.h"
#include "analysis/inter_channel.h"
#include "analysis/kernels.h"
#include "analysis/least_squares.h"
#include "analysis/predictor_choice.h"
#include "bitstream/colour.h"
#include "bitstream/contexts.h"
#include "bitstream/predict.h"
#include "bitstream/predict_kernels.h"
#include "platform/bytes.h"

namespace kivor {

namespace {

// Sample rows hold columns -3 .. 132 so that every tap of the widest
// predictor reads inside the row.
constexpr uint32_t kStride = 136;
constexpr uint32_t kLeft = 3;
constexpr int64_t kNone = kNoLeastSquares;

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
AreaLayout area_layout(const CodingGeometry& geo) {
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
    E_ = context_count_for(level_, kWide ? 2 : 1);
  }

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
  bool is_cost_row(uint32_t y) const {
    if (kWide) return (y & 1) != 0;
    if (level_ >= 3) return true;
    if (level_ >= 1) return (y & 1) != 0;
    return (y & 3) == 2;
  }
  uint32_t cost_rows_per_band() const {
    if (!kWide && level_ >= 3) return 32;
    if (!kWide && level_ == 0) return 8;
    return 16;
  }

  // ---- steps ----
  void setup();
  void assemble_row(uint32_t j, uint32_t y);
  void fixed_costs(uint32_t region);
  void update_counters(uint32_t region);
  template <bool kWith8>
  void fixed_costs_row16(const T* row, const T* up, uint32_t c6, uint32_t b, uint32_t c,
                         uint32_t j);
  void fixed_costs_row8(const T* row, const T* up, uint8_t c6, uint32_t b, uint32_t c, uint32_t j);
  void decide_region(uint32_t region);
  void decide_block(uint32_t region, uint32_t b, uint32_t j, uint32_t c, uint32_t q,
                    uint32_t* mode, uint32_t* param, uint32_t* cls);
  void fixed_residuals_wide(const BlockPredictor& bp, const PlaneRows<T>& r, uint32_t x0,
                            int16_t* out) const;
  void band_residuals(uint32_t region, uint32_t band, uint32_t j, uint32_t c,
                      const uint32_t mode[4], const uint32_t param[4], const uint32_t cls[4]);
  void fit_region(uint32_t region);
  void fit_channel(uint32_t region, uint32_t c, bool use_classes, uint32_t cls);
  void gather_stats_u8(uint32_t region, uint32_t c, bool use_classes, uint32_t cls, uint32_t t,
                       uint32_t cross, uint32_t step);
  template <uint32_t kTaps, uint32_t kCross>
  void gather_stats_u8_fixed(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                             uint32_t step);
  template <uint32_t kTaps, uint32_t kCross>
  void gather_stats_u16_fixed(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                              uint32_t step);
  void gather_stats_u16(uint32_t region, uint32_t c, bool use_classes, uint32_t cls, uint32_t t,
                        uint32_t cross, uint32_t step);
  void ls_row(const BlockPredictor bp[4], uint32_t j, uint32_t c, uint32_t y, T* pred,
              int32_t* sums) const;
  void set_predictors(uint32_t region, uint32_t c, uint32_t cls, uint32_t count,
                      const int16_t (*w)[24], BlockPredictor bp[4]) const;
  int64_t measure(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                  const BlockPredictor bp[4]) const;
  void inter_channel(uint32_t region);
  void inter_channel_u8(uint32_t region, uint32_t j, uint32_t h, uint32_t step);
  void palettes(uint32_t region);
  bool palette_block(uint32_t region, uint32_t band, uint32_t q, uint32_t j);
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
  // Counts of odd columns at levels 1..5, same indexing as SymbolCounts:
  // two tables break the store chains of runs of one symbol; summed into
  // SymbolCounts at the end of the group.
  uint32_t* odd_counts_;
  uint32_t ch_, depth_, half_, mask_, H_, level_, E_;
  using WeightLane = std::conditional_t<kWide, int16_t, int8_t>;
  mutable WeightLane wrows_[kMaxWeights][16];
  mutable int16_t wkey_[2][kMaxWeights];
  mutable uint32_t wkey_n_ = 0;
};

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
  for (auto& m : o.max_symbol) m = (level_ <= 1) ? 0 : -1;
  const uint32_t tables = ch_ * (E_ > 16 ? E_ : 16);
  std::memset(buf_.symbol_counts, 0, static_cast<uint64_t>(tables) * 256 * sizeof(uint32_t));
  std::memset(odd_counts_, 0, static_cast<uint64_t>(tables) * 256 * sizeof(uint32_t));
  std::memset(buf_.tile_counts, 0, 16ull * ch_ * 256 * sizeof(uint32_t));

  for (uint32_t j = 0; j < 16; ++j) {
    LaneInfo& l = w_->lanes[j];
    l = LaneInfo{};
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
  std::memset(w_->mag, 0, sizeof(w_->mag));
  w_->group_palette_size = 0;
  w_->stamp = 0;
  for (auto& s : w_->hash) s = HashSlot{0, 0, 0};
  choose_transforms(geo_, rows_, g_, o.transforms);
}

template <typename T>
void Analyser<T>::assemble_row(uint32_t j, uint32_t y) {
  const LaneInfo& l = w_->lanes[j];
  const uint32_t iy = std::min(l.y0 + y, geo_.height - 1);
  const uint8_t* src = rows_.row(iy);
  T* dst[4];
  for (uint32_t c = 0; c < ch_; ++c) dst[c] = srow(j, c, y);
  // Channels split into their rows first, then the tile's transform on
  // whole rows.
  const uint64_t x0 = static_cast<uint64_t>(l.x0) * ch_;
  if constexpr (!kWide) {
    const uint8_t* s = src + x0;
    if (ch_ >= 3 && l.w == 128) {
      g_analysis_kernels.assemble_row128_u8(s, ch_, out_->transforms[j], dst[0], dst[1], dst[2],
                                            ch_ == 4 ? dst[3] : nullptr);
      for (uint32_t c = 0; c < ch_; ++c) {
        T* d = dst[c];
        for (int k = 1; k <= 3; ++k) d[-k] = d[0];
        for (int k = 128; k < 133; ++k) d[k] = d[127];
      }
      return;
    }
    switch (ch_) {
      case 1: std::memcpy(dst[0], s, l.w); break;
      case 2:
        for (uint32_t x = 0; x < l.w; ++x) dst[0][x] = s[2 * x], dst[1][x] = s[2 * x + 1];
        break;
      case 3:
        for (uint32_t x = 0; x < l.w; ++x)
          dst[0][x] = s[3 * x], dst[1][x] = s[3 * x + 1], dst[2][x] = s[3 * x + 2];
        break;
      default:
        for (uint32_t x = 0; x < l.w; ++x)
          dst[0][x] = s[4 * x], dst[1][x] = s[4 * x + 1], dst[2][x] = s[4 * x + 2],
          dst[3][x] = s[4 * x + 3];
        break;
    }
  } else {
    const uint8_t* s = src + 2 * x0;
    for (uint32_t c = 0; c < ch_; ++c)
      for (uint32_t x = 0; x < l.w; ++x) dst[c][x] = static_cast<T>(load_u16le(s + 2 * (x * ch_ + c)));
  }
  for (uint32_t c = 0; c < ch_; ++c)
    for (uint32_t x = l.w; x < 128; ++x) dst[c][x] = dst[c][l.w - 1];
  if (ch_ >= 3) {
    alignas(32) T r[128], g[128], b[128];
    std::memcpy(r, dst[0], sizeof(r));
    std::memcpy(g, dst[1], sizeof(g));
    std::memcpy(b, dst[2], sizeof(b));
    forward_colour_row(out_->transforms[j], r, g, b, 128, depth_, dst[0], dst[1], dst[2]);
  }
  for (uint32_t c = 0; c < ch_; ++c) {
    T* d = dst[c];
    for (int k = 1; k <= 3; ++k) d[-k] = d[0];
    for (int k = 128; k < 133; ++k) d[k] = d[127];
  }
}

// The fixed-mode sums of one 8-bit row below row 0, 32 columns per kernel
// call; column 0, predicted from above by every mode, is corrected after.
template <typename T>
void Analyser<T>::fixed_costs_row8(const T* row, const T* up, uint8_t c6, uint32_t b, uint32_t c,
                                   uint32_t j) {
  for (uint32_t q = 0; q < 4; ++q) {
    FixedCosts32 f = {};
    g_analysis_kernels.fixed_costs32_u8(row + 32 * q, up + 32 * q, c6, &f);
    BlockCost& bc = w_->cost[b][q][c][j];
    if (q == 0) {
      uint32_t p[9];
      fixed_predictions(row[-1], up[0], up[-1], up[1], 255, p);
      const int32_t edge = residual(row[0], up[0]);
      for (uint32_t m = 0; m < 5; ++m) {
        const int32_t inner = residual(row[0], p[m]);
        bc.bits[m] += zbits(edge) - zbits(inner);
        bc.l1[m] += iabs(edge) - iabs(inner);
      }
    }
    for (uint32_t m = 0; m < 5; ++m) {
      bc.bits[m] += static_cast<int64_t>(f.bits[m]);
      bc.l1[m] += static_cast<int64_t>(f.l1[m]);
    }
    bc.bits[6] += static_cast<int64_t>(f.bits6);
    bc.sum += static_cast<int64_t>(f.sum);
  }
}

// The fixed-mode sums of one 16-bit row below row 0 (modes 0..4, and 8
// when kWith8), 16 columns per kernel call; column 0, predicted from above
// by every mode, is corrected after.
template <typename T>
template <bool kWith8>
void Analyser<T>::fixed_costs_row16(const T* row, const T* up, uint32_t c6, uint32_t b, uint32_t c,
                                    uint32_t j) {
  if constexpr (kWide) {
    for (uint32_t q = 0; q < 4; ++q) {
      FixedCosts16 f = {};
      g_analysis_kernels.fixed_costs16_u16(row + 32 * q, up + 32 * q, c6, depth_, kWith8, &f);
      g_analysis_kernels.fixed_costs16_u16(row + 32 * q + 16, up + 32 * q + 16, c6, depth_, kWith8,
                                           &f);
      BlockCost& bc = w_->cost[b][q][c][j];
      if (q == 0) {
        uint32_t p[9];
        fixed_predictions(row[-1], up[0], up[-1], up[1], mask_, p);
        const int32_t edge = residual(row[0], up[0]);
        for (uint32_t m : {0u, 1u, 2u, 3u, 4u, 8u}) {
          if (m == 8 && !kWith8) continue;
          const int32_t inner = residual(row[0], p[m]);
          bc.bits[m] += zbits(edge) - zbits(inner);
          bc.l1[m] += iabs(edge) - iabs(inner);
        }
      }
      for (uint32_t m = 0; m < 9; ++m) {
        bc.bits[m] += static_cast<int64_t>(f.bits[m]);
        bc.l1[m] += static_cast<int64_t>(f.l1[m]);
      }
      bc.bits[6] += static_cast<int64_t>(f.bits6);
      bc.sum += static_cast<int64_t>(f.sum);
    }
  }
}

// bits and l1 of the fixed modes, and the sample sums of mode 7, over the
// cost rows of the region's two bands.
template <typename T>
void Analyser<T>::fixed_costs(uint32_t region) {
  std::memset(w_->cost, 0, sizeof(w_->cost));
  static constexpr uint32_t kModes8[] = {0, 1, 2, 3, 4};
  static constexpr uint32_t kModes16[] = {0, 1, 2, 3, 4, 8};
  const bool with8 = kWide && level_ >= 3;
  const uint32_t nfixed = level_ == 0 ? 1 : (with8 ? 6 : 5);
  const uint32_t* modes = with8 ? kModes16 : kModes8;
  for (uint32_t b = 0; b < 2; ++b) {
    for (uint32_t j = 0; j < 16; ++j) {
      if (!w_->lanes[j].exists) continue;
      for (uint32_t c = 0; c < ch_; ++c) {
        const uint32_t c6 = mode6(j, c);
        for (uint32_t yy = 0; yy < 32; ++yy) {
          const uint32_t y = region * 64 + b * 32 + yy;
          if (!is_cost_row(y)) continue;
          const T* row = srow(j, c, y);
          const T* up = y > 0 ? srow(j, c, y - 1) : nullptr;
          if constexpr (!kWide) {
            if (y > 0) {
              fixed_costs_row8(row, up, static_cast<uint8_t>(c6), b, c, j);
              continue;
            }
          } else {
            if (y > 0) {
              if (with8) fixed_costs_row16<true>(row, up, c6, b, c, j);
              else fixed_costs_row16<false>(row, up, c6, b, c, j);
              continue;
            }
          }
          for (uint32_t x = 0; x < 128; ++x) {
            BlockCost& bc = w_->cost[b][x >> 5][c][j];
            const uint32_t v = row[x];
            uint32_t p[9];
            if (y == 0 || x == 0) {
              // Every non-constant mode predicts alike on row 0 and column 0.
              const uint32_t e = y == 0 ? (x == 0 ? half_ : row[x - 1]) : up[0];
              for (uint32_t m = 0; m < nfixed; ++m) p[modes[m]] = e;
            } else {
              fixed_predictions(row[x - 1], up[x], up[x - 1], up[x + 1], mask_, p);
            }
            for (uint32_t m = 0; m < nfixed; ++m) {
              const int32_t e = residual(v, p[modes[m]]);
              bc.bits[modes[m]] += zbits(e);
              bc.l1[modes[m]] += iabs(e);
            }
            bc.bits[6] += zbits(residual(v, c6));
            bc.sum += v;
          }
        }
      }
    }
  }
}

template <typename T>
void Analyser<T>::update_counters(uint32_t region) {
  for (uint32_t j = 0; j < 16; ++j) {
    if (!w_->lanes[j].exists) continue;
    for (uint32_t y = region * 64; y < region * 64 + 64; ++y) {
      if (!is_cost_row(y)) continue;
      for (uint32_t c = 0; c < ch_; ++c) {
        const T* row = srow(j, c, y);
        const uint32_t left0 = y == 0 ? 128u : srow(j, c, y - 1)[0];
        uint32_t equal = row[0] == left0;
        if constexpr (!kWide) {
          // Eight columns per word: a zero byte of a ^ b is an equal pair
          // (exact zero-byte test: no carries cross bytes).
          constexpr uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
          for (uint32_t x = 1; x + 8 <= 129; x += 8) {
            uint64_t a, b;
            std::memcpy(&a, row + x, 8);
            std::memcpy(&b, row + x - 1, 8);
            uint64_t v = a ^ b;
            if (x + 8 > 128) v |= 0xFFull << 56;  // column 128 is not counted
            const uint64_t z = ~(((v & k7F) + k7F) | v | k7F);
            // Count of the flag bits (bit 7 of each byte), without popcnt.
            equal += static_cast<uint32_t>(((z >> 7) * 0x0101010101010101ull) >> 56);
          }
        } else {
          for (uint32_t x = 1; x < 128; ++x) equal += row[x] == row[x - 1] ? 1u : 0u;
        }
        w_->total[j] += 128;
        w_->equal[j] += equal;
      }
    }
  }
}

template <typename T>
void Analyser<T>::set_predictors(uint32_t region, uint32_t c, uint32_t cls, uint32_t count,
                                 const int16_t (*w)[24], BlockPredictor bp[4]) const {
  for (uint32_t s = 0; s < 4; ++s) {
    bp[s].mode = kModeAdaptiveFirst + cls;
    bp[s].weights = w[count == 4 ? s : 0];
    bp[s].n_base = base_weight_count(level_, ch_);
    bp[s].inter_channels = inter_channel_count(level_, ch_, c);
  }
}

// Least-squares predictions of a whole row, 16 columns at a time through
// the decoder's kernel (columns play its lanes); row 0 and column 0 follow
// their own rules.
template <typename T>
void Analyser<T>::ls_row(const BlockPredictor bp[4], uint32_t j, uint32_t c, uint32_t y,
                         T* pred, int32_t* sums) const {
  const PlaneRows<T> r = rows_at(j, c, y);
  if (y == 0) {
    for (uint32_t x = 0; x < 128; ++x)
      pred[x] = static_cast<T>(predict(bp[weight_phase(x, y)], r, x, y, &sums[x]));
    return;
  }
  const uint32_t n_base = bp[0].n_base, inter = bp[0].inter_channels;
  const uint32_t n = n_base + 4 * inter;
  const BlockPredictor& even = bp[weight_phase(0, y)];
  const BlockPredictor& odd = bp[weight_phase(1, y)];
  if constexpr (!kWide) {
    const uint8_t* in[4] = {r.inter[0][0], r.inter[0][1], r.inter[1][0], r.inter[1][1]};
    int16_t s16[128];
    g_analysis_kernels.adaptive_row_u8(r.rows, in, even.weights, odd.weights, n_base, inter, pred,
                                       s16);
    for (uint32_t x = 0; x < 128; ++x) sums[x] = s16[x];
    pred[0] = r.rows[1][0];  // column 0 is predicted from above
    sums[0] = 0;
    return;
  }
  // The kernel takes a weight per tap and column; rebuilt only when the
  // pair of sets changes (compared by value: sets live in reused storage).
  auto& weights = wrows_;
  bool same = wkey_n_ == n;
  for (uint32_t k = 0; k < n && same; ++k)
    same = wkey_[0][k] == even.weights[k] && wkey_[1][k] == odd.weights[k];
  if (!same) {
    for (uint32_t k = 0; k < n; ++k) {
      wkey_[0][k] = even.weights[k];
      wkey_[1][k] = odd.weights[k];
      for (uint32_t l = 0; l < 16; ++l)
        weights[k][l] = static_cast<WeightLane>((l & 1) ? odd.weights[k] : even.weights[k]);
    }
    wkey_n_ = n;
  }
  const T* taps[kMaxWeights];
  for (uint32_t x0 = 0; x0 < 128; x0 += 16) {
    const int x = static_cast<int>(x0);
    for (uint32_t k = 0; k < n_base; ++k) taps[k] = r.rows[kNeighbourDy[k]] + x + kNeighbourDx[k];
    for (uint32_t p = 0; p < inter; ++p) {
      const T** t = taps + n_base + 4 * p;
      t[0] = r.inter[p][0] + x;
      t[1] = r.inter[p][1] + x;
      t[2] = r.inter[p][1] + x - 1;
      t[3] = r.inter[p][0] + x - 1;
    }
    if constexpr (kWide) {
      g_predict_kernels.adaptive_sums_u16(taps, weights, n, half_, sums + x0);
      for (uint32_t l = 0; l < 16; ++l)
        pred[x0 + l] = static_cast<T>(linear_prediction_u16(sums[x0 + l], half_));
    } else {
      int16_t s16[16];
      g_predict_kernels.adaptive_sums_u8(taps, weights, n_base, inter, s16);
      for (uint32_t l = 0; l < 16; ++l) {
        sums[x0 + l] = s16[l];
        pred[x0 + l] = static_cast<T>(linear_prediction_u8(s16[l]));
      }
    }
  }
  pred[0] = r.rows[1][0];  // column 0 is predicted from above
  sums[0] = 0;
}

// Residuals of the four blocks of one band, lane and channel under their
// chosen modes: each least-squares class present is predicted once per row
// for all blocks that use it.
template <typename T>
void Analyser<T>::band_residuals(uint32_t region, uint32_t band, uint32_t j, uint32_t c,
                                 const uint32_t mode[4], const uint32_t param[4],
                                 const uint32_t cls[4]) {
  BlockPredictor fixed[4];
  BlockPredictor ls[3][4];
  bool need[3] = {false, false, false};
  for (uint32_t q = 0; q < 4; ++q) {
    if (is_adaptive_mode(mode[q])) {
      if (!need[cls[q]]) {
        const WeightSets& ws = out_->weights[region][c][cls[q]];
        set_predictors(region, c, cls[q], ws.count, ws.w, ls[cls[q]]);
        need[cls[q]] = true;
      }
      continue;
    }
    BlockPredictor& p = fixed[q];
    p.mode = mode[q];
    if (mode[q] == kModeConstant) p.constant = mode6(j, c);
    if (mode[q] == kModeParameter) p.constant = parameter_prediction(param[q], depth_);
  }
  const bool adjust = !kWide && level_ >= 4;
  T preds[3][128];
  int32_t sums[3][128];
  for (uint32_t yy = 0; yy < 32; ++yy) {
    const uint32_t y = band * 32 + yy;
    const PlaneRows<T> r = rows_at(j, c, y);
    const T* row = r.rows[0];
    int16_t* out = rrow(j, c, y - region * 64);
    uint8_t* ad = arow(j, c, y - region * 64);
    for (uint32_t k = 0; k < 3; ++k)
      if (need[k]) ls_row(ls[k], j, c, y, preds[k], sums[k]);
    for (uint32_t q = 0; q < 4; ++q) {
      const uint32_t x0 = q * 32;
      if (is_adaptive_mode(mode[q])) {
        const T* p = preds[cls[q]];
        const int32_t* s = sums[cls[q]];
        if constexpr (kWide) {
          for (uint32_t x = x0; x < x0 + 32; ++x)
            out[x] = static_cast<int16_t>(residual(row[x], p[x]));
        } else {
          for (uint32_t x = x0; x < x0 + 32; ++x)
            out[x] = static_cast<int8_t>(static_cast<uint8_t>(row[x] - p[x]));
        }
        std::memset(ad + x0, 0, 32);
        if (adjust && y > 0) {
          const bool sub = level_ == 5;
          for (uint32_t x = x0 == 0 ? 1 : x0; x < x0 + 32; ++x)
            ad[x] = static_cast<uint8_t>((sign_adjusted(s[x]) ? 1 : 0) |
                                         (sub ? sub_class(true, s[x]) << 1 : 0));
        }
        continue;
      }
      std::memset(ad + x0, 0, 32);  // fixed modes are never adjusted
      const BlockPredictor& bp = fixed[q];
      if constexpr (!kWide) {
        if (y > 0) {
          g_analysis_kernels.fixed_residuals32_u8(row + x0, r.rows[1] + x0, bp.mode,
                                                  static_cast<uint8_t>(bp.constant), out + x0);
          if (q == 0 && !is_constant_mode(bp.mode))
            out[0] = static_cast<int16_t>(residual(row[0], r.rows[1][0]));  // from above
          continue;
        }
      }
      if (kWide && y > 0) {
        fixed_residuals_wide(bp, r, x0, out);
        continue;
      }
      for (uint32_t x = x0; x < x0 + 32; ++x) {
        int32_t s;
        out[x] = static_cast<int16_t>(residual(row[x], predict(bp, r, x, y, &s)));
      }
    }
  }
}

// 16-bit residuals of 32 columns of a row y > 0 under a fixed mode: the
// closed forms of the inner pixels, column 0 from above.
template <typename T>
void Analyser<T>::fixed_residuals_wide(const BlockPredictor& bp, const PlaneRows<T>& r,
                                       uint32_t x0, int16_t* out) const {
  const T* row = r.rows[0];
  const T* up = r.rows[1];
  const uint32_t m = bp.mode;
  // Signed columns: x - 1 reads the left border copy at x = 0.
  auto run = [&](auto pred) {
    for (int x = static_cast<int>(x0); x < static_cast<int>(x0) + 32; ++x)
      out[x] = static_cast<int16_t>(residual(row[x], pred(x)));
  };
  if (is_constant_mode(m)) {
    const uint32_t k = bp.constant;
    run([&](int) { return k; });
    return;
  }
  switch (m) {
    case kModeMed: run([&](int x) { return predict_med(row[x - 1], up[x], up[x - 1]); }); break;
    case kModeWest: run([&](int x) { return static_cast<uint32_t>(row[x - 1]); }); break;
    case kModeNorth: run([&](int x) { return static_cast<uint32_t>(up[x]); }); break;
    case kModeMeanWestNorth:
      run([&](int x) { return (static_cast<uint32_t>(row[x - 1]) + up[x]) >> 1; });
      break;
    case kModeNorthEast: run([&](int x) { return static_cast<uint32_t>(up[x + 1]); }); break;
    default:
      run([&](int x) {
        uint32_t p[9];
        fixed_predictions(row[x - 1], up[x], up[x - 1], up[x + 1], mask_, p);
        return p[kModeGradient];
      });
      break;
  }
  if (x0 == 0) out[0] = static_cast<int16_t>(residual(row[0], up[0]));  // from above
}

template <typename T>
void Analyser<T>::decide_block(uint32_t region, uint32_t b, uint32_t j, uint32_t c, uint32_t q,
                               uint32_t* mode_out, uint32_t* param_out, uint32_t* cls_out) {
  const uint32_t band = region * 2 + b;
  const uint32_t idx = band * 256 + q * 64 + c * 16 + j;
  BlockCost& bc = w_->cost[b][q][c][j];
  if (level_ == 0) {
    uint32_t mode = 0;
    if (!kWide && bc.bits[6] < bc.bits[0]) mode = kModeConstant;
    out_->modes[idx] = static_cast<uint8_t>(mode);
    *mode_out = mode;
    *param_out = 0;
    *cls_out = 0;
    return;
  }
  // Mode 7: P from the cost rows' mean, then its cost.
  const bool offer7 = !(ch_ >= 3 && c == 0);
  uint32_t param = 0;
  if (offer7) {
    if (kWide) {
      const int64_t m = bc.sum / 512;
      const int64_t p = (m + (int64_t{1} << (depth_ - 9))) >> (depth_ - 8);
      param = static_cast<uint32_t>(std::min<int64_t>(255, p));
    } else {
      const int64_t n = 32 * static_cast<int64_t>(cost_rows_per_band());
      param = static_cast<uint32_t>((bc.sum + n / 2) / n);
    }
    const uint32_t pred = parameter_prediction(param, depth_);
    int64_t bits = 0;
    for (uint32_t yy = 0; yy < 32; ++yy) {
      const uint32_t y = band * 32 + yy;
      if (!is_cost_row(y)) continue;
      const T* row = srow(j, c, y);
      if constexpr (!kWide) {
        alignas(32) uint8_t p[32];
        std::memset(p, static_cast<int>(pred), 32);
        uint64_t b = 0, l1 = 0;
        g_analysis_kernels.residual_costs32_u8(row + q * 32, p, &b, &l1);
        bits += static_cast<int64_t>(b);
        continue;
      }
      for (uint32_t x = q * 32; x < q * 32 + 32; ++x) bits += zbits(residual(row[x], pred));
    }
    bc.bits[7] = bits;
    out_->params[idx] = static_cast<uint8_t>(param);
  }
  // The class of the block: smallest lsL1 (class 0 first, strictly smaller wins).
  uint32_t cls = 0;
  if (level_ == 5)
    for (uint32_t k = 1; k < 3; ++k)
      if (w_->ls_l1[k][b][q][c][j] < w_->ls_l1[cls][b][q][c][j]) cls = k;
  BlockCosts costs;
  for (uint32_t m = 0; m < 9; ++m) {
    costs.bits[m] = bc.bits[m];
    costs.l1[m] = bc.l1[m];
  }
  costs.ls_bits = w_->ls_bits[cls][b][q][c][j];
  costs.ls_l1 = w_->ls_l1[cls][b][q][c][j];
  costs.offer7 = offer7;
  uint32_t choice;
  if ((kWide && level_ <= 2) || (!kWide && level_ == 1) ||
      (!kWide && is_repetitive(w_->equal[j], w_->total[j])))
    choice = choose_by_bits(costs);
  else if (!kWide)
    choice = choose_8bit(costs);
  else
    choice = choose_16bit(costs);
  const uint32_t mode = choice == kChooseLeastSquares ? kModeAdaptiveFirst + cls : choice;
  out_->modes[idx] = static_cast<uint8_t>(mode);
  *mode_out = mode;
  *param_out = param;
  *cls_out = cls;
}

template <typename T>
void Analyser<T>::decide_region(uint32_t region) {
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t j = 0; j < 16; ++j) {
      if (!w_->lanes[j].exists) continue;
      for (uint32_t c = 0; c < ch_; ++c) {
        // A block's residuals feed no later decision of the band.
        uint32_t mode[4], param[4], cls[4];
        for (uint32_t q = 0; q < 4; ++q) decide_block(region, b, j, c, q, &mode[q], &param[q], &cls[q]);
        band_residuals(region, region * 2 + b, j, c, mode, param, cls);
      }
    }
}

// ---- least squares ----

template <typename T>
void Analyser<T>::fit_region(uint32_t region) {
  for (uint32_t c = 0; c < ch_; ++c) {
    if (level_ < 5) {
      fit_channel(region, c, false, 0);
      continue;
    }
    // Activity classes from the blocks' MED l1 sums.
    int64_t v[128];
    uint32_t n = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      if (!w_->lanes[j].exists) continue;
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t q = 0; q < 4; ++q) v[n++] = w_->cost[b][q][c][j].l1[0];
    }
    std::sort(v, v + n);
    const int64_t t1 = v[(n - 1) / 3], t2 = v[(2 * n - 1) / 3];
    for (uint32_t j = 0; j < 16; ++j)
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t q = 0; q < 4; ++q) {
          const int64_t x = w_->cost[b][q][c][j].l1[0];
          w_->block_class[b][q][j] = x <= t1 ? 0 : (x <= t2 ? 1 : 2);
        }
    for (uint32_t k = 0; k < 3; ++k) fit_channel(region, c, true, k);
  }
}

template <typename T>
int64_t Analyser<T>::measure(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                             const BlockPredictor bp[4]) const {
  int64_t bits = 0;
  for (uint32_t j = 0; j < 16; ++j) {
    const LaneInfo& l = w_->lanes[j];
    if (!l.exists) continue;
    for (uint32_t yr = 6; yr < 64; yr += 7) {
      const uint32_t y = region * 64 + yr;
      const T* row = srow(j, c, y);
      T preds[128];
      int32_t sums[128];
      ls_row(bp, j, c, y, preds, sums);
      for (uint32_t q = 0; q < 4; ++q) {
        if (use_classes && w_->block_class[yr >> 5][q][j] != cls) continue;
        const uint32_t x1 = std::min(32 * q + 32, l.w);
        if constexpr (!kWide) {
          if (x1 == 32 * q + 32) {
            uint64_t b = 0, l1 = 0;
            g_analysis_kernels.residual_costs32_u8(row + 32 * q, preds + 32 * q, &b, &l1);
            bits += static_cast<int64_t>(b);
            continue;
          }
        }
        int64_t b = 0;
        for (uint32_t x = 32 * q; x < x1; ++x) b += zbits(residual(row[x], preds[x]));
        bits += b;
      }
    }
  }
  return bits;
}

// The weighted differences of one 16-bit sample (x >= 1), tap count and
// earlier planes known at compile time; products in 64-bit arithmetic
// ((d << e) wt reaches 2^31), the weight's quotient in 32 bits (32768 F
// <= 2^24). d32 gets u + 1 values and three zeros.
template <uint32_t kTaps, uint32_t kCross>
[[gnu::always_inline]] inline void weighted_sample_u16(const PlaneRows<uint16_t>& r, uint32_t x,
                                                       int32_t F, int e, int32_t* d32) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  const int32_t W = r.rows[0][x - 1];
  int32_t d[u + 1];
  for (uint32_t k = 1; k < kTaps; ++k)
    d[k - 1] = static_cast<int32_t>(r.rows[kNeighbourDy[k]][static_cast<int>(x) + kNeighbourDx[k]]) - W;
  for (uint32_t p = 0; p < kCross; ++p) {
    const int32_t base = r.inter[p][0][x - 1];
    int32_t* dp = d + (kTaps - 1) + 3 * p;
    dp[0] = static_cast<int32_t>(r.inter[p][0][x]) - base;
    dp[1] = static_cast<int32_t>(r.inter[p][1][x]) - base;
    dp[2] = static_cast<int32_t>(r.inter[p][1][x - 1]) - base;
  }
  d[u] = static_cast<int32_t>(r.rows[0][x]) - W;
  const int32_t N = r.rows[1][x], NW = r.rows[1][x - 1], NE = r.rows[1][x + 1];
  const int32_t a = std::min(65535, std::abs(NE - N) + std::abs(NW - N) + std::abs(NW - W));
  const int64_t wt = (32768 * F) / (F + a);
  for (uint32_t i = 0; i <= u; ++i)
    d32[i] = static_cast<int32_t>(((static_cast<int64_t>(d[i]) * (int64_t{1} << e)) * wt + 16384) >> 15);
  d32[u + 1] = d32[u + 2] = d32[u + 3] = 0;
}

// The 16-bit statistics, one sample at a time (the weighted values exceed
// 16 bits, so no batches).
template <typename T>
template <uint32_t kTaps, uint32_t kCross>
void Analyser<T>::gather_stats_u16_fixed(uint32_t region, uint32_t c, bool use_classes,
                                         uint32_t cls, uint32_t step) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  const int32_t F = int32_t{1} << (depth_ - 7);
  const int e = std::max(0, 15 - static_cast<int>(depth_));
  for (uint32_t yr = step / 2; yr < 64; yr += step) {
    const uint32_t y = region * 64 + yr;
    for (uint32_t j = 0; j < 16; ++j) {
      const LaneInfo& l = w_->lanes[j];
      if (!l.exists || l.y0 + y >= geo_.height || l.w < 2) continue;
      const PlaneRows<T> r = rows_at(j, c, y);
      for (uint32_t x = 1; x < l.w; ++x) {
        if (use_classes && w_->block_class[yr >> 5][x >> 5][j] != cls) continue;
        int32_t d32[kStatsDim + 3];
        weighted_sample_u16<kTaps, kCross>(r, x, F, e, d32);
        LsStats& s = w_->stats[weight_phase(x, y)];
        g_analysis_kernels.ls_accumulate(d32, u + 1, kStatsDim, s.m);
        ++s.count;
      }
    }
  }
}

template <typename T>
void Analyser<T>::gather_stats_u16(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                                   uint32_t t, uint32_t cross, uint32_t step) {
  if constexpr (kWide) {
    switch (t * 4 + cross) {
      case 4 * 4: return gather_stats_u16_fixed<4, 0>(region, c, use_classes, cls, step);
      case 8 * 4: return gather_stats_u16_fixed<8, 0>(region, c, use_classes, cls, step);
      case 12 * 4: return gather_stats_u16_fixed<12, 0>(region, c, use_classes, cls, step);
      case 16 * 4: return gather_stats_u16_fixed<16, 0>(region, c, use_classes, cls, step);
      case 16 * 4 + 1: return gather_stats_u16_fixed<16, 1>(region, c, use_classes, cls, step);
      case 16 * 4 + 2: return gather_stats_u16_fixed<16, 2>(region, c, use_classes, cls, step);
      default: return gather_stats_u16_fixed<20, 0>(region, c, use_classes, cls, step);
    }
  }
}

// min(32767, 65536 / (a + 2)) for every 8-bit activity a = 0 .. 3 * 255,
// so that no sample pays for a division.
struct ActivityWeights8 {
  int32_t w[3 * 255 + 1];
  constexpr ActivityWeights8() : w() {
    for (int32_t a = 0; a <= 3 * 255; ++a) w[a] = 65536 / (a + 2) < 32767 ? 65536 / (a + 2) : 32767;
  }
};
inline constexpr ActivityWeights8 kActivityWeights8;

// The weighted differences of one 8-bit sample (x >= 1) with t own taps
// and `cross` earlier planes known at compile time, in 32-bit arithmetic
// (|64 d wt| < 2^29); out gets u + 1 values.
template <uint32_t kTaps, uint32_t kCross>
[[gnu::always_inline]] inline void weighted_sample_u8(const PlaneRows<uint8_t>& r, uint32_t x,
                                                      int16_t* out) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  const int32_t W = r.rows[0][x - 1];
  int32_t d[u + 1];
  for (uint32_t k = 1; k < kTaps; ++k)
    d[k - 1] = static_cast<int32_t>(r.rows[kNeighbourDy[k]][static_cast<int>(x) + kNeighbourDx[k]]) - W;
  for (uint32_t p = 0; p < kCross; ++p) {
    const int32_t base = r.inter[p][0][x - 1];
    int32_t* dp = d + (kTaps - 1) + 3 * p;
    dp[0] = static_cast<int32_t>(r.inter[p][0][x]) - base;
    dp[1] = static_cast<int32_t>(r.inter[p][1][x]) - base;
    dp[2] = static_cast<int32_t>(r.inter[p][1][x - 1]) - base;
  }
  d[u] = static_cast<int32_t>(r.rows[0][x]) - W;
  const int32_t N = r.rows[1][x], NW = r.rows[1][x - 1], NE = r.rows[1][x + 1];
  const int32_t a = std::abs(NE - N) + std::abs(NW - N) + std::abs(NW - W);
  const int32_t wt = kActivityWeights8.w[a];
  for (uint32_t i = 0; i <= u; ++i) out[i] = static_cast<int16_t>((64 * d[i] * wt + 16384) >> 15);
}

// The 8-bit statistics, kept in batches of kLsBatch samples per phase.
template <typename T>
template <uint32_t kTaps, uint32_t kCross>
void Analyser<T>::gather_stats_u8_fixed(uint32_t region, uint32_t c, bool use_classes,
                                        uint32_t cls, uint32_t step) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  alignas(32) int16_t batch[4][kLsBatch * kLsBatchStride] = {};
  uint32_t filled[4] = {0, 0, 0, 0};
  auto flush = [&](uint32_t ph) {
    g_analysis_kernels.ls_accumulate_batch(batch[ph], filled[ph], u + 1, kStatsDim, w_->stats[ph].m);
    w_->stats[ph].count += filled[ph];
    filled[ph] = 0;
  };
  for (uint32_t yr = step / 2; yr < 64; yr += step) {
    const uint32_t y = region * 64 + yr;
    for (uint32_t j = 0; j < 16; ++j) {
      const LaneInfo& l = w_->lanes[j];
      if (!l.exists || l.y0 + y >= geo_.height || l.w < 2) continue;
      const PlaneRows<T> r = rows_at(j, c, y);
      for (uint32_t x = 1; x < l.w; ++x) {
        if (use_classes && w_->block_class[yr >> 5][x >> 5][j] != cls) continue;
        const uint32_t ph = weight_phase(x, y);
        weighted_sample_u8<kTaps, kCross>(r, x, batch[ph] + filled[ph] * kLsBatchStride);
        if (++filled[ph] == kLsBatch) flush(ph);
      }
    }
  }
  for (uint32_t ph = 0; ph < 4; ++ph)
    if (filled[ph]) flush(ph);
}

template <typename T>
void Analyser<T>::gather_stats_u8(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                                  uint32_t t, uint32_t cross, uint32_t step) {
  if constexpr (!kWide) {
    switch (t * 4 + cross) {
      case 4 * 4: return gather_stats_u8_fixed<4, 0>(region, c, use_classes, cls, step);
      case 8 * 4: return gather_stats_u8_fixed<8, 0>(region, c, use_classes, cls, step);
      case 12 * 4: return gather_stats_u8_fixed<12, 0>(region, c, use_classes, cls, step);
      case 16 * 4: return gather_stats_u8_fixed<16, 0>(region, c, use_classes, cls, step);
      case 16 * 4 + 1: return gather_stats_u8_fixed<16, 1>(region, c, use_classes, cls, step);
      case 16 * 4 + 2: return gather_stats_u8_fixed<16, 2>(region, c, use_classes, cls, step);
      default: return gather_stats_u8_fixed<20, 0>(region, c, use_classes, cls, step);
    }
  }
}

template <typename T>
void Analyser<T>::fit_channel(uint32_t region, uint32_t c, bool use_classes, uint32_t cls) {
  const uint32_t t = base_weight_count(level_, ch_);
  const uint32_t cross = inter_channel_count(level_, ch_, c);
  const uint32_t step = level_ <= 3 ? 21 : (ch_ == 1 || level_ == 5 ? 9 : 13);
  const uint32_t u = (t - 1) + 3 * cross;
  const int32_t scale = kWide ? 1024 : 64, limit = kWide ? 2037 : 127;

  for (auto& s : w_->stats) {
    std::memset(s.m, 0, sizeof(s.m));
    s.count = 0;
  }
  if constexpr (kWide) gather_stats_u16(region, c, use_classes, cls, t, cross, step);
  else gather_stats_u8(region, c, use_classes, cls, t, cross, step);
  uint64_t total = 0;
  for (auto& s : w_->stats) {
    total += s.count;
    for (uint32_t i = 0; i <= u; ++i)
      for (uint32_t k = 0; k < i; ++k) s.m[i * kStatsDim + k] = s.m[k * kStatsDim + i];
  }

  WeightSets& ws = out_->weights[region][c][cls];
  ws = WeightSets{};
  if (total > 0) {
    const LsStats* all[4] = {&w_->stats[0], &w_->stats[1], &w_->stats[2], &w_->stats[3]};
    int16_t one[24];
    double m_energy = 0;
    const bool one_ok = solve_weights(all, 4, t, cross, scale, limit, one, &m_energy);
    int16_t four[4][24];
    double e4 = 0;
    bool four_ok = true;
    for (uint32_t p = 0; p < 4 && four_ok; ++p) {
      double e = 0;
      four_ok = solve_weights(&all[p], 1, t, cross, scale, limit, four[p], &e);
      if (four_ok) e4 = e4 + e;
    }
    uint32_t count = 0;
    if (four_ok && !one_ok) {
      count = 4;
    } else if (four_ok) {
      const double gain = ((static_cast<double>(total) * static_cast<double>(step)) * 0.5) *
                          std::log2((m_energy + 1.0) / (e4 + 1.0));
      count = 1;
      if (gain > 2000.0) {
        BlockPredictor p1[4], p4[4];
        set_predictors(region, c, cls, 1, &one, p1);
        set_predictors(region, c, cls, 4, four, p4);
        const int64_t c1 = measure(region, c, use_classes, cls, p1);
        const int64_t c4 = measure(region, c, use_classes, cls, p4);
        if (c1 - c4 > 142) count = 4;
      }
    } else if (one_ok) {
      count = 1;
    }
    ws.count = static_cast<uint8_t>(count);
    if (count != 0)
      for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t k = 0; k < 24; ++k) ws.w[s][k] = count == 4 ? four[s][k] : one[k];
  }

  // Block costs of every block of every existing lane under this class.
  BlockPredictor bp[4];
  if (ws.count) set_predictors(region, c, cls, ws.count, ws.w, bp);
  for (uint32_t j = 0; j < 16; ++j) {
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t q = 0; q < 4; ++q) {
        w_->ls_bits[cls][b][q][c][j] = ws.count ? 0 : kNone;
        w_->ls_l1[cls][b][q][c][j] = ws.count ? 0 : kNone;
      }
    if (!ws.count || !w_->lanes[j].exists) continue;
    for (uint32_t yr = 0; yr < 64; ++yr) {
      const uint32_t y = region * 64 + yr;
      if (!is_cost_row(y)) continue;
      const T* row = srow(j, c, y);
      T preds[128];
      int32_t sums[128];
      ls_row(bp, j, c, y, preds, sums);
      if constexpr (!kWide) {
        for (uint32_t q = 0; q < 4; ++q) {
          uint64_t bits = 0, l1 = 0;
          g_analysis_kernels.residual_costs32_u8(row + 32 * q, preds + 32 * q, &bits, &l1);
          w_->ls_bits[cls][yr >> 5][q][c][j] += static_cast<int64_t>(bits);
          w_->ls_l1[cls][yr >> 5][q][c][j] += static_cast<int64_t>(l1);
        }
        continue;
      }
      for (uint32_t q = 0; q < 4; ++q) {
        int64_t bits = 0, l1 = 0;
        for (uint32_t x = 32 * q; x < 32 * q + 32; ++x) {
          const int32_t res = residual(row[x], preds[x]);
          bits += zbits(res);
          l1 += iabs(res);
        }
        w_->ls_bits[cls][yr >> 5][q][c][j] += bits;
        w_->ls_l1[cls][yr >> 5][q][c][j] += l1;
      }
    }
  }
}

// ---- inter-channel weights ----

template <typename T>
void Analyser<T>::inter_channel(uint32_t region) {
  const uint32_t step = kWide ? 4 : (level_ <= 1 ? 4 : (level_ == 2 ? 2 : 1));
  for (uint32_t j = 0; j < 16; ++j) {
    if (!w_->lanes[j].exists) continue;
    for (uint32_t h = 0; h < 2; ++h) {
      if constexpr (!kWide) {
        inter_channel_u8(region, j, h, step);
        continue;
      }
      int64_t s00 = 0, s01 = 0, s11 = 0, s02 = 0, s12 = 0;
      for (uint32_t yr = 0; yr < 64; yr += step) {
        const int16_t *r0 = rrow(j, 0, yr), *r1 = rrow(j, 1, yr), *r2 = rrow(j, 2, yr);
        for (uint32_t x = 64 * h; x < 64 * h + 64; ++x) {
          const int64_t a = r0[x], b = r1[x], c = r2[x];
          s00 += a * a;
          s01 += a * b;
          s11 += b * b;
          s02 += a * c;
          s12 += b * c;
        }
      }
      int32_t c10, c20, c21;
      fit_inter_channel({s00, s01, s11, s02, s12}, &c10, &c20, &c21);
      int64_t b1 = 0, b1c = 0, b2 = 0, b2c = 0;
      for (uint32_t yr = 0; yr < 64; yr += step) {
        const int16_t *r0 = rrow(j, 0, yr), *r1 = rrow(j, 1, yr), *r2 = rrow(j, 2, yr);
        for (uint32_t x = 64 * h; x < 64 * h + 64; ++x) {
          b1 += zbits(r1[x]);
          b1c += zbits(wrap(r1[x] - ((c10 * r0[x] + 4) >> 3)));
          b2 += zbits(r2[x]);
          b2c += zbits(wrap(r2[x] - ((c20 * r0[x] + c21 * r1[x] + 4) >> 3)));
        }
      }
      if (!(b1c < b1)) c10 = 0;
      if (!(b2c < b2)) c20 = c21 = 0;
      int8_t* icw = out_->inter_channel[region];
      icw[h * 48 + j] = static_cast<int8_t>(c10);
      icw[h * 48 + 16 + j] = static_cast<int8_t>(c20);
      icw[h * 48 + 32 + j] = static_cast<int8_t>(c21);
      if (c10 == 0 && c20 == 0 && c21 == 0) continue;
      for (uint32_t yr = 0; yr < 64; ++yr) {
        int16_t *r0 = rrow(j, 0, yr), *r1 = rrow(j, 1, yr), *r2 = rrow(j, 2, yr);
        for (uint32_t x = 64 * h; x < 64 * h + 64; ++x) {
          const int32_t a = r0[x], b = r1[x];
          r1[x] = static_cast<int16_t>(wrap(b - ((c10 * a + 4) >> 3)));
          r2[x] = static_cast<int16_t>(wrap(r2[x] - ((c20 * a + c21 * b + 4) >> 3)));
        }
      }
    }
  }
}

// The 8-bit inter-channel weights of one lane and half, through kernels.
template <typename T>
void Analyser<T>::inter_channel_u8(uint32_t region, uint32_t j, uint32_t h, uint32_t step) {
  const uint32_t x0 = 64 * h;
  int64_t sums[5] = {0, 0, 0, 0, 0};
  for (uint32_t yr = 0; yr < 64; yr += step)
    g_analysis_kernels.inter_sums64_u8(rrow(j, 0, yr) + x0, rrow(j, 1, yr) + x0, rrow(j, 2, yr) + x0,
                                       sums);
  int32_t c10, c20, c21;
  fit_inter_channel({sums[0], sums[1], sums[2], sums[3], sums[4]}, &c10, &c20, &c21);
  int64_t b[4] = {0, 0, 0, 0};  // r1, r1 corrected, r2, r2 corrected
  for (uint32_t yr = 0; yr < 64; yr += step)
    g_analysis_kernels.inter_costs64_u8(rrow(j, 0, yr) + x0, rrow(j, 1, yr) + x0,
                                        rrow(j, 2, yr) + x0, c10, c20, c21, b);
  if (!(b[1] < b[0])) c10 = 0;
  if (!(b[3] < b[2])) c20 = c21 = 0;
  int8_t* icw = out_->inter_channel[region];
  icw[h * 48 + j] = static_cast<int8_t>(c10);
  icw[h * 48 + 16 + j] = static_cast<int8_t>(c20);
  icw[h * 48 + 32 + j] = static_cast<int8_t>(c21);
  if (c10 == 0 && c20 == 0 && c21 == 0) return;
  for (uint32_t yr = 0; yr < 64; ++yr)
    g_analysis_kernels.inter_correct64_u8(rrow(j, 0, yr) + x0, rrow(j, 1, yr) + x0,
                                          rrow(j, 2, yr) + x0, c10, c20, c21);
}

// ---- palette blocks ----

template <typename T>
bool Analyser<T>::palette_block(uint32_t region, uint32_t band, uint32_t q, uint32_t j) {
  const uint32_t y0 = band * 32, x0 = q * 32;
  // Colour of block pixel (x, y), packed as the palette holds it.
  auto colour = [&](uint32_t x, uint32_t y) {
    return static_cast<uint32_t>(srow(j, 0, y0 + y)[x0 + x]) |
           (static_cast<uint32_t>(srow(j, 1, y0 + y)[x0 + x]) << 8) |
           (static_cast<uint32_t>(srow(j, 2, y0 + y)[x0 + x]) << 16);
  };
  // 1. Repetition on the 8 x 8 grid (most blocks end here, before their
  // 1024 colours are packed).
  uint32_t matches = 0, seen = 0;
  for (uint32_t gy = 0; gy < 8; ++gy)
    for (uint32_t gx = 0; gx < 8; ++gx) {
      const uint32_t x = 4 * gx, y = 4 * gy, v = colour(x, y);
      if (x > 0 && v == colour(x - 1, y)) ++matches;
      else if (y > 0 && v == colour(x, y - 1)) ++matches;
      ++seen;
      if (matches + (64 - seen) < 32) return false;
    }
  if (matches < 32) return false;
  uint32_t* col = w_->block_colours;
  for (uint32_t y = 0; y < 32; ++y) {
    const T *p0 = srow(j, 0, y0 + y), *p1 = srow(j, 1, y0 + y), *p2 = srow(j, 2, y0 + y);
    for (uint32_t x = 0; x < 32; ++x)
      col[y * 32 + x] = static_cast<uint32_t>(p0[x0 + x]) |
                        (static_cast<uint32_t>(p1[x0 + x]) << 8) |
                        (static_cast<uint32_t>(p2[x0 + x]) << 16);
  }
  // 2. Distinct colours of the grid.
  uint32_t distinct[64];
  uint32_t nd = 0;
  for (uint32_t gy = 0; gy < 8; ++gy)
    for (uint32_t gx = 0; gx < 8; ++gx) {
      const uint32_t v = col[(4 * gy) * 32 + 4 * gx];
      bool found = false;
      for (uint32_t i = 0; i < nd && !found; ++i) found = distinct[i] == v;
      if (!found) distinct[nd++] = v;
    }
  if (nd > 32 || nd < 2) return false;
  // 3. Residual cost of planes 0..2 over the whole block.
  int64_t part[3] = {0, 0, 0};
  for (uint32_t p = 0; p < 3; ++p)
    for (uint32_t y = 0; y < 32; ++y) {
      part[p] += static_cast<int64_t>(
          g_analysis_kernels.zigzag_bits32_i16(rrow(j, p, y0 + y - region * 64) + x0));
    }
  const int64_t T_ = part[0] + part[1] + part[2];
  const int nonzero = (part[0] > 0) + (part[1] > 0) + (part[2] > 0);
  const int64_t G = 100 * (nonzero >= 2 ? 3 : 2) * T_;
  if (G <= 26400) return false;
  // 4. Palette limit.
  const uint32_t n = w_->group_palette_size;
  uint32_t limit = 0;
  if (n >= 64) {
    limit = 64;
  } else {
    for (uint32_t k = 64; k >= 2; --k)
      if (G > 100 * (24 * static_cast<int64_t>(k) + 264)) {
        limit = k;
        break;
      }
    if (limit == 0 && n < 2) return false;
    if (limit < n) limit = n;
  }
  // 5. Scan: copies and the block palette in order of first appearance.
  if (++w_->stamp == 0) {
    for (auto& s : w_->hash) s.stamp = 0;
    w_->stamp = 1;
  }
  const uint32_t stamp = w_->stamp;
  // Copies first, in one pass the compiler can keep in vectors; the scan
  // then visits the other pixels in the same order.
  uint8_t copy[1024];
  copy[0] = 0;
  for (uint32_t i = 1; i < 32; ++i) copy[i] = col[i] == col[i - 1];
  for (uint32_t i = 32; i < 1024; ++i) copy[i] = (col[i] == col[i - 1]) | (col[i] == col[i - 32]);
  uint32_t k = 0, f = 0;
  for (uint32_t i = 0; i < 1024; ++i) f += copy[i];
  uint32_t* pal = w_->block_palette;
  for (uint32_t i = 0; i < 1024; ++i) {
    if (copy[i]) continue;
    const uint32_t v = col[i];
    uint32_t slot = (v * 2654435761u) >> 25;
    while (w_->hash[slot].stamp == stamp && w_->hash[slot].colour != v) slot = (slot + 1) & 127;
    if (w_->hash[slot].stamp == stamp) continue;
    if (k >= limit) return false;
    w_->hash[slot] = HashSlot{v, stamp, k};
    pal[k++] = v;
  }
  // 6, 7. Palette cost.
  if (k < 2) return false;
  // On reuse, to_group[i] is block colour i's position in the group palette.
  uint8_t to_group[64];
  bool reuse = k == n;
  for (uint32_t i = 0; i < k && reuse; ++i) {
    bool found = false;
    for (uint32_t m = 0; m < n && !found; ++m)
      if (w_->group_palette[m] == pal[i]) found = true, to_group[i] = static_cast<uint8_t>(m);
    reuse = found;
  }
  const double e = reuse ? 8.0 : 24.0 * k + 8.0;
  const double P = 100.0 * ((0.25 * f + e) + (std::log2(static_cast<double>(k)) + 1.5) *
                                                 static_cast<double>(1024 - f));
  if (!(P < static_cast<double>(G))) return false;
  // 8. Accepted.
  const uint32_t bi = band * 64 + q * 16 + j;
  uint32_t* dst = colours_ + bi * 64;
  if (reuse) {
    std::memcpy(dst, w_->group_palette, n * sizeof(uint32_t));
  } else {
    std::memcpy(w_->group_palette, pal, k * sizeof(uint32_t));
    w_->group_palette_size = k;
    std::memcpy(dst, pal, k * sizeof(uint32_t));
  }
  out_->palette_size[bi] = static_cast<uint8_t>(k);
  out_->palette_reuse[bi] = reuse ? 1 : 0;
  uint8_t* map = index_ + bi * 1024;
  // Every colour of the block is in its palette (copies repeat a colour
  // already looked up) and in the hash table under this stamp; palette
  // colours are distinct, so its slot gives the one position.
  for (uint32_t i = 0; i < 1024; ++i) {
    const uint32_t v = col[i];
    uint32_t slot = (v * 2654435761u) >> 25;
    while (w_->hash[slot].stamp != stamp || w_->hash[slot].colour != v) slot = (slot + 1) & 127;
    const uint32_t idx = w_->hash[slot].index;
    map[i] = static_cast<uint8_t>(reuse ? to_group[idx] : idx);
  }
  for (uint32_t p = 0; p < 3; ++p)
    for (uint32_t y = 0; y < 32; ++y) {
      std::memset(rrow(j, p, y0 + y - region * 64) + x0, 0, 32 * sizeof(int16_t));
      std::memset(arow(j, p, y0 + y - region * 64) + x0, 0, 32);
    }
  return true;
}

template <typename T>
void Analyser<T>::palettes(uint32_t region) {
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t j = 0; j < 16; ++j)
        if (w_->lanes[j].exists) palette_block(region, region * 2 + b, q, j);
}

// ---- symbols, contexts, masks, counts ----

template <typename T>
void Analyser<T>::emit_band(uint32_t band) {
  const uint32_t region = band / 2;
  const uint64_t row_stride = static_cast<uint64_t>(ch_) * 2048;
  const bool contexts = level_ >= 2;
  uint8_t nonzero[16][4][4] = {};
  for (uint32_t y = band * 32; y < band * 32 + 32; ++y) {
    const uint32_t yr = y - region * 64;
    const uint32_t cur = y & 1, prev = cur ^ 1;
    for (uint32_t c = 0; c < ch_; ++c) {
      uint8_t* sym_row = buf_.symbol_plane + y * row_stride + c * 2048;
      uint8_t* ctx_row = contexts ? buf_.context_plane + y * row_stride + c * 2048 : nullptr;
      uint16_t* ext_row = kWide ? buf_.extra_plane + y * row_stride + c * 2048 : nullptr;
      for (uint32_t j = 0; j < 16; ++j) {
        uint8_t* sym = sym_row + j * 128;
        const LaneInfo& l = w_->lanes[j];
        if (!l.exists) {
          std::memset(sym, 0, 128);
          if (ctx_row) std::memset(ctx_row + j * 128, 0, 128);
          if (ext_row) std::memset(ext_row + j * 128, 0, 256);
          continue;
        }
        const int16_t* res = rrow(j, c, yr);
        const uint8_t* ad = arow(j, c, yr);
        // Magnitude rows start at index 1, so that column 0 can read its
        // left neighbours at -1.
        uint16_t* mc = w_->mag[cur][j][c] + 1;
        uint16_t* mp = w_->mag[prev][j][c] + 1;
        const T* prow = y > 0 ? srow(j, c, y - 1) : nullptr;
        const bool row_outside = kWide && l.last_strip && y >= l.n;
        const uint32_t zero_from = (kWide && l.last_column) ? l.w : 128;
        int32_t maxs = out_->max_symbol[j * ch_ + c];
        uint32_t any[4] = {0, 0, 0, 0};
        if constexpr (!kWide) g_analysis_kernels.symbols128_u8(res, ad, sym, mc, any, &maxs);
        if constexpr (kWide) {
          // No sign adjustment at 16 bits; samples outside the image carry 0.
          g_analysis_kernels.tokens128_u16(res, row_outside ? 0 : zero_from, sym, ext_row + j * 128,
                                           mc, any, &maxs);
        }
        for (uint32_t q = 0; q < 4; ++q) nonzero[j][c][q] |= any[q] != 0;
        if (contexts) {
          uint8_t* ctx = ctx_row + j * 128;
          if (y == 0) {
            for (uint32_t x = 0; x < 128; ++x)
              ctx[x] = static_cast<uint8_t>(context_index(E_, kFirstRowClass, ad[x] >> 1));
          } else if constexpr (!kWide) {
            // Column 0 has no left neighbours: NW, eNW and eW come from above
            // (prow[-1] already repeats prow[0]).
            mp[-1] = mp[0];
            mc[-1] = mp[0];
            g_analysis_kernels.contexts128_u8(prow, mp, mc, ad, E_, ctx);
          } else {
            // As at 8 bits: column 0 reads its left neighbours at -1.
            mp[-1] = mp[0];
            mc[-1] = mp[0];
            g_analysis_kernels.contexts128_u16(prow, mp, mc, depth_, ctx);  // E = 12
          }
        }
        if (level_ <= 1) out_->max_symbol[j * ch_ + c] = maxs;
        // Row-end copies of the decoder: column 127 into 128, and in a
        // partial tile the last column inside the image into the next one.
        mc[128] = mc[127];
        if (l.w < 128) mc[l.w] = mc[l.w - 1];
      }
    }
  }
  for (uint32_t q = 0; q < 4; ++q)
    for (uint32_t c = 0; c < ch_; ++c) {
      uint16_t m = 0;
      for (uint32_t j = 0; j < 16; ++j)
        if (!w_->lanes[j].exists || !nonzero[j][c][q]) m |= static_cast<uint16_t>(1u << j);
      out_->zero_masks[band][q][c] = m;
    }
  // Counts: samples inside the image, outside zero blocks.
  const bool tile_counts = !kWide && level_ >= 3;
  for (uint32_t y = band * 32; y < band * 32 + 32; ++y) {
    for (uint32_t c = 0; c < ch_; ++c) {
      const uint8_t* sym_row = buf_.symbol_plane + y * row_stride + c * 2048;
      const uint8_t* ctx_row = contexts ? buf_.context_plane + y * row_stride + c * 2048 : nullptr;
      for (uint32_t j = 0; j < 16; ++j) {
        const LaneInfo& l = w_->lanes[j];
        if (!l.exists || y >= l.n) continue;
        const uint16_t bit = static_cast<uint16_t>(1u << j);
        uint32_t* lane_tab = buf_.symbol_counts + (j * ch_ + c) * 256;
        uint32_t* tile_tab = buf_.tile_counts + (j * ch_ + c) * 256;
        uint32_t* ctx_tabs = buf_.symbol_counts + c * E_ * 256;
        const uint8_t* sym = sym_row + j * 128;
        const uint8_t* ctx = contexts ? ctx_row + j * 128 : nullptr;
        for (uint32_t q = 0; q < 4; ++q) {
          if (out_->zero_masks[band][q][c] & bit) continue;
          const uint32_t x0 = 32 * q, x1 = std::min(32 * q + 32, l.w);
          if (level_ == 0) {
            for (uint32_t x = x0; x < x1; x += 4) ++lane_tab[sym[x]];
          } else if (level_ == 1) {
            uint32_t* odd_tab = odd_counts_ + (lane_tab - buf_.symbol_counts);
            for (uint32_t x = x0; x < x1; ++x) ++((x & 1) ? odd_tab : lane_tab)[sym[x]];
          } else {
            uint32_t* odd_tabs = odd_counts_ + (ctx_tabs - buf_.symbol_counts);
            for (uint32_t x = x0; x < x1; ++x) ++((x & 1) ? odd_tabs : ctx_tabs)[ctx[x] * 256u + sym[x]];
          }
          if (tile_counts)
            for (uint32_t x = x0; x < x1; x += 4) ++tile_tab[sym[x]];
        }
      }
    }
  }
}

template <typename T>
void Analyser<T>::finish() {
  const uint32_t N = out_->rows;
  for (uint32_t band = N / 32; band < H_ / 32; ++band)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < 4; ++c) out_->zero_masks[band][q][c] = 0xFFFF;
  const uint64_t entries = static_cast<uint64_t>(ch_) * (E_ > 16 ? E_ : 16) * 256;
  for (uint64_t i = 0; i < entries; ++i) buf_.symbol_counts[i] += odd_counts_[i];
  if (level_ >= 2) {
    for (uint32_t t = 0; t < ch_ * E_; ++t) {
      const uint32_t* tab = buf_.symbol_counts + t * 256;
      int32_t m = -1;
      for (int32_t s = 255; s >= 0; --s)
        if (tab[s]) {
          m = s;
          break;
        }
      out_->max_symbol[t] = m;
    }
  }
}

template <typename T>
void Analyser<T>::run() {
  setup();
  const uint32_t N = out_->rows;
  const bool colour = ch_ >= 3 && (!kWide || level_ >= 1);
  const bool palette = !kWide && ch_ == 3 && level_ >= 3;
  for (uint32_t region = 0; region < N / 64; ++region) {
    for (uint32_t j = 0; j < 16; ++j)
      if (w_->lanes[j].exists)
        for (uint32_t y = region * 64; y < region * 64 + 64; ++y) assemble_row(j, y);
    if (level_ == 0 && kWide) {
      for (uint32_t j = 0; j < 16; ++j)
        if (w_->lanes[j].exists)
          for (uint32_t c = 0; c < ch_; ++c)
            for (uint32_t b = 0; b < 2; ++b) {
              static constexpr uint32_t kMed[4] = {kModeMed, kModeMed, kModeMed, kModeMed};
              static constexpr uint32_t kZero[4] = {0, 0, 0, 0};
              band_residuals(region, region * 2 + b, j, c, kMed, kZero, kZero);
            }
    } else {
      fixed_costs(region);
      if (!kWide && level_ >= 2) update_counters(region);
      if (level_ >= 1) fit_region(region);
      decide_region(region);
    }
    if (colour) inter_channel(region);
    if (palette) palettes(region);
    emit_band(region * 2);
    emit_band(region * 2 + 1);
  }
  finish();
}

}  // namespace

uint64_t analysis_area_size(const CodingGeometry& geo) { return area_layout(geo).total; }

void analyse_group(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                   const AnalysisBuffers& buf, GroupAnalysis* out) {
  if (geo.bytes_per_sample == 1) {
    Analyser<uint8_t> a(geo, rows, g, buf, out);
    a.run();
  } else {
    Analyser<uint16_t> a(geo, rows, g, buf, out);
    a.run();
  }
}

}  // namespace kivor
