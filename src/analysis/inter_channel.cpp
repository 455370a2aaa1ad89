// Inter-channel weights: the fit from exact integer products (then doubles,
// every floating-point step in the order the decision depends on), and the
// stage that sums, costs and applies them per lane and column half.
#include "analysis/inter_channel.h"

#include <cmath>

#include "analysis/analysis_state.h"
#include "analysis/kernels.h"

namespace kivor {

// Predicts the residuals of plane 1 from plane 0, and those of plane 2 from planes 0 and 1, for
// each existing lane and each 64-column half of a region. Products summed over sampled rows go to
// the fit, the fitted weights are costed in bits on the same rows, and the survivors are stored
// and subtracted from all 64 rows in place. Costing must come before correction, which overwrites
// the residuals that both earlier passes read. Wide samples use the loops written out here, 8-bit
// ones the same steps through the kernel table.
static int32_t nearest_weight(double v) {
  double r = std::round(v);
  // Clamping before the cast matters: a near-zero divisor can give a quotient beyond int32_t,
  // whose conversion would be undefined.
  if (r < -16) r = -16;
  if (r > 16) r = 16;
  return static_cast<int32_t>(r);
}

void fit_inter_channel(const InterChannelSums& s, int32_t* c10, int32_t* c20, int32_t* c21) {
  const double S00 = static_cast<double>(s.s00), S01 = static_cast<double>(s.s01),
               S11 = static_cast<double>(s.s11), S02 = static_cast<double>(s.s02),
               S12 = static_cast<double>(s.s12);
  *c10 = s.s00 > 0 ? nearest_weight(8.0 * S01 / S00) : 0;
  *c20 = *c21 = 0;
  // Determinant of the 2x2 normal equations, solved by Cramer's rule. It is zero for proportional
  // planes, so the test is relative to S00 * S11: S00 = S11 = S01 = 100 gives 0 and takes the
  // fallback.
  const double det = S00 * S11 - S01 * S01;
  // Nearly collinear planes 0 and 1 predict plane 2 from plane 0 alone.
  if (det > (1e-9 * S11) * S00 && det > 0) {
    *c20 = nearest_weight(8.0 * (S02 * S11 - S01 * S12) / det);
    *c21 = nearest_weight(8.0 * (S00 * S12 - S01 * S02) / det);
  } else if (s.s00 > 0) {
    *c20 = nearest_weight(8.0 * S02 / S00);
  }
}

}  // namespace kivor

namespace kivor::analysis_detail {

template <typename T>
void Analyser<T>::inter_channel(uint32_t region) {
  // The step must not be zero, or the row loops would never end.
  const uint32_t step = kWide ? 4 : plan_.inter_step8;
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
          // Adding 4 before the shift rounds eighths to nearest, halves upwards: c10 = 4 subtracts
          // 3 for r0 = 5 and -2 for r0 = -5.
          b1c += zbits(wrap(r1[x] - ((c10 * r0[x] + 4) >> 3)));
          b2 += zbits(r2[x]);
          b2c += zbits(wrap(r2[x] - ((c20 * r0[x] + c21 * r1[x] + 4) >> 3)));
        }
      }
      // A tie drops the weight. c20 and c21 were fitted and costed together, so they stand or fall
      // together.
      if (!(b1c < b1)) c10 = 0;
      if (!(b2c < b2)) c20 = c21 = 0;
      // Each half owns 48 entries, 16 lanes per weight: h = 1, j = 3 writes 67 for c20. Zeros are
      // stored too, before the early exit.
      int8_t* icw = out_->inter_channel[region];
      icw[h * 48 + j] = static_cast<int8_t>(c10);
      icw[h * 48 + 16 + j] = static_cast<int8_t>(c20);
      icw[h * 48 + 32 + j] = static_cast<int8_t>(c21);
      if (c10 == 0 && c20 == 0 && c21 == 0) continue;
      for (uint32_t yr = 0; yr < 64; ++yr) {
        int16_t *r0 = rrow(j, 0, yr), *r1 = rrow(j, 1, yr), *r2 = rrow(j, 2, yr);
        for (uint32_t x = 64 * h; x < 64 * h + 64; ++x) {
          // b keeps the uncorrected r1, which the fit and the cost of plane 2 used.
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
  // Same order as the fields of InterChannelSums, which the braces below rely on.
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

template void Analyser<uint8_t>::inter_channel(uint32_t);
template void Analyser<uint16_t>::inter_channel(uint32_t);

}  // namespace kivor::analysis_detail
