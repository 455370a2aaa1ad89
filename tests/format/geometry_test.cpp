/*
 * Checks the arithmetic that cuts an image into 128-pixel-wide tiles, strips of tiles and groups
 * of up to 16 tiles, and the lookup tables beside it. The geometry tests compare derived values
 * with numbers worked out by hand, many of them at edges where a size just passes a multiple. The
 * table tests call build_lookup_tables before reading an entry, so they don't depend on the order
 * in which tests run.
 */
#include "format/geometry.h"
#include "format/tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace kivor {
namespace {

CodingGeometry geo(uint32_t w, uint32_t h, uint32_t level, uint32_t strip_unit, uint32_t ch = 3,
                   uint32_t depth = 8) {
  CodingGeometry g;
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // The maxval is the largest the depth allows, such as 4095 for 12 bits.
  EXPECT_EQ(make_geometry(w, h, ch, depth, (1u << depth) - 1, level, strip_unit, &g), kOk);
  return g;
}

TEST(Geometry, DerivedSizes) {
  struct Case {
    const char* what;
    uint32_t w, h, level, unit;
    uint32_t cols, strips, tiles, groups, padded_w, padded_h, strip_height;
  };
  // At 1000 x 300 with strip unit 4 there are 8 columns and 3 strips of 128 rows, so 24 tiles fill
  // one group of 16 and part of a second, and the padded size is 1024 x 384.
  const Case cases[] = {
      {"1 x 1 at level 0", 1, 1, 0, 4, 1, 1, 1, 1, 128, 128, 128},
      {"1 x 1 at level 5", 1, 1, 5, 8, 1, 1, 1, 1, 128, 256, 256},
      {"width 129", 129, 10, 2, 4, 2, 1, 2, 1, 256, 128, 128},
      {"width 1000 at level 2", 1000, 300, 2, 4, 8, 3, 24, 2, 1024, 384, 128},
      {"width 4096", 4096, 129, 1, 4, 32, 2, 64, 4, 4096, 256, 128},
      {"strip unit 8 at level 1", 300, 257, 1, 8, 3, 2, 6, 1, 384, 512, 256},
      {"largest strip count", 1, 1u << 24, 0, 4, 1, 1u << 17, 1u << 17, 1u << 13, 128, 1u << 24,
       128},
  };
  for (const Case& c : cases) {
    const CodingGeometry g = geo(c.w, c.h, c.level, c.unit);
    EXPECT_EQ(g.tile_columns, c.cols) << c.what;
    EXPECT_EQ(g.strips, c.strips) << c.what;
    EXPECT_EQ(g.tiles, c.tiles) << c.what;
    EXPECT_EQ(g.groups, c.groups) << c.what;
    EXPECT_EQ(g.padded_width, c.padded_w) << c.what;
    EXPECT_EQ(g.padded_height, c.padded_h) << c.what;
    EXPECT_EQ(g.strip_height, c.strip_height) << c.what;
  }
  const CodingGeometry w129 = geo(129, 10, 2, 4);
  EXPECT_EQ(tile_width(w129, 1), 1u);
  EXPECT_EQ(tile_x0(w129, 1), 128u);
}

TEST(Geometry, PerDepthAndChannelFields) {
  // In these rows one- and two-channel images need two state blocks per byte of a pixel, the
  // others one: 1 channel at 16 bits gives 4, 3 channels at 9 bits gives 6. The 36 contexts appear
  // at level 5 with one-byte samples; level 5 at 12 bits stays at 12.
  struct Case { uint32_t ch, depth, level; uint32_t bps, mask, half, blocks, contexts; };
  const Case cases[] = {
      {1, 8, 5, 1, 255, 128, 2, 36},     {2, 8, 4, 1, 255, 128, 4, 12},
      {3, 8, 5, 1, 255, 128, 3, 36},     {4, 12, 5, 2, 4095, 2048, 8, 12},
      {1, 16, 0, 2, 65535, 32768, 4, 12}, {3, 9, 2, 2, 511, 256, 6, 12},
  };
  for (const Case& c : cases) {
    const CodingGeometry g = geo(10, 10, c.level, strip_unit_for_level(c.level), c.ch, c.depth);
    EXPECT_EQ(g.bytes_per_sample, c.bps);
    EXPECT_EQ(g.sample_mask, c.mask);
    EXPECT_EQ(g.sample_half, c.half);
    EXPECT_EQ(g.state_blocks, c.blocks) << c.ch << " " << c.depth;
    EXPECT_EQ(g.context_count, c.contexts) << c.ch << " " << c.depth << " " << c.level;
  }
  EXPECT_EQ(strip_unit_for_level(2), 4u);
  EXPECT_EQ(strip_unit_for_level(3), 8u);
}

TEST(Geometry, StripsCompleteOnlyAfterEveryGroupCoveringThem) {
  // Width 1000: group 0 holds the 8 tiles of strips 0 and 1.
  const CodingGeometry a = geo(1000, 300, 2, 4);
  // The last argument is the number of groups finished, not a group index: strip 0 is incomplete
  // at 0 and complete at 1.
  EXPECT_FALSE(strip_complete(a, 0, 0));
  EXPECT_TRUE(strip_complete(a, 0, 1));
  EXPECT_TRUE(strip_complete(a, 1, 1));
  EXPECT_FALSE(strip_complete(a, 2, 1));
  EXPECT_TRUE(strip_complete(a, 2, 2)) << "the last group completes the last strip";
  EXPECT_EQ(group_first_strip(a, 0), 0u);
  EXPECT_EQ(group_last_strip(a, 0), 1u);
  EXPECT_EQ(group_last_strip(a, 1), 2u);
  EXPECT_EQ(group_rows_needed(a, 0), 256u);
  // The need stops at the image height: 300, not the 384 rows of three whole strips.
  EXPECT_EQ(group_rows_needed(a, 1), 300u);
  EXPECT_EQ(group_of_strip(a, 2), 1u);
  // Width 4096: strip 0 is split between groups 0 and 1.
  const CodingGeometry b = geo(4096, 129, 1, 4);
  EXPECT_FALSE(strip_complete(b, 0, 1));
  EXPECT_TRUE(strip_complete(b, 0, 2));
  EXPECT_EQ(group_of_strip(b, 1), 2u);
  EXPECT_EQ(strip_row_count(b, 1), 1u);
  EXPECT_EQ(max_record_length(3, 2), 3u * 2 * 1048576 + 3 * 11200 + 4096);
}

TEST(Geometry, EdgeMasksAndGroupRows) {
  struct Case {
    const char* what;
    uint32_t w, h, level, g;
    uint32_t wl, hl;
    uint16_t existing, right, bottom;
    uint32_t rows;
  };
  // Bit t stands for tile t of the group. For 1000 x 200 the last column is 1000 - 896 = 104 wide,
  // which marks tiles 7 and 15 (0x8080), and the second strip has 72 rows, which marks tiles 8 to
  // 15 (0xFF00). Where the group lies wholly in a short last strip, the row count goes up in steps
  // of 64: 1 row gives 64, 65 rows give 128.
  const Case cases[] = {
      {"1 x 1", 1, 1, 2, 0, 1, 1, 0x0001, 0x0001, 0x0001, 64},
      {"full tiles: empty masks", 2048, 256, 2, 0, 128, 128, 0xFFFF, 0, 0, 128},
      {"last strip of 1 row", 2048, 257, 3, 1, 128, 1, 0xFFFF, 0, 0xFFFF, 64},
      {"last strip of 65 rows", 2048, 128 + 65, 2, 1, 128, 65, 0xFFFF, 0, 0xFFFF, 128},
      {"group mixing a short last strip with the strip above", 1000, 200, 2, 0, 104, 72, 0xFFFF,
       0x8080, 0xFF00, 128},
      {"last group of one tile", 4100, 70, 0, 2, 4, 70, 0x0001, 0x0001, 0x0001, 128},
  };
  for (const Case& c : cases) {
    const CodingGeometry g = geo(c.w, c.h, c.level, strip_unit_for_level(c.level));
    const GroupEdges e = group_edges(g, c.g);
    EXPECT_EQ(e.last_column_width, c.wl) << c.what;
    EXPECT_EQ(e.last_strip_height, c.hl) << c.what;
    EXPECT_EQ(e.existing_mask, c.existing) << c.what;
    EXPECT_EQ(e.right_mask, c.right) << c.what;
    EXPECT_EQ(e.bottom_mask, c.bottom) << c.what;
    EXPECT_EQ(group_rows(g, c.g, e.bottom_mask, e.last_strip_height), c.rows) << c.what;
  }
}

TEST(Geometry, RejectsWhatNoHeaderMayHold) {
  CodingGeometry g;
  EXPECT_EQ(make_geometry(0, 1, 1, 8, 255, 0, 4, &g), kFail);
  EXPECT_EQ(make_geometry((1u << 24) + 1, 1, 1, 8, 255, 0, 4, &g), kFail);
  EXPECT_EQ(make_geometry(1, 1, 5, 8, 255, 0, 4, &g), kFail);
  EXPECT_EQ(make_geometry(1, 1, 1, 17, 255, 0, 4, &g), kFail);
  EXPECT_EQ(make_geometry(1, 1, 1, 8, 255, 6, 4, &g), kFail);
  EXPECT_EQ(make_geometry(1, 1, 1, 8, 255, 0, 5, &g), kFail);
  // 2^34 tiles would wrap the 32-bit group and tile indexes.
  EXPECT_EQ(make_geometry(1u << 24, 1u << 24, 1, 8, 255, 0, 4, &g), kFail);
}

TEST(LookupTables, ByteTablesAndCosts) {
  build_lookup_tables();
  // 0xA6 has bits 1, 2, 5 and 7 set. SetBitIndex holds those indexes in its last four places,
  // after zeros; PrefixCount counts the set bits below k, so k = 6 gives 3.
  const std::array<int32_t, 8> set_bits = {0, 0, 0, 0, 1, 2, 5, 7};
  const std::array<int32_t, 8> prefix = {0, 0, 1, 2, 2, 2, 3, 3};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(SetBitIndex[0xA6][k], set_bits[k]) << k;
    EXPECT_EQ(PrefixCount[0xA6][k], prefix[k]) << k;
    EXPECT_EQ(SetBitIndex[0][k], 0);
    EXPECT_EQ(SetBitIndex[0xFF][k], k);
    EXPECT_EQ(PrefixCount[0xFF][k], k);
  }
  // The cost is log2(4096 / p) in bits: a certain event costs 0, and p = 1 costs 12.
  EXPECT_EQ(ProbabilityCost[4096], 0.0f);
  EXPECT_EQ(ProbabilityCost[1], 12.0f);
  EXPECT_EQ(ProbabilityCost[3], static_cast<float>(std::log2(4096.0 / 3.0)));
  EXPECT_EQ(Log2Table[1], 0.0f);
  EXPECT_EQ(Log2Table[4096], 12.0f);
  EXPECT_EQ(Log2Table[1000], static_cast<float>(std::log2(1000.0)));
}

TEST(LookupTables, EveryLog2EntryIsTheCLibrarysRunTimeResult) {
  // The tables may be computed by the compiler; the encoder's choices were
  // made with the C library's log2, so each entry must be that, bit for bit.
  // The volatile keeps the compiler from folding the reference as well.
  build_lookup_tables();
  volatile double top = 4096.0;
  // Entry 0 is left out, as the formulas have no finite result there.
  for (int i = 1; i <= 4096; ++i) {
    const double d = static_cast<double>(i) * (top / 4096.0);
    EXPECT_EQ(ProbabilityCost[i], static_cast<float>(std::log2(top / d))) << i;
    EXPECT_EQ(Log2Table[i], static_cast<float>(std::log2(d))) << i;
  }
}

}  // namespace
}  // namespace kivor
