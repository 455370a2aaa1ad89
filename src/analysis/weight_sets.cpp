// Least-squares weight sets per region, channel and class: the weighted
// statistics of sampled rows, one set or four per phase, the blocks'
// activity classes, and the least-squares costs of every block.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "analysis/analysis_state.h"
#include "analysis/kernels.h"
#include "analysis/least_squares.h"
#include "bitstream/predict.h"
#include "bitstream/predict_kernels.h"
#include "platform/cpu.h"

namespace kivor::analysis_detail {

namespace {

// The differences of one sample (x >= 1) before weighting, tap count and
// earlier planes known at compile time: d[0 .. kTaps - 2] the other own
// taps and then three per earlier plane, each against its own W, and d[u]
// the sample itself against W. Returns the activity of (N, NW, NE, W).
template <uint32_t kTaps, uint32_t kCross, typename T>
KV_FORCE_INLINE inline int32_t sample_differences(const PlaneRows<T>& r, uint32_t x,
                                                         int32_t* d) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  const int32_t W = r.rows[0][x - 1];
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
  return std::abs(NE - N) + std::abs(NW - N) + std::abs(NW - W);
}

// The weighted differences of one 16-bit sample: products in 64-bit
// arithmetic ((d << e) wt reaches 2^31), the weight's quotient in 32 bits
// (32768 F <= 2^24). d32 gets u + 1 values and three zeros.
template <uint32_t kTaps, uint32_t kCross>
KV_FORCE_INLINE inline void weighted_sample_u16(const PlaneRows<uint16_t>& r, uint32_t x,
                                                       int32_t F, int e, int32_t* d32) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  int32_t d[u + 1];
  const int32_t a = std::min(65535, sample_differences<kTaps, kCross>(r, x, d));
  const int64_t wt = (32768 * F) / (F + a);
  for (uint32_t i = 0; i <= u; ++i)
    d32[i] = static_cast<int32_t>(((static_cast<int64_t>(d[i]) * (int64_t{1} << e)) * wt + 16384) >> 15);
  d32[u + 1] = d32[u + 2] = d32[u + 3] = 0;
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

// The weighted differences of one 8-bit sample, in 32-bit arithmetic
// (|64 d wt| < 2^29); out gets u + 1 values.
template <uint32_t kTaps, uint32_t kCross>
KV_FORCE_INLINE inline void weighted_sample_u8(const PlaneRows<uint8_t>& r, uint32_t x,
                                                      int16_t* out) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  int32_t d[u + 1];
  const int32_t wt = kActivityWeights8.w[sample_differences<kTaps, kCross>(r, x, d)];
  for (uint32_t i = 0; i <= u; ++i) out[i] = static_cast<int16_t>((64 * d[i] * wt + 16384) >> 15);
}

}  // namespace

}  // namespace kivor::analysis_detail

namespace kivor {

// The per-sample rule of gather_stats_fixed<8, 0> at 8 bits.
void ls_samples16_u8_scalar(const uint8_t* const rows[4], uint32_t x0, int16_t* even,
                            int16_t* odd) {
  const PlaneRows<uint8_t> r = {{rows[0], rows[1], rows[2], rows[3]}, {}};
  for (uint32_t l = 0; l < 16; ++l) {
    int16_t* out = ((l & 1) ? odd : even) + (l >> 1) * kLsBatchStride;
    if (x0 + l == 0) std::memset(out, 0, 8 * sizeof(int16_t));
    else analysis_detail::weighted_sample_u8<8, 0>(r, x0 + l, out);
  }
}

}  // namespace kivor

