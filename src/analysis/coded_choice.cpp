// Second-pass block choice (encoder level 6): every block tries the modes
// whose estimate comes close to the first choice, each costed as the bits
// its symbols take under the tables and contexts of the earlier pass.
#include <algorithm>
#include <cstdint>

#include "analysis/analysis_state.h"
#include "analysis/kernels.h"
#include "bitstream/predict.h"

namespace kivor::analysis_detail {

namespace {

// A mode is tried when its estimate is within this share of the estimate of
// the first choice (plus a few bits): the estimate ranks modes well enough
// that the others almost never win, and each trial costs a band's residuals.
constexpr int64_t kTryPercent = 112;
constexpr int64_t kTrySlack = 48;

}  // namespace

// Bits x 256 of each wanted block of the band under the earlier pass's
// tables, over the samples the residual coder codes; 0 for a block of zero
// symbols, which costs only its flag.
template <typename T>
void Analyser<T>::band_coded_costs(uint32_t region, uint32_t band, uint32_t j, uint32_t c,
                                   const bool want[4], int64_t cost[4]) const {
  const PassHints& h = *hints_;
  const LaneInfo& l = w_->lanes[j];
  const PlaneLayout plane = plane_layout(ch_, out_->edges.existing_mask);
  const uint16_t* tabs = h.costs + static_cast<uint64_t>(c) * h.tables_per_channel * 256;
  const uint16_t* lane_tab = h.per_lane[c] ? tabs + j * 256u : nullptr;
  const uint32_t zero_from = (kWide && l.last_column) ? l.w : 128;
  const int8_t* icw = ch_ >= 3 && (c == 1 || c == 2) && h.inter_channel != nullptr
                          ? h.inter_channel + region * 96
                          : nullptr;
  alignas(32) int16_t corrected[128];
  uint32_t any[4] = {0, 0, 0, 0};
  uint64_t sum[4] = {0, 0, 0, 0};
  alignas(32) uint8_t sym[128];
  alignas(32) uint16_t ext[128];
  alignas(32) uint16_t mag[130];
  for (uint32_t y = band * 32; y < band * 32 + 32; ++y) {
    const int16_t* res = rrow(j, c, y - region * 64);
    const bool outside = y >= l.n;
    if (icw != nullptr) {
      // The inter-channel correction as it will be applied, with the final
      // residuals of plane 0 (and the uncorrected ones of plane 1).
      const int16_t* r0 = rrow(j, 0, y - region * 64);
      const int16_t* r1 = rrow(j, 1, y - region * 64);
      for (uint32_t half = 0; half < 2; ++half) {
        // c10 for plane 1; c20 and c21 for plane 2.
        const int32_t wa = icw[half * 48 + (c == 1 ? 0 : 16) + j];
        const int32_t wb = c == 1 ? 0 : icw[half * 48 + 32 + j];
        for (uint32_t x = 64 * half; x < 64 * half + 64; ++x)
          corrected[x] = static_cast<int16_t>(wrap(res[x] - ((wa * r0[x] + wb * r1[x] + 4) >> 3)));
      }
      res = corrected;
    }
    int32_t top = 0;
    if constexpr (kWide) {
      // Rows and columns outside the image carry token 0 and are not coded.
      if (outside) break;
      g_analysis_kernels.tokens128_u16(res, zero_from, sym, ext, mag, any, &top);
    } else {
      // 8-bit zero flags look at every symbol, coded or not.
      g_analysis_kernels.symbols128_u8(res, arow(j, c, y - region * 64), sym, nullptr, any, &top);
      if (outside) continue;
    }
    const uint8_t* ctx = h.contexts + plane.at(y, c, j);
    for (uint32_t q = 0; q < 4; ++q) {
      if (!want[q]) continue;
      const uint32_t x0 = 32 * q, x1 = std::min(32 * q + 32, l.w);
      uint64_t s = 0;
      if (lane_tab != nullptr) {
        for (uint32_t x = x0; x < x1; ++x) s += lane_tab[sym[x]];
      } else {
        for (uint32_t x = x0; x < x1; ++x) s += tabs[ctx[x] * 256u + sym[x]];
      }
      sum[q] += s;
    }
  }
  for (uint32_t q = 0; q < 4; ++q)
    if (want[q]) cost[q] = any[q] != 0 ? static_cast<int64_t>(sum[q]) : 0;
}

template <typename T>
void Analyser<T>::decide_region_coded(uint32_t region) {
  const uint32_t classes = plan_.activity_classes ? 3 : 1;
  const bool with8 = kWide && plan_.gradient16;
  // Candidates in a fixed order: the fixed modes, mode 7, then each class.
  uint32_t cand_mode[16], cand_cls[16], n = 0;
  for (uint32_t m : {0u, 1u, 2u, 3u, 4u, 6u}) cand_mode[n] = m, cand_cls[n++] = 0;
  if (with8) cand_mode[n] = kModeGradient, cand_cls[n++] = 0;
  cand_mode[n] = kModeParameter, cand_cls[n++] = 0;
  for (uint32_t k = 0; k < classes; ++k) cand_mode[n] = kModeAdaptiveFirst + k, cand_cls[n++] = k;

  for (uint32_t b = 0; b < 2; ++b) {
    const uint32_t band = region * 2 + b;
    for (uint32_t j = 0; j < 16; ++j) {
      if (!w_->lanes[j].exists) continue;
      for (uint32_t c = 0; c < ch_; ++c) {
        const bool offer7 = !(ch_ >= 3 && c == 0);
        uint32_t mode[4], param[4], cls[4];
        decide_blocks(region, b, j, c, mode, param, cls);
        auto estimate = [&](uint32_t q, uint32_t m, uint32_t k) -> int64_t {
          if (is_adaptive_mode(m)) return w_->ls_bits[k][b][q][c][j];
          return w_->cost[b][q][c][j].bits[m];
        };
        bool ls_free[4];
        for (uint32_t q = 0; q < 4; ++q) ls_free[q] = ls_allowed(band, q, c);
        int64_t limit[4], best[4];
        uint32_t best_mode[4], best_cls[4];
        bool want[4];
        band_residuals(region, band, j, c, mode, param, cls);
        for (uint32_t q = 0; q < 4; ++q) {
          const int64_t e = estimate(q, mode[q], cls[q]);
          const bool barred = is_adaptive_mode(mode[q]) && !ls_free[q];
          limit[q] = barred ? kNone : e * kTryPercent / 100 + kTrySlack;
          best[q] = INT64_MAX;
          want[q] = !barred;
          best_mode[q] = mode[q];
          best_cls[q] = cls[q];
        }
        band_coded_costs(region, band, j, c, want, best);
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t m = cand_mode[i], k = cand_cls[i];
          if (m == kModeParameter && !offer7) continue;
          if (is_adaptive_mode(m) && out_->weights[region][c][k].count == 0) continue;
          bool try_q[4], any = false;
          for (uint32_t q = 0; q < 4; ++q) {
            try_q[q] = !(m == mode[q] && (!is_adaptive_mode(m) || k == cls[q])) &&
                       estimate(q, m, k) <= limit[q] && (ls_free[q] || !is_adaptive_mode(m));
            any = any || try_q[q];
          }
          if (!any) continue;
          const uint32_t tm[4] = {m, m, m, m}, tk[4] = {k, k, k, k};
          band_residuals(region, band, j, c, tm, param, tk);
          int64_t cost[4];
          band_coded_costs(region, band, j, c, try_q, cost);
          for (uint32_t q = 0; q < 4; ++q) {
            if (!try_q[q]) continue;
            if (cost[q] < best[q]) {
              best[q] = cost[q];
              best_mode[q] = m;
              best_cls[q] = k;
            }
          }
        }
        for (uint32_t q = 0; q < 4; ++q)
          out_->modes[band * 256 + q * 64 + c * 16 + j] = static_cast<uint8_t>(best_mode[q]);
        band_residuals(region, band, j, c, best_mode, param, best_cls);
      }
    }
  }
}

template void Analyser<uint8_t>::decide_region_coded(uint32_t);
template void Analyser<uint16_t>::decide_region_coded(uint32_t);

}  // namespace kivor::analysis_detail
