// The 16-lane adaptive predictor kernels agree with the scalar rule.
#include "bitstream/predict_kernels.h"

#include <gtest/gtest.h>

#include <random>

#include "bitstream/predict.h"

namespace kivor {
namespace {

// Saturating additions depend on their order, so both kernels must add the pairs in the same
// sequence. Comparing raw sums also exposes differences that the later reduction to a sample could
// hide.
TEST(PredictKernels, Avx2AdaptiveSumsMatchScalar) {
  // The AVX2 kernel would fault on a CPU without those instructions, so this check comes before
  // any call to it.
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(11);
  alignas(32) uint8_t samples[kMaxWeights][16];
  alignas(32) int8_t weights[kMaxWeights][16];
  const uint8_t* taps[kMaxWeights];
  // The pointers are set once; each round refills the rows behind them in place.
  for (uint32_t j = 0; j < kMaxWeights; ++j) taps[j] = samples[j];
  struct Shape { uint32_t n_base, inter; };
  for (const Shape sh : {Shape{4, 0}, Shape{8, 0}, Shape{12, 0}, Shape{16, 0}, Shape{20, 0},
                         Shape{16, 1}, Shape{16, 2}}) {
    for (int round = 0; round < 3000; ++round) {
      // Extreme samples and weights in some rounds, so that pairs saturate.
      const bool extreme = round % 3 == 0;
      // Rows beyond the shape's taps are filled too, so a kernel that reads too many rows is
      // likely to give a different sum.
      for (uint32_t j = 0; j < kMaxWeights; ++j)
        for (uint32_t l = 0; l < 16; ++l) {
          samples[j][l] = extreme ? (rng() & 1 ? 255 : 0) : static_cast<uint8_t>(rng());
          // rng() % 255 is 0 to 254, giving weights from -127 to 127; -128 never occurs.
          weights[j][l] = static_cast<int8_t>(extreme ? (rng() & 1 ? 127 : -127)
                                                      : static_cast<int>(rng() % 255) - 127);
        }
      int16_t a[16], b[16];
      adaptive_sums_u8_scalar(taps, weights, sh.n_base, sh.inter, a);
      adaptive_sums_u8_avx2(taps, weights, sh.n_base, sh.inter, b);
      for (uint32_t l = 0; l < 16; ++l)
        ASSERT_EQ(a[l], b[l]) << "n_base " << sh.n_base << " inter " << sh.inter << " lane " << l;
    }
  }
}

TEST(PredictKernels, ScalarKernelIsTheLinearSum) {
  alignas(32) uint8_t samples[kMaxWeights][16] = {};
  alignas(32) int8_t weights[kMaxWeights][16] = {};
  const uint8_t* taps[kMaxWeights];
  for (uint32_t j = 0; j < kMaxWeights; ++j) taps[j] = samples[j];
  for (uint32_t l = 0; l < 16; ++l) {
    samples[1][l] = static_cast<uint8_t>(10 * l);  // N
    // A weight of 64 stands for one: lane 15 has sample 150 and product 9600, far below the 16-bit
    // limit, so no saturation disturbs the result.
    weights[1][l] = 64;
  }
  int16_t s[16];
  adaptive_sums_u8_scalar(taps, weights, 4, 0, s);
  for (uint32_t l = 0; l < 16; ++l) EXPECT_EQ(linear_prediction_u8(s[l]), 10 * l);
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(PredictKernels, Avx2SixteenBitSumsMatchScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(13);
  alignas(32) uint16_t samples[kMaxWeights][16];
  alignas(32) int16_t weights[kMaxWeights][16];
  const uint16_t* taps[kMaxWeights];
  for (uint32_t j = 0; j < kMaxWeights; ++j) taps[j] = samples[j];
  for (uint32_t depth : {9u, 12u, 16u}) {
    const uint32_t mask = (1u << depth) - 1;
    // Here n is the whole tap count, with no separate inter-channel argument.
    for (uint32_t n : {4u, 8u, 12u, 16u, 20u, 24u}) {
      for (int round = 0; round < 2000; ++round) {
        const bool extreme = round % 3 == 0;
        for (uint32_t j = 0; j < kMaxWeights; ++j)
          for (uint32_t l = 0; l < 16; ++l) {
            samples[j][l] = static_cast<uint16_t>(extreme ? (rng() & 1 ? mask : 0) : rng() & mask);
            // 4075 is 2 * 2037 + 1, so the random weights cover -2037 to 2037 inclusive.
            weights[j][l] = static_cast<int16_t>(extreme ? (rng() & 1 ? 2037 : -2037)
                                                         : static_cast<int>(rng() % 4075) - 2037);
          }
        // One product can already exceed 16 bits: 4095 * 2037 is 8341515.
        int32_t a[16], b[16];
        // The last input is half the sample range, for example 2048 at depth 12, where mask is
        // 4095.
        adaptive_sums_u16_scalar(taps, weights, n, 1u << (depth - 1), a);
        adaptive_sums_u16_avx2(taps, weights, n, 1u << (depth - 1), b);
        for (uint32_t l = 0; l < 16; ++l)
          ASSERT_EQ(a[l], b[l]) << "depth " << depth << " n " << n << " lane " << l;
      }
    }
  }
}

}  // namespace
}  // namespace kivor
