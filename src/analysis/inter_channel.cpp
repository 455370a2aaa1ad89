// Inter-channel weight fit. The products are exact integers, then doubles;
// every floating-point step is written in the order the decision depends on.
#include "analysis/inter_channel.h"

#include <cmath>

namespace kivor {

static int32_t nearest_weight(double v) {
  double r = std::round(v);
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