namespace kivor::analysis_detail {

template <typename T>
void Analyser<T>::prepare_ls_row(const BlockPredictor bp[4], LsRowWeights* lw) const {
  for (uint32_t parity = 0; parity < 2; ++parity) {
    const BlockPredictor& even = bp[weight_phase(0, parity)];
    const BlockPredictor& odd = bp[weight_phase(1, parity)];
    if constexpr (kWide) {
      // The decoder's kernel takes a weight per tap and column (its lanes).
      const uint32_t n = even.n_base + 4 * even.inter_channels;
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t l = 0; l < 16; ++l)
          lw->lanes[parity][k][l] = (l & 1) ? odd.weights[k] : even.weights[k];
    } else {
      prepare_adaptive_u8(even.weights, odd.weights, even.n_base, even.inter_channels,
                          &lw->parity[parity]);
    }
  }
}

// Least-squares predictions of a whole row: 8-bit ones through the row
// kernel, 16-bit ones 16 columns at a time through the decoder's kernel
// (columns play its lanes); row 0 and column 0 follow their own rules.
template <typename T>
void Analyser<T>::ls_row(const BlockPredictor bp[4], const LsRowWeights& lw, uint32_t j,
                         uint32_t c, uint32_t y, T* pred, LsSum* sums) const {
  const PlaneRows<T> r = rows_at(j, c, y);
  if (y == 0) {
    for (uint32_t x = 0; x < 128; ++x) {
      int32_t s;
      pred[x] = static_cast<T>(predict(bp[weight_phase(x, y)], r, x, y, &s));
      if (sums != nullptr) sums[x] = static_cast<LsSum>(s);
    }
    return;
  }
  const uint32_t n_base = bp[0].n_base, inter = bp[0].inter_channels;
  const uint32_t n = n_base + 4 * inter;
  if constexpr (!kWide) {
    const uint8_t* in[4] = {r.inter[0][0], r.inter[0][1], r.inter[1][0], r.inter[1][1]};
    g_analysis_kernels.adaptive_row_u8(r.rows, in, lw.parity[y & 1], pred, sums);
    pred[0] = r.rows[1][0];  // column 0 is predicted from above
    if (sums != nullptr) sums[0] = 0;
  } else {
    // Each tap's address at column 0, then 16 columns on per step.
    const T* base[kMaxWeights];
    for (uint32_t k = 0; k < n_base; ++k) base[k] = r.rows[kNeighbourDy[k]] + kNeighbourDx[k];
    for (uint32_t p = 0; p < inter; ++p) {
      const T** t = base + n_base + 4 * p;
      t[0] = r.inter[p][0];
      t[1] = r.inter[p][1];
      t[2] = r.inter[p][1] - 1;
      t[3] = r.inter[p][0] - 1;
    }
    const T* taps[kMaxWeights];
    int32_t unread[128];
    if (sums == nullptr) sums = unread;
    for (uint32_t x0 = 0; x0 < 128; x0 += 16) {
      for (uint32_t k = 0; k < n; ++k) taps[k] = base[k] + x0;
      g_predict_kernels.adaptive_sums_u16(taps, lw.lanes[y & 1], n, half_, sums + x0);
    }
    g_analysis_kernels.linear_predictions128_u16(sums, half_, pred);
    pred[0] = r.rows[1][0];  // column 0 is predicted from above
    sums[0] = 0;
  }
}

