// Forward colour transforms against the decoder's inverses, and the sampled
// choice per group and per tile.
#include <gtest/gtest.h>

#include "analysis/colour_choice.h"
#include "analysis_harness.h"
#include "bitstream/colour.h"

namespace kivor {
namespace {

// Round trip over ten transforms at four depths. It also anchors the row-form test further down,
// which takes forward_colour as its reference.
TEST(ForwardColour, TheDecoderInverseRestoresEveryPixel) {
  for (uint32_t depth : {8u, 9u, 12u, 16u}) {
    const uint32_t mask = (1u << depth) - 1;
    for (uint32_t t = 0; t < 10; ++t) {
      for (uint32_t i = 0; i < 4000; ++i) {
        // Corners of the range first, then noise.
        const uint32_t r = i < 8 ? ((i & 1) ? mask : 0) : test::noise(i, t, 0) & mask;
        // Bits 0, 1 and 2 of i choose the end of the range for r, g and b, so i = 5 is r = mask, g
        // = 0, b = mask, and the first 8 pixels are the 8 corners.
        const uint32_t g = i < 8 ? ((i & 2) ? mask : 0) : test::noise(i, t, 1) & mask;
        const uint32_t b = i < 8 ? ((i & 4) ? mask : 0) : test::noise(i, t, 2) & mask;
        uint32_t p[3];
        forward_colour(t, r, g, b, depth, p);
        // A difference must wrap modulo 2^depth and not grow a bit, or the plane would no longer
        // fit the sample depth.
        for (uint32_t k = 0; k < 3; ++k) ASSERT_LE(p[k], mask);
        const Rgb back = inverse_colour(t, p[0], p[1], p[2], depth);
        ASSERT_EQ(back.r, r) << "transform " << t << " depth " << depth;
        ASSERT_EQ(back.g, g) << "transform " << t << " depth " << depth;
        ASSERT_EQ(back.b, b) << "transform " << t << " depth " << depth;
      }
    }
  }
}

// One image and the transform expected in all 16 lanes. Constant images and groups too narrow to
// be sampled expect 0, the lowest number.
struct ChoiceCase {
  const char* what;
  uint32_t width, depth, level;
  test::SampleFn fn;
  uint8_t expected;
};

TEST(ColourChoice, GroupChoices) {
  const ChoiceCase cases[] = {
      {"constant 8-bit group", 300, 8, 2, [](uint32_t, uint32_t, uint32_t c) { return 40 + 50 * c; }, 0},
      {"constant 16-bit group", 300, 16, 0, [](uint32_t, uint32_t, uint32_t c) { return 4000 + c; }, 0},
      // Differences of independent noise spread twice as wide as the channels.
      {"independent noise per channel", 300, 8, 3,
       [](uint32_t x, uint32_t y, uint32_t c) { return 100 + test::noise(x, y, c) % 32; }, 3},
      {"independent 12-bit noise", 300, 12, 1,
       [](uint32_t x, uint32_t y, uint32_t c) { return 2000 + test::noise(x, y, c) % 64; }, 3},
      {"grey noise: R = G = B", 300, 8, 4,
       [](uint32_t x, uint32_t y, uint32_t) { return test::noise(x, y, 0); }, 0},
      {"4 columns wide, 8-bit noise: no samples", 4, 8, 2,
       [](uint32_t x, uint32_t y, uint32_t c) { return test::noise(x, y, c); }, 0},
      {"2 columns wide, 16-bit noise: no samples", 2, 16, 3,
       [](uint32_t x, uint32_t y, uint32_t c) { return test::noise(x, y, c); }, 0},
  };
  for (const ChoiceCase& cc : cases) {
    test::AnalysisHarness h;
    ASSERT_TRUE(h.init(cc.width, 40, 3, cc.depth, cc.level, cc.fn));
    // choose_transforms fills 16 entries even when fewer tiles exist: 300 columns reach only lanes
    // 0 to 2, yet the other 13 are checked too.
    uint8_t t[16];
    choose_transforms(h.geo, h.img.rows(), 0, t);
    for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(t[j], cc.expected) << cc.what << " lane " << j;
  }
}

TEST(ColourChoice, Level1ChoosesPerTileAndLevel2PerGroup) {
  // Tile 0 holds independent noise, tile 1 grey noise.
  auto fn = [](uint32_t x, uint32_t y, uint32_t c) {
    // The remainder applies to both branches. From column 128 on, c is replaced by 0, so the three
    // channels are equal there.
    return 100 + (x < 128 ? test::noise(x, y, c) : test::noise(x, y, 0)) % 32;
  };
  // Both harnesses get the same image and differ in level alone, so a different choice can only
  // come from the level.
  test::AnalysisHarness h1, h2;
  ASSERT_TRUE(h1.init(256, 64, 3, 8, 1, fn));
  ASSERT_TRUE(h2.init(256, 64, 3, 8, 2, fn));
  uint8_t t1[16], t2[16];
  choose_transforms(h1.geo, h1.img.rows(), 0, t1);
  choose_transforms(h2.geo, h2.img.rows(), 0, t2);
  EXPECT_EQ(t1[0], 3);
  EXPECT_EQ(t1[1], 0);
  for (uint32_t j = 2; j < 16; ++j) EXPECT_EQ(t1[j], 0) << "absent tile " << j;
  // With half the group noise and half grey, the winner itself is left open; only its being the
  // same in all lanes is required.
  for (uint32_t j = 1; j < 16; ++j) EXPECT_EQ(t2[j], t2[0]);
}

// 16-bit level 0 costs every fourth tile only; every other kind costs every
// tile. The group's sums are the sampled tiles' sums.
TEST(ColourChoice, SampledTilesPerDepthAndLevel) {
  // lane_step is the distance between costed lanes: 4 means lanes 0, 4, 8 and 12. Depth 12 at
  // level 0 has the same step as depth 16.
  struct Case {
    uint32_t depth, level, lane_step;
  };
  const Case cases[] = {{16, 0, 4}, {16, 1, 1}, {16, 5, 1}, {12, 0, 4}, {8, 0, 1}, {8, 1, 1},
                        {8, 3, 1}};
  for (const Case& cc : cases) {
    test::AnalysisHarness h;
    // 2048 columns fill all 16 lanes, so a lane with zero costs was skipped and not absent.
    ASSERT_TRUE(h.init(16 * 128, 40, 3, cc.depth, cc.level, [](uint32_t x, uint32_t y, uint32_t c) {
      return test::noise(x, y, c);
    }));
    // Neither array is initialised here, so colour_costs has to write zeros for the lanes it
    // skips.
    uint64_t sum[10], lane[16][10];
    colour_costs(h.geo, h.img.rows(), 0, sum, lane);
    uint64_t total[10] = {};
    for (uint32_t j = 0; j < 16; ++j) {
      uint64_t any = 0;
      for (uint32_t i = 0; i < 10; ++i) any |= lane[j][i], total[i] += lane[j][i];
      EXPECT_EQ(any != 0, j % cc.lane_step == 0)
          << "depth " << cc.depth << " level " << cc.level << " lane " << j;
    }
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(sum[i], total[i]) << "transform " << i;
  }
}

TEST(ColourChoice, FewChannelsAreNeverTransformed) {
  test::AnalysisHarness h;
  ASSERT_TRUE(h.init(200, 50, 2, 8, 2, [](uint32_t x, uint32_t y, uint32_t c) {
    return test::noise(x, y, c);
  }));
  uint8_t t[16];
  // The 7s make a lane that was left unwritten fail the comparison with 0.
  std::memset(t, 7, 16);
  choose_transforms(h.geo, h.img.rows(), 0, t);
  for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(t[j], 0);
}

TEST(ColourChoice, RgbaChoosesFromColourAlone) {
  // Alpha is noise that correlates with nothing; the colour is grey.
  test::AnalysisHarness h;
  ASSERT_TRUE(h.init(200, 50, 4, 8, 2, [](uint32_t x, uint32_t y, uint32_t c) {
    return c == 3 ? test::noise(x, y, 9) : test::noise(x, y, 0);
  }));
  uint8_t t[16];
  choose_transforms(h.geo, h.img.rows(), 0, t);
  EXPECT_EQ(t[0], 0);
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// T must hold depth bits. The function returns void because ASSERT_EQ leaves it with a plain
// return; a failure ends this depth only, and the caller's loop goes on.
template <typename T>
void expect_row_form_equals_pixel_form(uint32_t depth) {
  constexpr uint32_t n = 300;
  const uint32_t mask = (1u << depth) - 1;
  T r[n], g[n], b[n];
  for (uint32_t i = 0; i < n; ++i) {
    // Spread over the whole range, with wrap-around differences.
    r[i] = static_cast<T>(test::noise(i, depth, 0) & mask);
    // Small b against g near the maximum forces wrapping: at depth 8, pixel 5 has g = 250 and b =
    // 5, and b - g = -245 becomes 11.
    g[i] = static_cast<T>(i < 20 ? mask - i : test::noise(i, depth, 1) & mask);
    b[i] = static_cast<T>(i < 40 ? i : test::noise(i, depth, 2) & mask);
  }
  for (uint32_t t = 0; t < 10; ++t) {
    T p[3][n];
    forward_colour_row<T>(t, r, g, b, n, depth, p[0], p[1], p[2]);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t want[3];
      forward_colour(t, r[i], g[i], b[i], depth, want);
      for (uint32_t k = 0; k < 3; ++k)
        ASSERT_EQ(p[k][i], want[k]) << "depth " << depth << " transform " << t << " pixel " << i
                                    << " plane " << k;
    }
  }
}

TEST(ColourTransform, RowFormEqualsPixelFormForEveryTransformAndDepth) {
  expect_row_form_equals_pixel_form<uint8_t>(8);
  for (uint32_t depth : {9u, 12u, 16u}) expect_row_form_equals_pixel_form<uint16_t>(depth);
}

}  // namespace
}  // namespace kivor
