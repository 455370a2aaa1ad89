// Weighted least-squares solve of the adaptive predictors: regularised
// normal equations, elimination without pivoting, quantised weight sets.
#pragma once

#include <cstdint>

namespace kivor {

// Free weights of a predictor: own taps 1 .. t-1, then three per earlier plane.
inline constexpr uint32_t kMaxFreeWeights = 21;
inline constexpr uint32_t kStatsDim = kMaxFreeWeights + 1;  // plus the target

// Normal equations of u free weights and the target (index u), kept exactly
// as integers: full symmetric (u + 1) x (u + 1), row stride kStatsDim.
// The last row has room for the three extra entries ls_accumulate may touch.
struct LsStats {
  int64_t m[kStatsDim * kStatsDim + 4];
  uint64_t count;
};

// Solves the sum of `n` statistics for t own taps and `cross` earlier planes
// at weight scale `scale` and limit `limit`. On success writes the WeightSet
// order (0 = W, 1 .. t-1, then four per earlier plane at t + 4p) into w[24]
// and the residual energy, and returns true; false when the derived W weight
// or a derived fourth inter-channel weight leaves [-limit, limit].
bool solve_weights(const LsStats* const* stats, uint32_t n, uint32_t t, uint32_t cross,
                   int32_t scale, int32_t limit, int16_t w[24], double* energy);

}  // namespace kivor
