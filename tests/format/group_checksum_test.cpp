/*
 * Compares group_checksum with XXH3 64-bit hashes of strings the test assembles for itself, over
 * pseudo-random images of several shapes and depths. Further tests change a single sample or its
 * byte order, and read the same rows through a ring buffer. The geometry helper and the pattern
 * generator supply the input; rows_of lends the bytes out as a RowSource, so a Rows object has to
 * outlive the source made from it.
 */
#include "format/group_checksum.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

namespace kivor {
namespace {

struct Rows {
  std::vector<uint8_t> bytes;
  uint64_t stride = 0;
};

// A third member of 0 means the rows lie flat, with no ring to wrap around.
RowSource rows_of(const Rows& r) { return RowSource{r.bytes.data(), r.stride, 0}; }

CodingGeometry geometry(uint32_t w, uint32_t h, uint32_t ch, uint32_t depth, uint32_t level) {
  CodingGeometry g;
  EXPECT_EQ(make_geometry(w, h, ch, depth, (1u << depth) - 1, level, strip_unit_for_level(level),
                          &g),
            kOk);
  return g;
}

Rows pattern(const CodingGeometry& g, uint32_t seed) {
  Rows r;
  r.stride = uint64_t{g.width} * g.channels * g.bytes_per_sample;
  r.bytes.resize(r.stride * g.height);
  uint32_t x = seed;
  for (uint8_t& b : r.bytes) {
    // Unsigned arithmetic wraps, so the same seed gives the same bytes everywhere. They aren't
    // masked to the bit depth: a 12-bit image can hold samples above 4095.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return r;
}

// The string of a group, assembled independently: tiles in order, their rows
// top to bottom, only real pixels.
std::vector<uint8_t> group_string(const CodingGeometry& g, const Rows& r, uint32_t group) {
  std::vector<uint8_t> s;
  const uint32_t px = g.channels * g.bytes_per_sample;
  for (uint32_t t = 16 * group; t < 16 * group + 16 && t < g.tiles; ++t) {
    const uint32_t sy = t / g.tile_columns, cx = t % g.tile_columns;
    // The bounds on height and width leave out padding, so a tile cut by the right or bottom edge
    // contributes fewer bytes.
    for (uint32_t y = sy * g.strip_height; y < g.height && y < (sy + 1) * g.strip_height; ++y)
      for (uint32_t x = cx * 128; x < g.width && x < cx * 128 + 128; ++x)
        for (uint32_t b = 0; b < px; ++b) s.push_back(r.bytes[y * r.stride + x * px + b]);
  }
  return s;
}

TEST(GroupChecksum, EqualsOneShotHashOfTheGroupString) {
  struct Case { uint32_t w, h, ch, depth, level; } cases[] = {
      {130, 1, 3, 8, 0},    // 384 bytes of tile 0, then 6 of tile 1
      {1, 1, 1, 8, 0},      {129, 257, 2, 12, 2}, {1000, 300, 4, 8, 3},
      {4096, 130, 1, 16, 1}, {3000, 70, 3, 10, 5},
  };
  for (const Case& c : cases) {
    const CodingGeometry g = geometry(c.w, c.h, c.ch, c.depth, c.level);
    const Rows r = pattern(g, c.w * 7 + c.h);
    for (uint32_t group = 0; group < g.groups; ++group) {
      const std::vector<uint8_t> s = group_string(g, r, group);
      EXPECT_EQ(group_checksum(g, group, rows_of(r)),
                XXH3_64bits(s.data(), s.size()))
          << c.w << "x" << c.h << " group " << group;
    }
  }
  const CodingGeometry g = geometry(130, 1, 3, 8, 0);
  // Guards the reference itself: 128 x 3 bytes of tile 0 plus 2 x 3 of tile 1 make 390.
  EXPECT_EQ(group_string(g, pattern(g, 1), 0).size(), 390u);
}

TEST(GroupChecksum, ByteOrderOfA16BitSampleMatters) {
  const CodingGeometry g = geometry(5, 3, 1, 16, 0);
  Rows r = pattern(g, 3);
  // Two different bytes, so the swap below is sure to change sample 7.
  r.bytes[2 * 7] = 0x12;
  r.bytes[2 * 7 + 1] = 0x34;
  const uint64_t before = group_checksum(g, 0, rows_of(r));
  std::swap(r.bytes[2 * 7], r.bytes[2 * 7 + 1]);
  EXPECT_NE(group_checksum(g, 0, rows_of(r)), before);
}

TEST(GroupChecksum, ASampleChangeAffectsOnlyItsGroup) {
  // 16 tile columns, 3 strips: group g is strip g. Change one sample of group 2.
  const CodingGeometry g = geometry(2048, 300, 1, 8, 0);
  Rows r = pattern(g, 9);
  std::vector<uint64_t> before;
  for (uint32_t k = 0; k < g.groups; ++k)
    before.push_back(group_checksum(g, k, rows_of(r)));
  // Row 260 lies in strip 2, which starts at row 256.
  r.bytes[260 * r.stride + 777] ^= 1;
  for (uint32_t k = 0; k < g.groups; ++k)
    EXPECT_EQ(group_checksum(g, k, rows_of(r)) == before[k], k != 2) << k;
}

TEST(GroupChecksum, RingAddressingWrapsWholeStrips) {
  // A ring of 2 strips holding strips 2 and 3 of the image: the ring hash of
  // group 1 (strips 2 and 3 of a 1024-wide image) equals the flat hash.
  const CodingGeometry g = geometry(1024, 500, 2, 8, 0);
  const Rows r = pattern(g, 5);
  std::vector<uint8_t> ring(2 * 128 * r.stride);
  const RowSink sink{ring.data(), r.stride, 2 * 128};
  // Row y lands at y mod 256: image row 256 goes to ring row 0 and row 499 to ring row 243.
  for (uint32_t y = 256; y < 500; ++y) std::memcpy(sink.row(y), &r.bytes[y * r.stride], r.stride);
  EXPECT_EQ(sink.row(256), ring.data());
  EXPECT_EQ(group_checksum(g, 1, sink.source()), group_checksum(g, 1, rows_of(r)));
}

}  // namespace
}  // namespace kivor
