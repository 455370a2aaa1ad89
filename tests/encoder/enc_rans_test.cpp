// Residual coding: RansSections decoded back with the format's own decode
// steps, in the decoder's pixel order and with its silent-lane rules.
#include "encoder/enc_rans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "analysis/group_analysis.h"
#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"
#include "encoder/frequency_tables.h"
#include "encoder_test_util.h"

namespace kivor {
namespace {

struct Scene {
  uint32_t channels = 1;
  uint32_t bps = 1;
  uint32_t rows = 64;
  GroupEdges edges;
  PlaneLayout plane;
  std::vector<uint8_t> symbols;
  std::vector<uint16_t> extra;
  std::vector<uint16_t> zero;  // [band][q][c]
  uint16_t freq[256];
  std::vector<uint32_t> enc_tables;  // one per (lane, channel), all the same
  std::vector<uint32_t> dec_table;

  // A group of `tiles` tiles, lanes 0 .. tiles - 1: its planes hold those
  // lanes alone, and absent lanes are zero blocks, as the analysis leaves them.
  Scene(uint32_t ch, uint32_t bytes, uint32_t n, uint32_t tiles = 16)
      : channels(ch), bps(bytes), rows(n) {
    edges.last_column_width = 128;
    edges.last_strip_height = 128;
    edges.existing_mask = static_cast<uint16_t>((1u << tiles) - 1);
    plane = plane_layout(ch, edges.existing_mask);
    // Exactly the plane: a read past its last lane leaves the buffer.
    symbols.assign(n * plane.row_stride, 0);
    extra.assign(symbols.size(), 0);
    zero.assign(8 * 4 * 4, static_cast<uint16_t>(~edges.existing_mask));
  }
  size_t at(uint32_t y, uint32_t c, uint32_t j, uint32_t x) const {
    return plane.at(y, c, j) + x;
  }
  bool silent(uint32_t y, uint32_t x, uint32_t c, uint32_t j) const {
    const uint16_t row = (y >= edges.last_strip_height && y / 32 == edges.last_strip_height / 32)
                             ? edges.bottom_mask
                             : 0;
    const uint16_t m = (x >= edges.last_column_width ? edges.right_mask : 0) | row |
                       zero[((y / 32) * 4 + x / 32) * 4 + c];
    return (m >> j) & 1;
  }
  // Random symbols (tokens with extra bits for 2 bytes) on every coded sample.
  void fill(uint32_t seed, uint32_t top) {
    std::mt19937 rng(seed);
    uint32_t counts[256] = {};
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t j = 0; j < plane.lanes; ++j)
          for (uint32_t x = 0; x < 128; ++x) {
            if (silent(y, x, c, j)) continue;
            // Skewed towards small symbols, like residuals.
            uint32_t s = rng() % (top + 1);
            if (rng() & 1) s = s / 8;
            symbols[at(y, c, j, x)] = static_cast<uint8_t>(s);
            if (bps == 2 && s >= 64)
              extra[at(y, c, j, x)] = rng() & ((1u << token_extra_bits(s)) - 1);
            ++counts[s];
          }
    normalize_counts(counts, freq);
    enc_tables.assign(16 * channels * 256, 0);
    for (uint32_t t = 0; t < 16 * channels; ++t) build_encode_table(freq, &enc_tables[t * 256]);
    dec_table.assign(4096, 0);
    build_rans_table(freq, 2, dec_table.data());
  }
  ResidualInputs inputs() const {
    ResidualInputs in;
    in.channels = channels;
    in.bytes_per_sample = bps;
    in.rows = rows;
    in.edges = edges;
    in.symbols = symbols.data();
    in.extra_bits = extra.data();
    in.zero_masks = zero.data();
    in.tables.lane_tables = enc_tables.data();
    for (uint32_t c = 0; c < channels; ++c) in.tables.per_lane[c] = true;
    return in;
  }
  uint32_t blocks() const { return channels * (channels < 3 ? 2 : 1) * bps; }
};

struct Coded {
  std::vector<uint8_t> bytes;
  int result = kFail;
};

Coded code(const Scene& s, CpuLevel level = detect_cpu_level()) {
  test::init_coders(level);
  std::vector<uint8_t> streams(2 * s.blocks() * kRansStreamRegionBytes);
  Coded out;
  out.bytes.assign(1 << 22, 0xA5);
  uint64_t pos = 3;  // the section need not start at the record's beginning
  out.result = code_residuals(s.inputs(), streams.data(), out.bytes.data(), out.bytes.size(), &pos);
  out.bytes.erase(out.bytes.begin(), out.bytes.begin() + 3);
  out.bytes.resize(pos - 3);
  return out;
}

// Decodes in the decoder's order and compares every coded symbol; silent
// lanes take no step at all.
void expect_decodes(const Scene& s, const Coded& coded) {
  ASSERT_EQ(coded.result, kOk);
  ByteCursor in{coded.bytes.data(), coded.bytes.data() + coded.bytes.size()};
  RansDecoder d;
  ASSERT_EQ(read_rans_section(in, s.blocks(), &d), kOk);
  const uint32_t ch = s.channels;
  const uint32_t symbol_blocks = ch * (ch < 3 ? 2 : 1);
  uint32_t mismatches = 0;
  for (uint32_t y = 0; y < s.rows; ++y) {
    for (uint32_t x = 0; x < 128; ++x)
      for (uint32_t c = 0; c < ch; ++c) {
        const uint32_t b = c + (ch < 3 ? (x & 1) * ch : 0);
        for (uint32_t h = 0; h < 2; ++h) {
          uint32_t nbits[8] = {}, bits[8] = {}, tokens[8] = {};
          for (uint32_t l = 0; l < 8; ++l) {
            const uint32_t j = 8 * h + l;
            if (s.silent(y, x, c, j)) continue;
            tokens[l] =
                rans_decode_lane(&d.state[16 * b + j], s.dec_table.data(), d.streams[2 * b + h]);
            if (s.bps == 2) nbits[l] = token_extra_bits(tokens[l]);
          }
          if (s.bps == 2) rans_decode_uniform_half_scalar(&d, b + symbol_blocks, h, nbits, bits);
          for (uint32_t l = 0; l < 8; ++l) {
            const uint32_t j = 8 * h + l;
            if (s.silent(y, x, c, j)) continue;
            const size_t i = s.at(y, c, j, x);
            mismatches += tokens[l] != s.symbols[i];
            if (s.bps == 2) mismatches += bits[l] != s.extra[i];
          }
        }
      }
    ASSERT_FALSE(rans_overrun(d)) << "row " << y;
  }
  EXPECT_EQ(mismatches, 0u);
  // The streams were consumed exactly.
  for (uint32_t k = 0; k < 2 * s.blocks(); ++k) EXPECT_EQ(d.streams[k].pos, d.streams[k].length);
}

TEST(ResidualCoding, EightBitGreyWithZeroBlocksAndEdges) {
  Scene s(1, 1, 64);
  s.edges.last_column_width = 2;  // an image 130 wide: right lanes hold 2 columns
  s.edges.right_mask = 0x8080;
  s.edges.last_strip_height = 40;
  s.edges.bottom_mask = 0x00F0;
  s.zero[(0 * 4 + 1) * 4 + 0] = 0x0004;  // one lane of half 0 is a zero block
  s.zero[(1 * 4 + 3) * 4 + 0] = 0xFF00;  // a whole half
  s.fill(1, 40);
  expect_decodes(s, code(s));
}

TEST(ResidualCoding, EightBitColourAndFourChannels) {
  for (uint32_t ch : {3u, 4u}) {
    Scene s(ch, 1, 64);
    s.zero[(1 * 4 + 2) * 4 + 1] = 0x1234;
    s.fill(ch, 255);
    expect_decodes(s, code(s));
  }
}

TEST(ResidualCoding, SixteenBitTokensWithExtraBits) {
  for (uint32_t ch : {2u, 3u}) {
    Scene s(ch, 2, 64);
    s.edges.last_column_width = 100;
    s.edges.right_mask = 0x0001;
    s.zero[(0 * 4 + 0) * 4 + 0] = 0x0101;
    s.fill(10 + ch, 239);
    expect_decodes(s, code(s));
  }
}

// Groups of fewer than 16 tiles, as narrow images make them: every tile
// count codes what the decoder reads back, with zero blocks, a short last
// column and short last rows in the last tile, and the AVX2 kernels give the
// scalar kernels' bytes.
TEST(ResidualCoding, GroupsOfFewTilesDecodeAndMatchTheScalarKernels) {
  struct Kind {
    uint32_t channels, bps;
  };
  for (const uint32_t tiles : {1u, 2u, 3u, 8u, 15u, 16u})
    for (const Kind k : {Kind{1, 1}, Kind{3, 1}, Kind{4, 1}, Kind{2, 2}}) {
      Scene s(k.channels, k.bps, 64, tiles);
      const uint16_t last = static_cast<uint16_t>(1u << (tiles - 1));
      s.edges.last_column_width = 70;
      s.edges.right_mask = last;
      s.edges.last_strip_height = 50;
      s.edges.bottom_mask = last;
      s.zero[(0 * 4 + 2) * 4 + 0] |= 0x0001;  // lane 0, columns 64..95 of rows 0..31
      s.fill(tiles * 10 + k.channels, k.bps == 2 ? 239 : 255);
      const Coded avx2 = code(s);
      expect_decodes(s, avx2);
      const Coded scalar = code(s, CpuLevel::kScalar);
      EXPECT_EQ(scalar.result, kOk);
      EXPECT_TRUE(scalar.bytes == avx2.bytes)
          << tiles << " tiles, " << k.channels << " channels, " << k.bps << " bytes";
    }
  test::init_coders();
}

TEST(ResidualCoding, AllZeroBlocksGiveEmptyStreamsAndInitialStates) {
  Scene s(3, 1, 64);
  std::fill(s.zero.begin(), s.zero.end(), 0xFFFF);
  s.fill(5, 10);
  const Coded c = code(s);
  ASSERT_EQ(c.result, kOk);
  ASSERT_EQ(c.bytes.size(), 72u * s.blocks());
  for (uint32_t i = 0; i < 16 * s.blocks(); ++i) EXPECT_EQ(load_u32le(&c.bytes[4 * i]), 0x8000u);
  for (uint32_t k = 0; k < 2 * s.blocks(); ++k)
    EXPECT_EQ(load_u32le(&c.bytes[64 * s.blocks() + 4 * k]), 0u);
}

TEST(ResidualCoding, ASymbolWithoutFrequencyIsRefused) {
  Scene s(1, 1, 64);
  s.fill(2, 10);
  s.symbols[s.at(3, 0, 5, 7)] = 200;  // never counted: frequency 0
  EXPECT_EQ(code(s).result, kFail);
}

// Only coded samples need a frequency: the same symbol in a lane of a zero
// block, or right of the image, is never coded and must not refuse the group.
TEST(ResidualCoding, ASymbolWithoutFrequencyInASilentLaneIsCoded) {
  Scene s(2, 1, 64);
  s.zero[(0 * 4 + 0) * 4 + 1] = 0x0020;  // lane 5 of channel 1, columns 0..31
  s.edges.last_column_width = 100;
  s.edges.right_mask = 0x8000;  // lane 15 ends at column 99
  s.fill(2, 10);
  s.symbols[s.at(3, 1, 5, 7)] = 200;
  s.symbols[s.at(9, 0, 15, 120)] = 200;
  expect_decodes(s, code(s));
}

TEST(ResidualCoding, ASectionBeyondTheCapacityIsRefusedWithoutWriting) {
  test::init_coders();
  Scene s(1, 1, 64);
  s.fill(3, 255);
  std::vector<uint8_t> streams(2 * s.blocks() * kRansStreamRegionBytes);
  std::vector<uint8_t> out(200, 0x5A);
  uint64_t pos = 10;
  EXPECT_EQ(code_residuals(s.inputs(), streams.data(), out.data(), out.size(), &pos), kFail);
  EXPECT_EQ(pos, 10u);
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
}

}  // namespace
}  // namespace kivor