template <typename T>
void Analyser<T>::fit_region(uint32_t region) {
  for (uint32_t c = 0; c < ch_; ++c) {
    if (hints_ != nullptr) {
      // A class is refitted on the blocks that took it in the earlier pass
      // (class 3 takes no part in any fit).
      const uint32_t classes = plan_.activity_classes ? 3 : 1;
      for (uint32_t j = 0; j < 16; ++j)
        for (uint32_t b = 0; b < 2; ++b)
          for (uint32_t q = 0; q < 4; ++q) {
            const uint32_t m = hints_->modes[(region * 2 + b) * 256 + q * 64 + c * 16 + j];
            w_->block_class[b][q][j] = static_cast<uint8_t>(
                is_adaptive_mode(m) && m - kModeAdaptiveFirst < classes ? m - kModeAdaptiveFirst : 3);
          }
      for (uint32_t k = 0; k < classes; ++k) fit_channel(region, c, true, k);
      continue;
    }
    if (!plan_.activity_classes) {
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
  LsRowWeights lw;
  prepare_ls_row(bp, &lw);
  for (uint32_t j = 0; j < 16; ++j) {
    const LaneInfo& l = w_->lanes[j];
    if (!l.exists) continue;
    for (uint32_t yr = 6; yr < 64; yr += 7) {
      const uint32_t y = region * 64 + yr;
      const T* row = srow(j, c, y);
      T preds[128];
      ls_row(bp, lw, j, c, y, preds, nullptr);
      for (uint32_t q = 0; q < 4; ++q) {
        if (use_classes && w_->block_class[yr >> 5][q][j] != cls) continue;
        const uint32_t x1 = std::min(32 * q + 32, l.w);
        if (x1 == 32 * q + 32) {
          uint64_t b = 0, l1 = 0;
          residual_costs32(row + 32 * q, preds + 32 * q, &b, &l1);
          bits += static_cast<int64_t>(b);
          continue;
        }
        int64_t b = 0;
        for (uint32_t x = 32 * q; x < x1; ++x) b += zbits(residual(row[x], preds[x]));
        bits += b;
      }
    }
  }
  return bits;
}

// The statistics of one class with the tap count and earlier planes known
// at compile time. 16-bit samples go one at a time (their weighted values
// exceed 16 bits), 8-bit ones in batches of kLsBatch samples per phase.
template <typename T>
template <uint32_t kTaps, uint32_t kCross>
void Analyser<T>::gather_stats_fixed(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                                     uint32_t step) {
  constexpr uint32_t u = (kTaps - 1) + 3 * kCross;
  const int32_t F = int32_t{1} << (depth_ - 7);
  const int e = std::max(0, 15 - static_cast<int>(depth_));
  alignas(32) int16_t batch[4][kLsBatch * kLsBatchStride] = {};
  alignas(32) int16_t part[2][kLsBatch * kLsBatchStride] = {};  // the kernel's batches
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
      if constexpr (!kWide && kTaps == 8 && kCross == 0) {
        if (l.w == 128 && !use_classes && y > 0) {
          // 16 columns per kernel call, a full batch of each of the row's
          // two phases; column 0 is no sample: its zeros add nothing, and
          // it is not counted.
          const uint32_t ph = weight_phase(0, y);
          for (uint32_t x0 = 0; x0 < 128; x0 += 16) {
            g_analysis_kernels.ls_samples16_u8(r.rows, x0, part[0], part[1]);
            for (uint32_t k = 0; k < 2; ++k) {
              g_analysis_kernels.ls_accumulate_batch(part[k], kLsBatch, u + 1, kStatsDim,
                                                     w_->stats[ph + k].m);
              w_->stats[ph + k].count += kLsBatch - (x0 == 0 && k == 0 ? 1 : 0);
            }
          }
          continue;
        }
      }
      for (uint32_t x = 1; x < l.w; ++x) {
        if (use_classes && w_->block_class[yr >> 5][x >> 5][j] != cls) continue;
        if constexpr (kWide) {
          int32_t d32[kStatsDim + 3];
          weighted_sample_u16<kTaps, kCross>(r, x, F, e, d32);
          LsStats& s = w_->stats[weight_phase(x, y)];
          g_analysis_kernels.ls_accumulate(d32, u + 1, kStatsDim, s.m);
          ++s.count;
        } else {
          const uint32_t ph = weight_phase(x, y);
          weighted_sample_u8<kTaps, kCross>(r, x, batch[ph] + filled[ph] * kLsBatchStride);
          if (++filled[ph] == kLsBatch) flush(ph);
        }
      }
    }
  }
  if constexpr (!kWide)
    for (uint32_t ph = 0; ph < 4; ++ph)
      if (filled[ph]) flush(ph);
}

