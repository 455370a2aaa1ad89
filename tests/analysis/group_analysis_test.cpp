// Whole-group analysis on synthetic images: group rows and the empty bands
// below them, zero blocks, counts per level, the outside-image zeroing of
// 16-bit residuals, palette blocks, and outputs that depend on nothing but
// the image.
#include <gtest/gtest.h>

#include <vector>

#include "analysis_harness.h"
#include "bitstream/contexts.h"

namespace kivor {
namespace {

using test::AnalysisHarness;

uint32_t noise8(uint32_t x, uint32_t y, uint32_t c) { return test::noise(x, y, c); }

TEST(GroupAnalysis, GroupRowsAndTheEmptyBandsBelowThem) {
  struct Case {
    uint32_t width, height, level, g, rows;
  };
  const Case cases[] = {
      {1, 1, 2, 0, 64},       // a 1-row last strip codes 64 rows
      {130, 70, 2, 0, 128},   // 70 rounds up to 128
      {130, 65, 4, 0, 128},
      {130, 64, 5, 0, 64},
      {2048, 300, 3, 0, 256}, // strip 0 is full
      {2048, 300, 3, 1, 64},  // strip 1 holds 44 rows
      {1000, 296, 3, 0, 256}, // tiles of a full strip and of a short one
  };
  for (const Case& c : cases) {
    AnalysisHarness h;
    ASSERT_TRUE(h.init(c.width, c.height, 1, 8, c.level, noise8));
    h.scribble(0x5A);
    h.run(c.g);
    const GroupAnalysis& a = h.out();
    EXPECT_EQ(a.rows, c.rows) << c.width << "x" << c.height << " g" << c.g;
    for (uint32_t band = c.rows / 32; band < h.geo.strip_height / 32; ++band)
      for (uint32_t q = 0; q < 4; ++q) {
        EXPECT_EQ(a.zero_masks[band][q][0], 0xFFFF) << "band " << band;
        for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(h.mode(band, q, 0, j), 0u);
      }
    for (uint32_t i = c.rows / 64; i < h.geo.strip_height / 64; ++i)
      for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(a.weights[i][0][k].count, 0);
  }
}

// A group whose lanes 8..15 lie in a 40-row last strip codes every band;
// the bands wholly below the image must be zero blocks in every channel,
// because the decoder decodes them from its own, different rows.
TEST(GroupAnalysis, BandsWhollyBelowTheImageAreZeroBlocks) {
  for (uint32_t depth : {8u, 12u})
    for (uint32_t channels : {1u, 3u})
      for (uint32_t level = 0; level <= 5; ++level) {
        const uint32_t H = level < 3 ? 128 : 256;
        AnalysisHarness h;
        ASSERT_TRUE(h.init(1000, H + 40, channels, depth, level, noise8));
        h.run(0);
        const GroupAnalysis& a = h.out();
        ASSERT_EQ(a.rows, H);
        for (uint32_t band = 2; band < H / 32; ++band)
          for (uint32_t q = 0; q < 4; ++q)
            for (uint32_t c = 0; c < channels; ++c)
              EXPECT_EQ(a.zero_masks[band][q][c] & 0xFF00, 0xFF00)
                  << "depth " << depth << " ch " << channels << " level " << level << " band "
                  << band << " q " << q << " c " << c;
      }
}

TEST(GroupAnalysis, ConstantImageAtLevel0) {
  AnalysisHarness h;
  ASSERT_TRUE(h.init(256, 128, 1, 8, 0, [](uint32_t, uint32_t, uint32_t) { return 77u; }));
  h.run(0);
  const GroupAnalysis& a = h.out();
  for (uint32_t band = 0; band < 4; ++band)
    for (uint32_t q = 0; q < 4; ++q) {
      const uint16_t want = (band == 0 && q == 0) ? 0xFFFC : 0xFFFF;
      EXPECT_EQ(a.zero_masks[band][q][0], want) << band << " " << q;
    }
  // Only the first sample of each tile's first row is predicted (by half).
  for (uint32_t j = 0; j < 2; ++j) {
    EXPECT_EQ(h.symbol(0, 0, j, 0), 2 * (128 - 77) - 1);
    uint32_t others = 0;
    for (uint32_t y = 0; y < 128; ++y)
      for (uint32_t x = 0; x < 128; ++x) others += (x || y) && h.symbol(y, 0, j, x);
    EXPECT_EQ(others, 0u);
  }
}

TEST(GroupAnalysis, CountsPerLevel) {
  struct Case {
    uint32_t width, level;
    uint64_t lane0;  // samples counted for lane 0 of channel 0
  };
  const Case cases[] = {
      {128, 0, 16 * 256},  // one column in four
      {128, 1, 128 * 128},
      {128, 2, 128 * 128},
      {100, 1, 100 * 128},  // only columns inside the image
      {100, 0, 25 * 128},
      {128, 3, 128 * 128},  // 128 rows of a 256-row strip
      {1, 1, 128},          // one column repeated 128 times counts once per row
      {1, 0, 128},
  };
  for (const Case& c : cases) {
    AnalysisHarness h;
    ASSERT_TRUE(h.init(c.width, 128, 1, 8, c.level, noise8));
    h.scribble(0xA5);
    h.run(0);
    const GroupAnalysis& a = h.out();
    uint64_t n = 0;
    if (c.level <= 1) {
      n = h.lane_count_total(0);
      // Absent lanes count nothing and hold only symbol 0.
      EXPECT_EQ(h.lane_count_total(1), 0u);
      EXPECT_EQ(a.max_symbol[1], 0);
      EXPECT_GT(a.max_symbol[0], 100);
    } else {
      for (uint32_t k = 0; k < 12; ++k) n += h.lane_count_total(k);
      for (uint32_t k = 0; k < 12; ++k) {
        int32_t m = -1;
        for (int32_t s = 0; s < 256; ++s)
          if (h.counts.as<uint32_t>()[k * 256 + s]) m = s;
        EXPECT_EQ(a.max_symbol[k], m) << "context " << k;
      }
    }
    EXPECT_EQ(n, c.lane0) << "width " << c.width << " level " << c.level;
  }
}

TEST(GroupAnalysis, TileCountsSampleEveryFourthColumnAtLevels3To5) {
  AnalysisHarness h;
  // Two channels: no palette block can zero the corner block of repeats.
  ASSERT_TRUE(h.init(100, 70, 2, 8, 3, noise8));
  h.scribble(0x33);
  h.run(0);
  for (uint32_t c = 0; c < 2; ++c) {
    uint64_t n = 0;
    for (uint32_t s = 0; s < 256; ++s) n += h.tiles.as<uint32_t>()[c * 256 + s];
    EXPECT_EQ(n, 25u * 70) << "channel " << c;
  }
  uint64_t absent = 0;
  for (uint32_t i = 2 * 256; i < 16 * 2 * 256; ++i) absent += h.tiles.as<uint32_t>()[i];
  EXPECT_EQ(absent, 0u);
}

TEST(GroupAnalysis, SixteenBitResidualsOutsideTheImageAreZero) {
  for (uint32_t level = 0; level <= 5; ++level) {
    AnalysisHarness h;
    ASSERT_TRUE(h.init(130, 70, 3, 16, level, noise8));
    h.scribble(0x77);
    h.run(0);
    const uint32_t N = h.out().rows;
    uint64_t outside = 0, inside = 0;
    for (uint32_t y = 0; y < N; ++y)
      for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t j = 0; j < 2; ++j)
          for (uint32_t x = 0; x < 128; ++x) {
            const bool out = y >= 70 || (j == 1 && x >= 2);
            const uint32_t v = h.symbol(y, c, j, x) | h.extra_bits(y, c, j, x);
            (out ? outside : inside) += v != 0;
          }
    EXPECT_EQ(outside, 0u) << "level " << level;
    EXPECT_GT(inside, 1000u) << "level " << level;
  }
}

// Two colours in 8 x 8 cells: a palette block with k = 2, and the next block
// with the same colours reuses the group palette.
TEST(GroupAnalysis, TwoColourBlocksBecomePaletteBlocks) {
  auto cells = [](uint32_t x, uint32_t y, uint32_t c) {
    static constexpr uint32_t kA[4] = {10, 200, 30, 255}, kB[4] = {220, 20, 140, 255};
    return ((x / 8 + y / 8) & 1) ? kA[c] : kB[c];
  };
  for (uint32_t level = 3; level <= 5; ++level) {
    AnalysisHarness h;
    ASSERT_TRUE(h.init(128, 64, 3, 8, level, cells));
    h.run(0);
    const GroupAnalysis& a = h.out();
    EXPECT_EQ(a.palette_size[0], 2) << "level " << level;
    EXPECT_EQ(a.palette_reuse[0], 0);
    for (uint32_t q = 1; q < 4; ++q) {
      EXPECT_EQ(a.palette_size[q * 16], 2) << "q " << q;
      EXPECT_EQ(a.palette_reuse[q * 16], 1) << "q " << q;
    }
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(a.zero_masks[0][q][c] & 1, 1);
    // The index map reproduces the block from its palette.
    const uint32_t* pal = a.palette_colours;
    const uint8_t* map = a.palette_index;
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 32; ++x) {
        const uint32_t col = pal[map[y * 32 + x]];
        const uint32_t other = pal[map[y * 32 + (x ^ 8)]];
        wrong += col == other;  // neighbouring cells differ
      }
    EXPECT_EQ(wrong, 0u);
  }
  // Level 2 and four channels never use palettes.
  for (auto [ch, level] : {std::pair{3u, 2u}, std::pair{4u, 5u}}) {
    AnalysisHarness h;
    ASSERT_TRUE(h.init(128, 64, ch, 8, level, cells));
    h.run(0);
    for (uint32_t b = 0; b < kPaletteBlocks; ++b) EXPECT_EQ(h.out().palette_size[b], 0);
  }
}

