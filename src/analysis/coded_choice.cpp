// Second-pass block choice (encoder level 6): every block tries the modes
// whose estimate comes close to the first choice, each costed as the bits
// its symbols take under the tables and contexts of the earlier pass.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "analysis/analysis_state.h"
#include "bitstream/predict.h"

namespace kivor::analysis_detail {

namespace {

// A mode is tried when its estimate is within this share of the estimate of
// the first choice (plus a few bits): the estimate ranks modes well enough
// that the others almost never win, and each trial costs a band's residuals.
constexpr int64_t kTryPercent = 112;
constexpr int64_t kTrySlack = 48;

// The symbol of a residual as the analysis writes it (the scalar forms of
// symbols128_u8 and tokens128_u16).
inline uint32_t symbol_u8(int16_t res, uint8_t adj) {
  int8_t r = static_cast<int8_t>(res);
  if (adj & 1) r = static_cast<int8_t>(-static_cast<uint8_t>(r));
  return static_cast<uint8_t>((r * 2) ^ (r >> 7));
}
inline uint32_t token_u16(int16_t res) {
  const int32_t r = res;
  const uint32_t z = r >= 0 ? 2u * static_cast<uint32_t>(r) : 2u * static_cast<uint32_t>(-r) - 1;
  if (z < 64) return z;
  const uint32_t n = static_cast<uint32_t>(std::bit_width(z)) - 1;
  return 16 * (n - 2) + ((z >> (n - 4)) & 15);
}

}  // namespace

// Bits x 256 of block q of the band under the earlier pass's tables, over
// the samples the residual coder codes; 0 for a block of zero symbols,
// which costs only its flag.
template <typename T>
int64_t Analyser<T>::block_coded_cost(uint32_t region, uint32_t band, uint32_t j, uint32_t c,
                                      uint32_t q) const {
  const PassHints& h = *hints_;
  const LaneInfo& l = w_->lanes[j];
  const uint64_t row_stride = static_cast<uint64_t>(ch_) * 2048;
  const uint16_t* tabs = h.costs + static_cast<uint64_t>(c) * h.tables_per_channel * 256;
  const bool per_lane = h.per_lane[c];
  const uint32_t x0 = 32 * q, x1 = std::min(32 * q + 32, l.w);
  int64_t sum = 0;
  uint32_t any = 0;
  for (uint32_t y = band * 32; y < band * 32 + 32; ++y) {
    const int16_t* res = rrow(j, c, y - region * 64);
    const uint8_t* ad = arow(j, c, y - region * 64);
    if (y >= l.n) {
      // Not coded, but 8-bit zero flags look at every symbol.
      if constexpr (!kWide)
        for (uint32_t x = x0; x < x0 + 32; ++x) any |= symbol_u8(res[x], ad[x]);
      continue;
    }
    const uint8_t* ctx = h.contexts + y * row_stride + c * 2048 + j * 128;
    for (uint32_t x = x0; x < x0 + 32; ++x) {
      const uint32_t s = kWide ? token_u16(res[x]) : symbol_u8(res[x], ad[x]);
      if (x >= x1) {
        if constexpr (!kWide) any |= s;
        continue;
      }
      any |= s;
      sum += tabs[(per_lane ? j : ctx[x]) * 256u + s];
    }
  }
  return any != 0 ? sum : 0;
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
        // The decoder predicts a column block's 16 lanes together, with all
        // least-squares taps as soon as one lane needs them: a block may take
        // a least-squares mode only where the first pass had one, so decoding
        // gets no slower.
        bool ls_free[4];
        for (uint32_t q = 0; q < 4; ++q) {
          ls_free[q] = false;
          for (uint32_t i = 0; i < 16; ++i)
            ls_free[q] = ls_free[q] || is_adaptive_mode(hints_->modes[band * 256 + q * 64 + c * 16 + i]);
        }
        int64_t limit[4], best[4];
        uint32_t best_mode[4], best_cls[4];
        band_residuals(region, band, j, c, mode, param, cls);
        for (uint32_t q = 0; q < 4; ++q) {
          const int64_t e = estimate(q, mode[q], cls[q]);
          const bool barred = is_adaptive_mode(mode[q]) && !ls_free[q];
          limit[q] = barred ? kNone : e * kTryPercent / 100 + kTrySlack;
          best[q] = barred ? INT64_MAX : block_coded_cost(region, band, j, c, q);
          best_mode[q] = mode[q];
          best_cls[q] = cls[q];
        }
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
          for (uint32_t q = 0; q < 4; ++q) {
            if (!try_q[q]) continue;
            const int64_t cost = block_coded_cost(region, band, j, c, q);
            if (cost < best[q]) {
              best[q] = cost;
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
