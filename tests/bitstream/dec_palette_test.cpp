// Palette sections written here from index maps, with the candidate list
// built literally, then decoded: every sample must be its block's colour.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bitstream/dec_palette.h"
#include "bitstream/range_coder.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

// Blocks must be listed in coding order: band, then column_block (0 to 3), then lane (0 to 15).
// write_section walks them with a single cursor, so a block out of order is not matched and also
// keeps those after it from being written.
struct Block {
  uint32_t band, column_block, lane;
  std::vector<uint32_t> colours;  // empty: reuse the previous palette
  std::vector<uint8_t> index;     // 32 x 32, raster order
};

// Writes the section in the decoder's syntax; every block not listed is off.
std::vector<uint8_t> write_section(const std::vector<Block>& blocks, uint32_t bands) {
  std::vector<uint8_t> buf(1 << 20);
  RangeEncoder e;
  e.start(buf.data(), buf.size());
  PaletteModels m;
  reset_palette_models(&m);
  bool first = true;
  uint32_t n = 0;
  size_t next = 0;
  for (uint32_t r = 0; r < bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t j = 0; j < 16; ++j) {
        const bool on = next < blocks.size() && blocks[next].band == r &&
                        blocks[next].column_block == q && blocks[next].lane == j;
        e.encode_bit(&m.flag, on);
        if (!on) continue;
        const Block& b = blocks[next++];
        const bool reuse = b.colours.empty();
        // The first coded block has no earlier palette, so no reuse bit is written for it and it
        // must bring its own colours; otherwise n would still be 0 below.
        if (!first) e.encode_bit(&m.reuse, reuse);
        first = false;
        if (!reuse) {
          n = static_cast<uint32_t>(b.colours.size());
          // Sizes 2 to 64 become codes 0 to 62. n is declared outside the loops so that a block
          // reusing a palette keeps its size.
          e.encode_tree(m.size_tree, 6, n - 2);
          for (uint32_t c : b.colours)
            for (uint32_t p = 0; p < 3; ++p) e.encode_tree(m.entry_trees[p], 8, (c >> (8 * p)) & 0xFF);
        }
        for (int y = 0; y < 32; ++y)
          for (int x = 0; x < 32; ++x) {
            const int left = x > 0 ? b.index[y * 32 + x - 1] : -1;
            const int above = y > 0 ? b.index[(y - 1) * 32 + x] : -1;
            // The list is a permutation of 0 to n - 1: left, then above if it differs, then the
            // rest ascending. With n = 4, left 2 and above 0 it is 2, 0, 1, 3, so index 3 has rank
            // 3. The search below ends because index values are less than n.
            std::vector<int> list;
            if (left >= 0) list.push_back(left);
            if (above >= 0 && above != left) list.push_back(above);
            for (int i = 0; i < static_cast<int>(n); ++i)
              if (i != left && i != above) list.push_back(i);
            uint32_t rank = 0;
            while (list[rank] != b.index[y * 32 + x]) ++rank;
            // Context 3 is the first pixel, with no neighbours, and 2 is the rest of the top row
            // and left column. The diagonal is read only when both neighbours exist, and 5 means
            // left, above and diagonal all differ.
            uint32_t ctx = 3;
            if (left >= 0 && above >= 0) {
              const int diag = b.index[(y - 1) * 32 + x - 1];
              ctx = left == above ? 0 : left == diag ? 1 : above == diag ? 4 : 5;
            } else if (left >= 0 || above >= 0) {
              ctx = 2;
            }
            e.encode_bit(&m.rank_first[ctx], rank > 0);
            if (rank == 0) continue;
            e.encode_bit(&m.rank_second[ctx], rank > 1);
            // Ranks 0 and 1 are settled by the two bits, so the tree codes rank - 2. The largest
            // rank, 63, gives 61, which fits in 6 bits.
            if (rank > 1) e.encode_tree(m.rank_trees[ctx], 6, rank - 2);
          }
      }
  buf.resize(e.finish());
  return buf;
}

std::vector<uint32_t> random_colours(std::mt19937& rng, uint32_t n) {
  std::vector<uint32_t> c(n);
  for (uint32_t& v : c) v = rng() & 0xFFFFFF;
  return c;
}

// Index maps that reach every context and rank: noise, runs copied from the
// left or above, diagonal stripes (left == diag and above == diag cases).
std::vector<uint8_t> index_map(std::mt19937& rng, uint32_t n, int kind) {
  std::vector<uint8_t> v(1024);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      uint8_t& o = v[y * 32 + x];
      const uint32_t noise = rng() % n;
      // Kind 1 copies the left index three times in four, or the one above in column 0. Kind 2
      // draws stripes with one sample in eight replaced by noise; the + 32 keeps x - y + 32 at 1
      // or more, so the remainder is not negative.
      if (kind == 0) o = static_cast<uint8_t>(noise);
      else if (kind == 1) o = static_cast<uint8_t>(rng() % 4 ? (x > 0 ? v[y * 32 + x - 1] : y > 0 ? v[(y - 1) * 32] : noise) : noise);
      else o = static_cast<uint8_t>(rng() % 8 ? ((x + y) / 3 + (x - y + 32) / 5) % n : noise);
    }
  return v;
}

