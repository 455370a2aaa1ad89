// Block predictor choice: the fixed-mode and mode-7 costs of every block,
// the repetitive-tile counters, the decision per block, and the residual
// planes of the chosen modes.
#include <algorithm>
#include <cstring>

#include "analysis/analysis_state.h"
#include "analysis/fixed_predictors.h"
#include "analysis/kernels.h"
#include "analysis/predictor_choice.h"
#include "bitstream/contexts.h"
#include "bitstream/predict.h"

namespace kivor::analysis_detail {

// The fixed-mode sums of the 8-bit cost rows below row 0 of one band, lane
// and channel, a column block's rows per kernel call (column 0 predicted
// from above by every mode). med_flat: only the two sums the choice between
// MED and mode 6 reads (bits[0] and bits[6]).
template <typename T>
void Analyser<T>::fixed_costs_rows8(uint32_t region, uint32_t b, uint32_t c, uint32_t j,
                                    uint8_t c6, bool med_flat) {
  if constexpr (!kWide) {
    // Cost rows are every row, the odd ones, or those at 2 mod 4.
    const uint32_t every = 32 / cost_rows_per_band();
    uint32_t y = region * 64 + b * 32 + every / 2;
    uint32_t rows = cost_rows_per_band();
    if (y == 0) y += every, --rows;
    Work* const w = w_;  // not reloaded after each kernel call
    const T* first = srow(j, c, y);
    for (uint32_t q = 0; q < 4; ++q) {
      BlockCost& bc = w->cost[b][q][c][j];
      if (med_flat) {
        uint64_t bits[2] = {0, 0};
        g_analysis_kernels.med_flat_bits32_u8(first + 32 * q, kStride, rows, every, c6, q == 0,
                                              bits);
        bc.bits[0] += static_cast<int64_t>(bits[0]);
        bc.bits[6] += static_cast<int64_t>(bits[1]);
        continue;
      }
      FixedCosts32 f = {};
      g_analysis_kernels.fixed_costs_rows32_u8(first + 32 * q, kStride, rows, every, c6, q == 0,
                                               &f);
      for (uint32_t m = 0; m < 5; ++m) {
        bc.bits[m] += static_cast<int64_t>(f.bits[m]);
        bc.l1[m] += static_cast<int64_t>(f.l1[m]);
      }
      bc.bits[6] += static_cast<int64_t>(f.bits6);
      bc.sum += static_cast<int64_t>(f.sum);
    }
  }
}

// The fixed-mode sums of the 16-bit cost rows (the odd ones, never row 0)
// of one band, lane and channel (modes 0..4, and 8 with with8), a column
// block's rows per kernel call, column 0 predicted from above by every mode.
template <typename T>
void Analyser<T>::fixed_costs_rows16(uint32_t region, uint32_t b, uint32_t c, uint32_t j,
                                     uint32_t c6, bool with8) {
  if constexpr (kWide) {
    Work* const w = w_;  // not reloaded after each kernel call
    const T* first = srow(j, c, region * 64 + b * 32 + 1);
    for (uint32_t q = 0; q < 4; ++q) {
      FixedCosts16 f = {};
      g_analysis_kernels.fixed_costs_rows32_u16(first + 32 * q, kStride, 16, 2, c6, depth_, with8,
                                                q == 0, &f);
      BlockCost& bc = w->cost[b][q][c][j];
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
  const bool with8 = kWide && plan_.gradient16;
  const uint32_t nfixed = with8 ? 6 : 5;
  const uint32_t* modes = with8 ? kModes16 : kModes8;
  // Choosing between MED and mode 6 reads nothing else of the costs (a
  // second pass may read every mode's bits).
  const bool med_flat = block_choice() == BlockChoice::kMedOrFlat && hints_ == nullptr;
  for (uint32_t b = 0; b < 2; ++b) {
    for (uint32_t j = 0; j < 16; ++j) {
      if (!w_->lanes[j].exists) continue;
      for (uint32_t c = 0; c < ch_; ++c) {
        const uint32_t c6 = mode6(j, c);
        if (kWide) fixed_costs_rows16(region, b, c, j, c6, with8);
        else fixed_costs_rows8(region, b, c, j, static_cast<uint8_t>(c6), med_flat);
        // Rows below row 0 are the kernels' above; row 0 remains, when it
        // is a cost row.
        if (region != 0 || b != 0 || !is_cost_row(0)) continue;
        const T* row = srow(j, c, 0);
        for (uint32_t x = 0; x < 128; ++x) {
          BlockCost& bc = w_->cost[0][x >> 5][c][j];
          const uint32_t v = row[x];
          // Every non-constant mode predicts alike on row 0: W, or half at x = 0.
          const uint32_t left = x == 0 ? half_ : row[x - 1];
          for (uint32_t m = 0; m < nfixed; ++m) {
            const int32_t e = residual(v, left);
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

template <typename T>
void Analyser<T>::update_counters(uint32_t region) {
  for (uint32_t j = 0; j < 16; ++j) {
    if (!w_->lanes[j].exists) continue;
    for (uint32_t y = region * 64; y < region * 64 + 64; ++y) {
      if (!is_cost_row(y)) continue;
      for (uint32_t c = 0; c < ch_; ++c) {
        const T* row = srow(j, c, y);
        const uint32_t left0 = y == 0 ? 128u : srow(j, c, y - 1)[0];
        uint32_t equal;
        if constexpr (!kWide) {
          equal = g_analysis_kernels.equal_pairs128_u8(row, left0);
        } else {
          equal = row[0] == left0;
          for (uint32_t x = 1; x < 128; ++x) equal += row[x] == row[x - 1] ? 1u : 0u;
        }
        w_->total[j] += 128;
        w_->equal[j] += equal;
      }
    }
  }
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
  LsRowWeights lw[3];
  bool need[3] = {false, false, false};
  for (uint32_t q = 0; q < 4; ++q) {
    if (is_adaptive_mode(mode[q])) {
      if (!need[cls[q]]) {
        const WeightSets& ws = out_->weights[region][c][cls[q]];
        set_predictors(region, c, cls[q], ws.count, ws.w, ls[cls[q]]);
        prepare_ls_row(ls[cls[q]], &lw[cls[q]]);
        need[cls[q]] = true;
      }
      continue;
    }
    BlockPredictor& p = fixed[q];
    p.mode = mode[q];
    if (mode[q] == kModeConstant) p.constant = mode6(j, c);
    if (mode[q] == kModeParameter) p.constant = parameter_prediction(param[q], depth_);
  }
  const bool adjust = !kWide && plan_.sign_adjust8;
  const bool adjusted = adjustments_written();
  const bool sub = E_ == 36;  // the sub-class joins the context
  const uint32_t y0 = band * 32, yr0 = y0 - region * 64;
  // Fixed-mode blocks below row 0: a block's rows per kernel call, column 0
  // predicted from above after; the row loop skips them.
  {
    const uint32_t first = y0 == 0 ? 1 : 0;
    for (uint32_t q = 0; q < 4; ++q) {
      if (is_adaptive_mode(mode[q])) continue;
      const uint32_t x0 = q * 32;
      if (adjusted)  // fixed modes are never adjusted
        for (uint32_t yy = 0; yy < 32; ++yy) std::memset(arow(j, c, yr0 + yy) + x0, 0, 32);
      const BlockPredictor& bp = fixed[q];
      const T* row = srow(j, c, y0 + first);
      int16_t* out = rrow(j, c, yr0 + first);
      if constexpr (kWide)
        g_analysis_kernels.fixed_residuals_rows32_u16(row + x0, kStride, 32 - first, bp.mode,
                                                      bp.constant, depth_, out + x0, 128);
      else
        g_analysis_kernels.fixed_residuals_rows32_u8(row + x0, kStride, 32 - first, bp.mode,
                                                     static_cast<uint8_t>(bp.constant), out + x0, 128);
      if (q == 0 && !is_constant_mode(bp.mode))
        for (uint32_t yy = first; yy < 32; ++yy, row += kStride, out += 128)
          out[0] = static_cast<int16_t>(residual(row[0], row[-static_cast<ptrdiff_t>(kStride)]));
    }
  }
  const bool any_ls = need[0] || need[1] || need[2];
  T preds[3][128];
  LsSum sums[3][128];  // read only for sign adjustments
  for (uint32_t yy = 0; yy < 32; ++yy) {
    const uint32_t y = y0 + yy;
    if (!any_ls && y > 0) break;  // every block done above
    const PlaneRows<T> r = rows_at(j, c, y);
    const T* row = r.rows[0];
    int16_t* out = rrow(j, c, yr0 + yy);
    uint8_t* ad = arow(j, c, yr0 + yy);
    for (uint32_t k = 0; k < 3; ++k)
      if (need[k]) ls_row(ls[k], lw[k], j, c, y, preds[k], adjust ? sums[k] : nullptr);
    for (uint32_t q = 0; q < 4; ++q) {
      const uint32_t x0 = q * 32;
      if (is_adaptive_mode(mode[q])) {
        const T* p = preds[cls[q]];
        const LsSum* s = sums[cls[q]];
        if constexpr (kWide) {
          for (uint32_t x = x0; x < x0 + 32; ++x)
            out[x] = static_cast<int16_t>(residual(row[x], p[x]));
        } else {
          for (uint32_t x = x0; x < x0 + 32; ++x)
            out[x] = static_cast<int8_t>(static_cast<uint8_t>(row[x] - p[x]));
        }
        if (adjusted) std::memset(ad + x0, 0, 32);
        if (adjust && y > 0) {
          for (uint32_t x = x0 == 0 ? 1 : x0; x < x0 + 32; ++x)
            ad[x] = static_cast<uint8_t>((sign_adjusted(s[x]) ? 1 : 0) |
                                         (sub ? sub_class(true, s[x]) << 1 : 0));
        }
        continue;
      }
      if (y > 0) continue;  // the fixed blocks above
      const BlockPredictor& bp = fixed[q];
      for (uint32_t x = x0; x < x0 + 32; ++x) {
        int32_t s;
        out[x] = static_cast<int16_t>(residual(row[x], predict(bp, r, x, y, &s)));
      }
    }
  }
}

// Every block MED, nothing costed.
template <typename T>
void Analyser<T>::med_residuals(uint32_t region) {
  static constexpr uint32_t kMed[4] = {kModeMed, kModeMed, kModeMed, kModeMed};
  static constexpr uint32_t kZero[4] = {0, 0, 0, 0};
  for (uint32_t j = 0; j < 16; ++j)
    if (w_->lanes[j].exists)
      for (uint32_t c = 0; c < ch_; ++c)
        for (uint32_t b = 0; b < 2; ++b)
          band_residuals(region, region * 2 + b, j, c, kMed, kZero, kZero);
}

template <typename T>
void Analyser<T>::decide_block(uint32_t region, uint32_t b, uint32_t j, uint32_t c, uint32_t q,
                               uint32_t* mode_out, uint32_t* param_out, uint32_t* cls_out) {
  const uint32_t band = region * 2 + b;
  const uint32_t idx = band * 256 + q * 64 + c * 16 + j;
  BlockCost& bc = w_->cost[b][q][c][j];
  const BlockChoice rule = block_choice();
  if (rule == BlockChoice::kMedOrFlat) {
    uint32_t mode = 0;
    if (bc.bits[6] < bc.bits[0]) mode = kModeConstant;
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
      alignas(32) T p[32];
      for (T& v : p) v = static_cast<T>(pred);
      uint64_t b = 0, l1 = 0;
      residual_costs32(row + q * 32, p, &b, &l1);
      bits += static_cast<int64_t>(b);
    }
    bc.bits[7] = bits;
    out_->params[idx] = static_cast<uint8_t>(param);
  }
  // The class of the block: smallest lsL1 (class 0 first, strictly smaller wins).
  uint32_t cls = 0;
  if (plan_.activity_classes)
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
  if (rule == BlockChoice::kFewestBits || (!kWide && is_repetitive(w_->equal[j], w_->total[j])))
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

template <typename T>
void Analyser<T>::decide_blocks(uint32_t region, uint32_t b, uint32_t j, uint32_t c,
                                uint32_t mode[4], uint32_t param[4], uint32_t cls[4]) {
  for (uint32_t q = 0; q < 4; ++q) decide_block(region, b, j, c, q, &mode[q], &param[q], &cls[q]);
}

template void Analyser<uint8_t>::decide_blocks(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*,
                                               uint32_t*, uint32_t*);
template void Analyser<uint16_t>::decide_blocks(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*,
                                                uint32_t*, uint32_t*);
template void Analyser<uint8_t>::band_residuals(uint32_t, uint32_t, uint32_t, uint32_t,
                                                const uint32_t*, const uint32_t*, const uint32_t*);
template void Analyser<uint16_t>::band_residuals(uint32_t, uint32_t, uint32_t, uint32_t,
                                                 const uint32_t*, const uint32_t*, const uint32_t*);
template void Analyser<uint8_t>::med_residuals(uint32_t);
template void Analyser<uint16_t>::med_residuals(uint32_t);
template void Analyser<uint8_t>::fixed_costs(uint32_t);
template void Analyser<uint16_t>::fixed_costs(uint32_t);
template void Analyser<uint8_t>::update_counters(uint32_t);
template void Analyser<uint16_t>::update_counters(uint32_t);
template void Analyser<uint8_t>::decide_region(uint32_t);
template void Analyser<uint16_t>::decide_region(uint32_t);

}  // namespace kivor::analysis_detail