template <typename T>
void Analyser<T>::gather_stats(uint32_t region, uint32_t c, bool use_classes, uint32_t cls,
                               uint32_t t, uint32_t cross, uint32_t step) {
  switch (t * 4 + cross) {
    case 4 * 4: return gather_stats_fixed<4, 0>(region, c, use_classes, cls, step);
    case 8 * 4: return gather_stats_fixed<8, 0>(region, c, use_classes, cls, step);
    case 12 * 4: return gather_stats_fixed<12, 0>(region, c, use_classes, cls, step);
    case 16 * 4: return gather_stats_fixed<16, 0>(region, c, use_classes, cls, step);
    case 16 * 4 + 1: return gather_stats_fixed<16, 1>(region, c, use_classes, cls, step);
    case 16 * 4 + 2: return gather_stats_fixed<16, 2>(region, c, use_classes, cls, step);
    default: return gather_stats_fixed<20, 0>(region, c, use_classes, cls, step);
  }
}

template <typename T>
void Analyser<T>::fit_channel(uint32_t region, uint32_t c, bool use_classes, uint32_t cls) {
  const uint32_t t = base_weight_count(level_, ch_);
  const uint32_t cross = inter_channel_count(level_, ch_, c);
  const uint32_t step = ch_ == 1 ? plan_.ls_step_gray : plan_.ls_step;
  const uint32_t u = (t - 1) + 3 * cross;
  const int32_t scale = kWide ? 1024 : 64, limit = kWide ? 2037 : 127;

  for (auto& s : w_->stats) {
    std::memset(s.m, 0, sizeof(s.m));
    s.count = 0;
  }
  gather_stats(region, c, use_classes, cls, t, cross, step);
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
  LsRowWeights lw;
  if (ws.count) {
    set_predictors(region, c, cls, ws.count, ws.w, bp);
    prepare_ls_row(bp, &lw);
  }
  // A second pass offers no least-squares mode where the first had none.
  bool band_open[2] = {true, true};
  bool open[2][4];
  for (uint32_t b = 0; b < 2; ++b) {
    for (uint32_t q = 0; q < 4; ++q) open[b][q] = ls_allowed(region * 2 + b, q, c);
    band_open[b] = open[b][0] || open[b][1] || open[b][2] || open[b][3];
  }
  for (uint32_t j = 0; j < 16; ++j) {
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t q = 0; q < 4; ++q) {
        const bool costed = ws.count && open[b][q];
        w_->ls_bits[cls][b][q][c][j] = costed ? 0 : kNone;
        w_->ls_l1[cls][b][q][c][j] = costed ? 0 : kNone;
      }
    if (!ws.count || !w_->lanes[j].exists) continue;
    for (uint32_t yr = 0; yr < 64; ++yr) {
      const uint32_t y = region * 64 + yr;
      if (!is_cost_row(y) || !band_open[yr >> 5]) continue;
      const T* row = srow(j, c, y);
      T preds[128];
      ls_row(bp, lw, j, c, y, preds, nullptr);
      for (uint32_t q = 0; q < 4; ++q) {
        if (!open[yr >> 5][q]) continue;
        uint64_t bits = 0, l1 = 0;
        residual_costs32(row + 32 * q, preds + 32 * q, &bits, &l1);
        w_->ls_bits[cls][yr >> 5][q][c][j] += static_cast<int64_t>(bits);
        w_->ls_l1[cls][yr >> 5][q][c][j] += static_cast<int64_t>(l1);
      }
    }
  }
}

template void Analyser<uint8_t>::fit_region(uint32_t);
template void Analyser<uint16_t>::fit_region(uint32_t);
template void Analyser<uint8_t>::prepare_ls_row(const BlockPredictor*, LsRowWeights*) const;
template void Analyser<uint16_t>::prepare_ls_row(const BlockPredictor*, LsRowWeights*) const;
template void Analyser<uint8_t>::ls_row(const BlockPredictor*, const LsRowWeights&, uint32_t,
                                        uint32_t, uint32_t, uint8_t*, int16_t*) const;
template void Analyser<uint16_t>::ls_row(const BlockPredictor*, const LsRowWeights&, uint32_t,
                                         uint32_t, uint32_t, uint16_t*, int32_t*) const;

}  // namespace kivor::analysis_detail
