// Colour rules: every inverse transform against the forward transforms it
// undoes, the mode-6 constants and the inter-channel correction.
#include "bitstream/colour.h"

#include <gtest/gtest.h>

#include <random>

namespace kivor {
namespace {

// The forward transforms, written from their definitions.
struct Planes { uint32_t p0, p1, p2; };
// Differences are kept modulo 2^depth and biased by half, so an unsigned wrap in a - c is
// harmless: at 8 bits, a = 10 and c = 20 give -10 + 128 = 118, and equal samples give 128.
Planes forward(uint32_t t, uint32_t r, uint32_t g, uint32_t b, uint32_t depth) {
  const uint32_t mask = (1u << depth) - 1, half = 1u << (depth - 1);
  auto dif = [&](uint32_t a, uint32_t c) { return (a - c + half) & mask; };
  // Removing the bias again leaves a signed value in -half .. half - 1, so a true difference of
  // +128 at 8 bits comes back as -128.
  auto sdif = [&](uint32_t a, uint32_t c) {
    return static_cast<int32_t>(dif(a, c)) - static_cast<int32_t>(half);
  };
  auto avg = [](uint32_t a, uint32_t c) { return (a + c) / 2; };
  switch (t) {
    case 0: return {g, dif(r, g), dif(b, g)};
    // The shift has to floor negative sums, which an unsigned shift would not do. Plane 2 holds G
    // - B while the sum uses B - G, so an inverse must negate it and wrap the result again.
    case 1: return {(g + static_cast<uint32_t>((sdif(r, g) + sdif(b, g)) >> 2)) & mask, dif(r, g),
                     dif(g, b)};
    case 2: return {r, b, dif(r, g)};
    case 3: return {g, r, b};
    case 4: return {r, dif(r, g), (b - avg(r, g) + half) & mask};
    case 5: return {g, b, (r - avg(g, b) + half) & mask};
    case 6: return {r, g, dif(g, b)};
    case 7: return {r, b, dif(g, b)};
    case 8: return {g, b, dif(r, g)};
    default: return {g, dif(r, g), dif(r, b)};
  }
}

// Two channels run through all 65536 pairs while the remaining one stays at its low end, a middle
// value or its high end; pair rotates which two, so each channel is varied with each other one.
TEST(Colour, EveryInverseUndoesItsForwardOnAllEightBitPairs) {
  for (uint32_t t = 0; t < kColourTransforms; ++t)
    for (uint32_t third : {0u, 77u, 255u})
      for (uint32_t pair = 0; pair < 3; ++pair)
        for (uint32_t a = 0; a < 256; ++a)
          for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c[3] = {third, third, third};
            c[pair] = a;
            c[(pair + 1) % 3] = b;
            const Planes p = forward(t, c[0], c[1], c[2], 8);
            const Rgb back = inverse_colour(t, p.p0, p.p1, p.p2, 8);
            ASSERT_TRUE(back.r == c[0] && back.g == c[1] && back.b == c[2])
                << "t=" << t << " rgb=" << c[0] << "," << c[1] << "," << c[2];
          }
}

TEST(Colour, EveryInverseUndoesItsForwardAtWideDepths) {
  // The seed is fixed, so a failing triple comes back on the next run.
  std::mt19937 rng(7);
  for (uint32_t depth : {9u, 12u, 16u}) {
    const uint32_t mask = (1u << depth) - 1;
    for (int i = 0; i < 20000; ++i) {
      const uint32_t r = rng() & mask, g = rng() & mask, b = rng() & mask;
      for (uint32_t t = 0; t < kColourTransforms; ++t) {
        const Planes p = forward(t, r, g, b, depth);
        const Rgb back = inverse_colour(t, p.p0, p.p1, p.p2, depth);
        ASSERT_TRUE(back.r == r && back.g == g && back.b == b) << "t=" << t << " d=" << depth;
      }
    }
  }
}

TEST(Colour, IndexOneWithZeroDifferencesAddsSixtyFour) {
  // sx(-128) + sx(128) = -256, q = -64, so G = P0 + 64.
  EXPECT_EQ(inverse_colour(1, 10, 0, 0, 8).g, 74u);
  const Rgb p = inverse_colour(3, 1, 2, 3, 8);
  EXPECT_TRUE(p.r == 2 && p.g == 1 && p.b == 3);
}

// The expected value is half the range where the plane holds a biased difference and 0 where it
// holds a plain channel: plane 2 of transform 2 is dif(r, g), hence 2048 at 12 bits, while its
// plane 1 is b.
TEST(Colour, ModeSixConstants) {
  EXPECT_EQ(mode6_constant(0, 0, 3, 8), 0u);
  EXPECT_EQ(mode6_constant(0, 1, 3, 8), 128u);
  EXPECT_EQ(mode6_constant(2, 1, 3, 8), 0u);
  EXPECT_EQ(mode6_constant(2, 2, 4, 12), 2048u);
  EXPECT_EQ(mode6_constant(3, 2, 3, 8), 0u);
  EXPECT_EQ(mode6_constant(0, 3, 4, 8), 0u);  // alpha
  EXPECT_EQ(mode6_constant(0, 1, 2, 8), 0u);  // no colour transform
}

TEST(Colour, InterChannelCorrection) {
  EXPECT_EQ(correct_plane1_u8(-5, 0, 1), -1);  // floor(-1 / 8)
  EXPECT_EQ(correct_plane1_u8(37, 3, 0), 3);
  EXPECT_EQ(correct_plane1_u8(20, 3, 8), 23);
  // -16 * 20 + 4 = -316, floored by the shift to -40, and 3 - 40 = -37.
  EXPECT_EQ(correct_plane1_u8(20, 3, -16), -37);
  EXPECT_EQ(correct_plane1_u8(100, 100, 8), -56);  // wraps as a signed byte
  EXPECT_EQ(correct_plane1_u8(-128, 0, -16), 0);    // +256 wraps to 0
  EXPECT_EQ(correct_plane2_u8(8, 16, 1, 8, 4), 1 + ((64 + 64 + 4) >> 3));
  EXPECT_EQ(correct_plane1_u16(-5, 0, 1, 2048), -1);
  EXPECT_EQ(correct_plane1_u16(2000, 1000, 8, 2048), -1096);  // 3000 wraps in 12 bits
  // An unwrapped 16-bit residual enters as it is.
  EXPECT_EQ(correct_plane1_u16(65536, 0, 1, 32768), 8192);
}

}  // namespace
}  // namespace kivor