TEST(GroupAnalysis, PhotographicBlocksAreNeverPaletteBlocks) {
  AnalysisHarness h;
  ASSERT_TRUE(h.init(256, 256, 3, 8, 5, noise8));
  h.run(0);
  for (uint32_t b = 0; b < kPaletteBlocks; ++b) EXPECT_EQ(h.out().palette_size[b], 0);
}

TEST(GroupAnalysis, PlaneZeroOfColourImagesNeverGetsMode7) {
  // Smooth blocks with an offset: mode 7 pays off wherever it is offered.
  auto fn = [](uint32_t x, uint32_t y, uint32_t c) {
    return 60 + 40 * c + ((x / 32 + y / 32) & 1) * 50 + test::noise(x, y, c) % 3;
  };
  for (uint32_t level = 1; level <= 5; ++level) {
    AnalysisHarness h;
    ASSERT_TRUE(h.init(256, 128, 3, 8, level, fn));
    h.run(0);
    uint32_t sevens = 0;
    for (uint32_t band = 0; band < 4; ++band)
      for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t j = 0; j < 2; ++j) {
          EXPECT_NE(h.mode(band, q, 0, j), 7u);
          EXPECT_EQ(h.out().params[band * 256 + q * 64 + j], 0);
          for (uint32_t c = 1; c < 3; ++c) sevens += h.mode(band, q, c, j) == 7;
        }
    EXPECT_GT(sevens, 0u) << "level " << level;
  }
}