TEST(DecodePalette, EverySampleIsItsBlocksColour) {
  struct Case { const char* what; uint32_t bands; std::vector<uint32_t> sizes; };
  // Size 0 in the list means "reuse the previous palette".
  const Case cases[] = {
      {"two colours, first and last lane of a band", 1, {2, 2}},
      {"64 colours: ranks up to 63 and every context", 2, {64, 64, 0}},
      {"small, large and reused palettes across bands", 4, {3, 0, 64, 17, 0, 2, 5}},
  };
  std::mt19937 rng(14);
  for (const Case& c : cases) {
    std::vector<Block> blocks;
    const uint32_t count = static_cast<uint32_t>(c.sizes.size());
    std::vector<uint32_t> n_of(count);
    for (uint32_t i = 0; i < count; ++i) {
      // Spread the blocks over bands, column blocks and lanes in coding order.
      const uint32_t slot = (i * 64 * c.bands) / count + (i % 2 ? 15 : 0);
      // Slots must rise strictly to keep coding order. With 2 bands and 3 blocks they are 0, 42 +
      // 15 = 57 and 85; 57 is band 0, column block 3, lane 9.
      Block b{slot / 64, slot / 16 % 4, slot % 16, {}, {}};
      if (c.sizes[i] != 0) b.colours = random_colours(rng, c.sizes[i]);
      // A reused palette takes the size before it, so a chain of zeros works, but a list must not
      // start with 0.
      n_of[i] = c.sizes[i] != 0 ? c.sizes[i] : n_of[i - 1];
      b.index = index_map(rng, n_of[i], static_cast<int>(i % 3));
      blocks.push_back(b);
    }
    const std::vector<uint8_t> bytes = write_section(blocks, c.bands);
    std::vector<uint8_t> samples(palette_samples_bytes(32 * c.bands), 0xA5);
    PaletteBlocks p;
    p.samples = samples.data();
    p.strip_height = 32 * c.bands;
    ASSERT_EQ(decode_palette_section(bytes.data(), bytes.size(), &p), kOk) << c.what;
    // Follows the palette in force as the decoder should: a block without colours is checked
    // against the last one that had them.
    const std::vector<uint32_t>* colours = nullptr;
    uint32_t flagged = 0;
    for (const Block& b : blocks) {
      if (!b.colours.empty()) colours = &b.colours;
      EXPECT_TRUE(p.flag[b.band][b.column_block][b.lane]) << c.what;
      EXPECT_TRUE(p.any[b.band][b.column_block]) << c.what;
      for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
          const uint32_t colour = (*colours)[b.index[y * 32 + x]];
          for (uint32_t pl = 0; pl < 3; ++pl)
            ASSERT_EQ(palette_sample(p, pl, b.lane, 32 * b.band + y)[32 * b.column_block + x],
                      (colour >> (8 * pl)) & 0xFF)
                << c.what << " block " << b.band << "/" << b.column_block << "/" << b.lane
                << " plane " << pl << " at " << x << "," << y;
        }
    }
    // Counting the flags over the whole strip catches a block that is flagged although it was not
    // written.
    for (uint32_t r = 0; r < c.bands; ++r)
      for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t j = 0; j < 16; ++j) flagged += p.flag[r][q][j];
    EXPECT_EQ(flagged, count) << c.what;
  }
}

TEST(FillPaletteRows, Avx2MatchesScalarOnEveryIndex) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(64);
  uint8_t colours[64];
  for (uint8_t& c : colours) c = static_cast<uint8_t>(rng());
  // Every index at every column (which also crosses each 16-byte half), then noise.
  uint8_t index[32][32];
  // Rows 0 to 15 are ramps, each starting 4 above the row before, so column 0 sees 0, 4, up to 60.
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) index[y][x] = static_cast<uint8_t>(y < 16 ? (x + 4 * y) % 64 : rng() % 64);
  for (uint32_t stride : {32u, 128u, 33u}) {  // 33: unaligned rows
    // Both buffers start identical and are compared whole, so a write into the gap between rows
    // shows up too. At stride 128, columns 32 to 127 of a row are such a gap. The extra byte makes
    // room for the offset of 1.
    std::vector<uint8_t> a(32 * stride + 1, 0x5A), b = a;
    fill_palette_rows_scalar(colours, index, a.data() + 1, stride);
    fill_palette_rows_avx2(colours, index, b.data() + 1, stride);
    EXPECT_EQ(a, b) << "stride " << stride;
  }
}

}  // namespace
}  // namespace kivor
