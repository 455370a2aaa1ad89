// Prediction rules: MED, the fixed modes in both depths, the 8-bit pair
// saturation order, 16-bit clamping, the border rules and sign adjustment.
#include "bitstream/predict.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kivor {
namespace {

// Four rows of one plane with the border columns, every sample set to `fill`.
template <typename T>
struct Rows {
  T data[4][136];
  explicit Rows(T fill) {
    for (auto& r : data)
      for (auto& v : r) v = fill;
  }
  T* at(int dy) { return data[dy] + 3; }
  PlaneRows<T> view() {
    PlaneRows<T> p{};
    for (int k = 0; k < 4; ++k) p.rows[k] = at(k);
    return p;
  }
};

TEST(Predict, MedPicksMinMaxOrGradient) {
  EXPECT_EQ(predict_med(10, 20, 25), 10u);  // NW above both: the smaller
  EXPECT_EQ(predict_med(10, 20, 5), 20u);   // NW below both: the larger
  EXPECT_EQ(predict_med(10, 20, 15), 15u);  // in between: W + N - NW
}

TEST(Predict, MeanOfWestAndNorthFloorsInBothDepths) {
  struct Case { uint32_t w, n, expected; };
  for (const Case& c : {Case{10, 13, 11}, Case{10, 12, 11}}) {
    Rows<uint8_t> r8(0);
    r8.at(0)[0] = static_cast<uint8_t>(c.w);
    r8.at(1)[1] = static_cast<uint8_t>(c.n);
    BlockPredictor bp;
    bp.mode = kModeMeanWestNorth;
    int32_t s = 0;
    EXPECT_EQ(predict_u8(bp, r8.view(), 1, 1, &s), c.expected);
    // S mod 64 = 31 for W = 10, N = 12, yet fixed modes are never adjusted:
    // the caller adjusts only adaptive modes.
    Rows<uint16_t> r16(0);
    r16.at(0)[0] = static_cast<uint16_t>(c.w);
    r16.at(1)[1] = static_cast<uint16_t>(c.n);
    EXPECT_EQ(predict_u16(bp, r16.view(), 1, 1, 2048, &s), c.expected);
  }
}

TEST(Predict, BorderRulesAndConstantModes) {
  Rows<uint8_t> r(50);
  r.at(0)[4] = 77;
  BlockPredictor bp;
  bp.mode = kModeNorthEast;
  int32_t s = 0;
  EXPECT_EQ(predict_u8(bp, r.view(), 0, 0, &s), 128u);  // first row, column 0: half
  EXPECT_EQ(predict_u8(bp, r.view(), 5, 0, &s), 77u);   // first row: W whatever the mode
  r.at(1)[0] = 91;
  EXPECT_EQ(predict_u8(bp, r.view(), 0, 3, &s), 91u);   // column 0: N
  bp.mode = kModeParameter;
  bp.constant = 200;
  EXPECT_EQ(predict_u8(bp, r.view(), 0, 0, &s), 200u);  // constant modes hold everywhere
  Rows<uint16_t> w(7);
  BlockPredictor b16;
  EXPECT_EQ(predict_u16(b16, w.view(), 0, 0, 1u << 11, &s), 2048u);
  EXPECT_EQ(parameter_prediction(0x81, 12), 0x810u);
}

TEST(Predict, EightBitPairsSaturateInTheirOrder) {
  // Pair (0, 2) sums to -64770 and saturates to -32768; pair (1, 3) to
  // +32767. Adding the last pair first: 32 + 32767 saturates to 32767, then
  // -32768 gives -1. The opposite order would give 31.
  const uint8_t v[4] = {255, 255, 255, 255};
  const int16_t w[4] = {-127, 127, -127, 127};
  EXPECT_EQ(linear_sum_u8(32, v, w, 4, 0), -1);
  // Inter-channel pairs come after every base pair: (b, b+3) then (b+1, b+2).
  const uint8_t vi[8] = {0, 0, 0, 0, 255, 255, 255, 255};
  const int16_t wi[8] = {0, 0, 0, 0, 127, -127, -127, 127};
  EXPECT_EQ(linear_sum_u8(32700, vi, wi, 4, 1), -1);
}

TEST(Predict, AdaptiveModeReadsEveryNeighbourTap) {
  // One weight per tap in turn on a ramp picks that tap's sample.
  Rows<uint8_t> r(0);
  for (int dy = 0; dy < 4; ++dy)
    for (int x = -3; x <= 130; ++x) r.at(dy)[x] = static_cast<uint8_t>(10 * dy + x + 3);
  for (int k = 0; k < kNeighbourCount; ++k) {
    int16_t w[kMaxWeights] = {};
    w[k] = 64;
    BlockPredictor bp;
    bp.mode = 12;
    bp.weights = w;
    bp.n_base = 20;
    int32_t s = 0;
    const int x = 10;
    EXPECT_EQ(predict_u8(bp, r.view(), x, 5, &s),
              static_cast<uint32_t>(r.at(kNeighbourDy[k])[x + kNeighbourDx[k]]))
        << "tap " << k;
  }
}

TEST(Predict, SixteenBitLinearIsClampedToTheRange) {
  Rows<uint16_t> r(4095);
  r.at(1)[5] = 0;  // NW = 0: W + N - NW = 8190 must clamp to 4095
  BlockPredictor bp;
  bp.mode = kModeGradient;
  int32_t s = 0;
  EXPECT_EQ(predict_u16(bp, r.view(), 6, 1, 2048, &s), 4095u);
  Rows<uint16_t> z(0);
  z.at(1)[5] = 4095;  // 0 + 0 - 4095 clamps to 0
  EXPECT_EQ(predict_u16(bp, z.view(), 6, 1, 2048, &s), 0u);
  // Residuals wrap after the clamp.
  EXPECT_EQ(reconstruct_u16(4095, 3, 4095), 2u);
  EXPECT_EQ(reconstruct_u8(250, 10), 4u);
}

TEST(Predict, SignAdjustmentFollowsTheFractionOfS) {
  EXPECT_TRUE(sign_adjusted(64 * 3 + 31));  // fraction below one half
  EXPECT_FALSE(sign_adjusted(64 * 3 + 32));
  EXPECT_TRUE(sign_adjusted(-1 - 32));      // -33 = -64 + 31
}

TEST(Predict, WeightCountsPerLevel) {
  EXPECT_EQ(base_weight_count(1, 3), 4u);
  EXPECT_EQ(base_weight_count(3, 1), 12u);
  EXPECT_EQ(base_weight_count(4, 1), 20u);
  EXPECT_EQ(base_weight_count(5, 3), 16u);
  EXPECT_EQ(inter_channel_count(4, 3, 2), 2u);
  EXPECT_EQ(inter_channel_count(4, 4, 3), 0u);
  EXPECT_EQ(inter_channel_count(3, 3, 1), 0u);
}

}  // namespace
}  // namespace kivor
