// Residual contexts: activity classes, the depth shift, sub-classes and the
// fallback of unset contexts.
#include "bitstream/contexts.h"

#include <gtest/gtest.h>

namespace kivor {
namespace {

// Classes 0 to 3 hold one value each; from 4 on every power of two is split into two classes, such
// as 8..11 and 12..15, until class 11 takes everything from 48 up.
TEST(Contexts, ActivityClassBoundaries) {
  struct Case { uint32_t a, q; };
  constexpr Case kCases[] = {{0, 0},  {3, 3},  {4, 4},   {5, 4},   {6, 5},  {7, 5},
                             {8, 6},  {11, 6}, {12, 7},  {15, 7},  {16, 8}, {23, 8},
                             {24, 9}, {31, 9}, {32, 10}, {47, 10}, {48, 11}, {255, 11}};
  for (const Case& c : kCases) EXPECT_EQ(activity_class(c.a), c.q) << "a=" << c.a;
}

TEST(Contexts, ActivitySumIsShiftedByDepthAndCapped) {
  // sum = eN + |N-NW| + |N-NE| + 2 eW + floor((eNW + eNE) / 2) = 300
  EXPECT_EQ(activity(0, 0, 0, 100, 1, 0, 100, 8), 255u);
  // The same 300 is shifted right by 12 - 8 = 4 before the cap, which gives 18.
  EXPECT_EQ(activity(0, 0, 0, 100, 1, 0, 100, 12), 18u);
  EXPECT_EQ(activity_class(activity(0, 0, 0, 100, 1, 0, 100, 12)), 8u);
  // The first sample is compared with the other two: |10 - 4| + |10 - 13| = 9.
  EXPECT_EQ(activity(10, 4, 13, 0, 0, 0, 0, 8), 9u);
  EXPECT_EQ(residual_magnitude(-128), 128u);
  EXPECT_EQ(residual_magnitude(-65536), 65535u);
}

TEST(Contexts, SubClassesOfTheFraction) {
  EXPECT_EQ(sub_class(false, 32), 0u);
  EXPECT_EQ(sub_class(true, 64 + 32), 1u);
  EXPECT_EQ(sub_class(true, 64 + 17), 1u);
  EXPECT_EQ(sub_class(true, 64 + 16), 2u);
  EXPECT_EQ(sub_class(true, 64 + 47), 1u);
  EXPECT_EQ(sub_class(true, 64 + 48), 2u);
  // The highest class with the highest sub-class lands on the last of 36 contexts, and class 11
  // alone on the last of 12.
  EXPECT_EQ(context_index(36, 11, 2), 35u);
  EXPECT_EQ(context_index(12, 11, 0), 11u);
}

TEST(Contexts, FallbackToTheNearestLowerSetContext) {
  uint8_t f[36];
  context_fallback(0x1, 12, f);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(f[k], 0);
  // Bits 0, 5 and 8 are set. Bit 0 is set in both masks here, so each context has a set one at or
  // below it.
  context_fallback(0b100100001, 12, f);
  const uint8_t expected[12] = {0, 0, 0, 0, 0, 5, 5, 5, 8, 8, 8, 8};
  for (int k = 0; k < 12; ++k) EXPECT_EQ(f[k], expected[k]) << k;
}

}  // namespace
}  // namespace kivor
