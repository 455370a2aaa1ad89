// Kernel table of the group decoder's prediction: the adaptive sums S of 16
// lanes at once, 8-bit and 16-bit. Scalar by default, the AVX2 twin picked once at
// start-up; filled before any worker starts, read-only afterwards.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace kivor {

// S of the 8-bit adaptive predictor for lanes 0..15. taps[j] points at the 16
// lane samples weighed by weight j (j < n_base: neighbour j; then 4 per
// earlier plane); weights[j][l] is lane l's weight j, within -127..127.
// Every lane gets linear_sum_u8 with start 32 of its own values and weights.
using AdaptiveSumsU8 = void (*)(const uint8_t* const* taps, const int8_t (*weights)[16],
                                uint32_t n_base, uint32_t inter_channels, int16_t* sums);

void adaptive_sums_u8_scalar(const uint8_t* const* taps, const int8_t (*weights)[16],
                             uint32_t n_base, uint32_t inter_channels, int16_t* sums);
void adaptive_sums_u8_avx2(const uint8_t* const* taps, const int8_t (*weights)[16],
                           uint32_t n_base, uint32_t inter_channels, int16_t* sums);

// S of the 16-bit adaptive predictor for lanes 0..15 over n weights (n_base
// plus 4 per earlier plane): linear_sum_u16 with start 512 and `half`.
using AdaptiveSumsU16 = void (*)(const uint16_t* const* taps, const int16_t (*weights)[16],
                                 uint32_t n, uint32_t half, int32_t* sums);

void adaptive_sums_u16_scalar(const uint16_t* const* taps, const int16_t (*weights)[16], uint32_t n,
                              uint32_t half, int32_t* sums);
void adaptive_sums_u16_avx2(const uint16_t* const* taps, const int16_t (*weights)[16], uint32_t n,
                            uint32_t half, int32_t* sums);

struct PredictKernels {
  AdaptiveSumsU8 adaptive_sums_u8;
  AdaptiveSumsU16 adaptive_sums_u16;
};

extern PredictKernels g_predict_kernels;

// Also fills the group decoder's column kernels (bitstream/dec_kernels.h).
void init_predict_kernels(CpuLevel level);

}  // namespace kivor
