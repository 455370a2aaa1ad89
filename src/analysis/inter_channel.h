// Inter-channel residual weights: c10, c20, c21 in eighths from the exact
// products of the residuals of planes 0, 1 and 2 of one half tile.
#pragma once

#include <cstdint>

namespace kivor {

struct InterChannelSums {
  int64_t s00 = 0, s01 = 0, s11 = 0, s02 = 0, s12 = 0;
};

// Weights before the bit-cost survival test, each rounded half away from
// zero and clamped to -16 .. 16.
void fit_inter_channel(const InterChannelSums& s, int32_t* c10, int32_t* c20, int32_t* c21);

}  // namespace kivor