TEST(GroupAnalysis, Level0FlatFlagsNeedStrictlyFewerBits) {
  // A pixel checkerboard of 0 and 5 costs MED 4 bits everywhere and "no
  // prediction" 4 bits on half the pixels; an all-zero image ties at 0.
  AnalysisHarness checker, zeros;
  ASSERT_TRUE(checker.init(128, 128, 1, 8, 0,
                           [](uint32_t x, uint32_t y, uint32_t) { return ((x + y) & 1) * 5; }));
  ASSERT_TRUE(zeros.init(128, 128, 1, 8, 0, [](uint32_t, uint32_t, uint32_t) { return 0u; }));
  checker.run(0);
  zeros.run(0);
  for (uint32_t band = 0; band < 4; ++band)
    for (uint32_t q = 0; q < 4; ++q) {
      EXPECT_EQ(checker.mode(band, q, 0, 0), 6u);
      EXPECT_EQ(zeros.mode(band, q, 0, 0), 0u);
    }
}

// The outputs depend on the image alone: a second run over buffers full of
// other bytes gives the same planes, counts and choices.
TEST(GroupAnalysis, OutputsDoNotDependOnWhatTheBuffersHeld) {
  struct Kind {
    uint32_t channels, depth, level;
  };
  for (const Kind k : {Kind{3, 8, 5}, Kind{4, 8, 2}, Kind{3, 16, 4}, Kind{2, 12, 1},
                       Kind{3, 8, 0}, Kind{1, 16, 0}}) {
    auto fn = [](uint32_t x, uint32_t y, uint32_t c) {
      return (x * 3 + y * 5 + c * 40 + test::noise(x, y, c) % 9) * 37;
    };
    AnalysisHarness h;
    ASSERT_TRUE(h.init(300, 150, k.channels, k.depth, k.level, fn));
    h.scribble(0x00);
    h.run(0);
    const uint64_t plane = h.out().rows * h.plane().row_stride;
    const std::vector<uint8_t> sym(h.sym.data(), h.sym.data() + plane);
    const std::vector<uint8_t> ctx(h.ctx.data(), h.ctx.data() + plane);
    const std::vector<uint8_t> ext(h.extra.data(), h.extra.data() + 2 * plane);
    const uint32_t E = (k.depth == 8 && k.level == 5) ? 36 : 12;
    const std::vector<uint8_t> counts(h.counts.data(),
                                      h.counts.data() + k.channels * (E > 16 ? E : 16) * 1024);
    const std::vector<uint8_t> tiles(h.tiles.data(), h.tiles.data() + 16 * k.channels * 1024);
    const GroupAnalysis first = h.out();
    h.scribble(0xFF);
    h.run(0);
    const GroupAnalysis& a = h.out();
    EXPECT_EQ(0, std::memcmp(sym.data(), h.sym.data(), plane));
    if (k.level >= 2) {
      EXPECT_EQ(0, std::memcmp(ctx.data(), h.ctx.data(), plane));
    }
    if (k.depth > 8) {
      EXPECT_EQ(0, std::memcmp(ext.data(), h.extra.data(), 2 * plane));
    }
    EXPECT_EQ(0, std::memcmp(counts.data(), h.counts.data(), counts.size()));
    EXPECT_EQ(0, std::memcmp(tiles.data(), h.tiles.data(), tiles.size()));
    EXPECT_EQ(0, std::memcmp(first.modes, a.modes, sizeof(a.modes)));
    EXPECT_EQ(0, std::memcmp(first.params, a.params, sizeof(a.params)));
    EXPECT_EQ(0, std::memcmp(first.zero_masks, a.zero_masks, sizeof(a.zero_masks)));
    EXPECT_EQ(0, std::memcmp(first.inter_channel, a.inter_channel, sizeof(a.inter_channel)));
    EXPECT_EQ(0, std::memcmp(first.max_symbol, a.max_symbol, sizeof(a.max_symbol)));
    EXPECT_EQ(0, std::memcmp(first.transforms, a.transforms, 16));
    for (uint32_t i = 0; i < kAnalysisRegions; ++i)
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t cl = 0; cl < 4; ++cl) {
          EXPECT_EQ(first.weights[i][c][cl].count, a.weights[i][c][cl].count);
          if (a.weights[i][c][cl].count) {
            EXPECT_EQ(0, std::memcmp(first.weights[i][c][cl].w, a.weights[i][c][cl].w,
                                     sizeof(a.weights[i][c][cl].w)));
          }
        }
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Every context inside the image, recomputed from the image and the coded
// residual magnitudes; at the last column of a partial tile NE's magnitude
// is that column's own, as the decoder's row-end copy leaves it.
TEST(GroupAnalysis, ContextsFollowTheDecodersNeighbours) {
  for (uint32_t level : {2u, 5u}) {
    AnalysisHarness h;
    ASSERT_TRUE(h.init(130, 70, 1, 8, level, [](uint32_t x, uint32_t y, uint32_t) {
      return 100 + test::noise(x, y, 0) % 24;
    }));
    h.run(0);
    const uint32_t E = level == 5 ? 36 : 12;
    auto mag = [&](uint32_t j, uint32_t x, uint32_t y) {
      const uint32_t z = h.symbol(y, 0, j, x);
      return (z & 1) ? (z + 1) / 2 : z / 2;
    };
    auto pix = [&](uint32_t x, uint32_t y) {
      return static_cast<uint32_t>(h.img.pixels.data()[y * 130 + std::min(x, 129u)]);
    };
    uint32_t wrong = 0, checked = 0;
    for (uint32_t j = 0; j < 2; ++j) {
      const uint32_t w = j == 0 ? 128 : 2, x0 = 128 * j;
      for (uint32_t y = 1; y < 70; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint32_t n = pix(x0 + x, y - 1);
          const uint32_t nw = x == 0 ? n : pix(x0 + x - 1, y - 1);
          const uint32_t ne = pix(x0 + std::min(x + 1, w - 1), y - 1);
          const uint32_t en = mag(j, x, y - 1);
          const uint32_t enw = x == 0 ? en : mag(j, x - 1, y - 1);
          const uint32_t ene = mag(j, std::min(x + 1, w - 1), y - 1);
          const uint32_t ew = x == 0 ? en : mag(j, x - 1, y);
          const uint32_t q = activity_class(activity(n, nw, ne, en, enw, ene, ew, 8));
          const uint8_t got = h.ctx.data()[h.plane().at(y, 0, j) + x];
          // Level 5 adds a sub-class to least-squares pixels only.
          const bool ok = E == 12 ? got == q : got / 3 == q;
          wrong += !ok;
          ++checked;
        }
    }
    EXPECT_EQ(wrong, 0u) << "level " << level << " of " << checked;
  }
}

}  // namespace
}  // namespace kivor
