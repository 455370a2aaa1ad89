// Scalar prediction kernels (the definitions the vector twins must match)
// and their kernel table.
#include "bitstream/predict_kernels.h"

#include "bitstream/dec_kernels.h"
#include "bitstream/dec_palette.h"
#include "bitstream/predict.h"

namespace kivor {

void adaptive_sums_u8_scalar(const uint8_t* const* taps, const int8_t (*weights)[16],
                             uint32_t n_base, uint32_t inter_channels, int16_t* sums) {
  // Must not exceed kMaxWeights, the size of the per-lane arrays below.
  const uint32_t n = n_base + 4 * inter_channels;
  for (uint32_t l = 0; l < 16; ++l) {
    uint8_t v[kMaxWeights];
    int16_t w[kMaxWeights];
    for (uint32_t j = 0; j < n; ++j) {
      // Taps are stored by weight, then lane; gathering one lane's column lets the same
      // linear_sum_u8 run here as in predict_u8.
      v[j] = taps[j][l];
      w[j] = weights[j][l];
    }
    // The cast loses nothing, since every addition in linear_sum_u8 saturates to 16 bits.
    sums[l] = static_cast<int16_t>(linear_sum_u8(kAdaptiveStart8, v, w, n_base, inter_channels));
  }
}

void adaptive_sums_u16_scalar(const uint16_t* const* taps, const int16_t (*weights)[16], uint32_t n,
                              uint32_t half, int32_t* sums) {
  for (uint32_t l = 0; l < 16; ++l) {
    uint16_t v[kMaxWeights];
    int16_t w[kMaxWeights];
    for (uint32_t j = 0; j < n; ++j) {
      v[j] = taps[j][l];
      w[j] = weights[j][l];
    }
    // Nothing saturates here, so the order of the weights does not affect the sum.
    sums[l] = linear_sum_u16(kAdaptiveStart16, v, w, n, half);
  }
}

PredictKernels g_predict_kernels = {adaptive_sums_u8_scalar, adaptive_sums_u16_scalar};

void init_predict_kernels(CpuLevel level) {
  init_decode_kernels(level);
  init_palette_kernels(level);
  // Starting from the scalar pair again makes a repeated call with a lower level drop the AVX2
  // kernels.
  g_predict_kernels = {adaptive_sums_u8_scalar, adaptive_sums_u16_scalar};
  // Without AVX2 kernels in the build, the discarded branch needs no definition of them at link
  // time.
  if constexpr (kHaveAvx2Kernels)
    if (level >= CpuLevel::kAvx2) {
      g_predict_kernels.adaptive_sums_u8 = adaptive_sums_u8_avx2;
      g_predict_kernels.adaptive_sums_u16 = adaptive_sums_u16_avx2;
    }
}

}  // namespace kivor
