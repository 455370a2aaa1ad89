// Test-only builder of small coded and stored records: table sections,
// side information written with the range encoder in the decoder's syntax,
// colour bytes, palette sections and rANS sections of idle streams.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "bitstream/dec_group.h"
#include "bitstream/predict.h"
#include "bitstream/range_coder.h"
#include "bitstream/rans.h"
#include "format/geometry.h"
#include "format/tables.h"

namespace kivor::test {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
// Least significant byte first, so 0x8000 becomes 00 80 00 00.
inline void append_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// FrequencyTables: symbol 0 alone; a token-240 table; two symbols at 2048.
inline Bytes table_only_zero() { return {0x00, 0x0D, 0x00}; }
inline Bytes table_only_240() {
  Bytes t{240};
  for (int i = 0; i < 15; ++i) t.push_back(0xF0);
  t.push_back(0x0D);
  t.push_back(0x00);
  return t;
}
inline Bytes table_two_halves() { return {0x01, 0x0C, 0x00, 0x06, 0x00}; }

// A RansSection whose lanes all start at 2^15 and whose streams are empty.
inline Bytes idle_rans_section(uint32_t blocks, uint32_t state = 0x8000) {
  // The states come first, sixteen for each block, then two zero words for each block: one block
  // gives 16 * 4 + 2 * 4 = 72 bytes.
  Bytes b;
  for (uint32_t i = 0; i < 16 * blocks; ++i) append_u32(b, state);
  for (uint32_t i = 0; i < 2 * blocks; ++i) append_u32(b, 0);
  return b;
}

// What the side information holds; every block defaults to mode 0 and no
// zero flags.
struct SidePlan {
  // Must give the same answer for the same arguments, since one block's mode is asked for when it
  // is coded, as context and in the weight search. Unused at level 0.
  std::function<uint32_t(uint32_t r, uint32_t q, uint32_t c, uint32_t j)> mode;
  // Must return 0 or 1, because the result also serves as part of a context index.
  std::function<uint32_t(uint32_t r, uint32_t q, uint32_t c, uint32_t j)> zero;
  // Delta of weight j (set 0) for its first coding; later codings are 0.
  std::function<int32_t(uint32_t j)> weight_delta;
  uint32_t colour_index = 0;
  // Its zigzag value goes through a 64-entry tree and so must stay below 64.
  int32_t colour_weight = 0;
};

// Writes zero flags, then modes and weights (at level 0 only flat bits), then colour data. The
// order and the contexts have to match the decoder's, as one changed bit shifts the meaning of
// what follows.
inline Bytes side_info_bytes(const CodingGeometry& geo, const SidePlan& side) {
  BitModel zero[4][4], flat[4][4], mode_trees[15][16], param_tree[256], four[4],
      gamma[kMaxWeights][16], ci_trees[10][16], cw_trees[3][3][64];
  reset_bit_models(&zero[0][0], 16);
  reset_bit_models(&flat[0][0], 16);
  reset_bit_models(&mode_trees[0][0], 15 * 16);
  reset_bit_models(param_tree, 256);
  reset_bit_models(four, 4);
  reset_bit_models(&gamma[0][0], kMaxWeights * 16);
  reset_bit_models(&ci_trees[0][0], 160);
  reset_bit_models(&cw_trees[0][0][0], 9 * 64);
  Bytes buf(1 << 16);
  RangeEncoder e;
  e.start(buf.data(), buf.size());
  const uint32_t bands = geo.strip_height / 32, ch = geo.channels;
  auto mode_of = [&](uint32_t r, uint32_t q, uint32_t c, uint32_t j) {
    return side.mode ? side.mode(r, q, c, j) : 0u;
  };
  // Room for 8 bands of 32 rows, so a strip may be at most 256 rows high.
  uint8_t z[8][4][4][16] = {};
  for (uint32_t r = 0; r < bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < ch; ++c)
        for (uint32_t j = 0; j < 16; ++j) {
          const uint32_t bit = side.zero ? side.zero(r, q, c, j) : 0;
          // Left neighbour plus twice the block above, with 0 outside the strip: left 1 and above
          // 0 give context 1, both set give 3.
          const uint32_t ctx = (q > 0 ? z[r][q - 1][c][j] : 0) + 2 * (r > 0 ? z[r - 1][q][c][j] : 0);
          e.encode_bit(&zero[c][ctx], bit);
          z[r][q][c][j] = static_cast<uint8_t>(bit);
        }
  if (geo.level == 0) {
    // The index runs in q, c, j order, so i / 16 % ch is the channel: with three channels, i = 16
    // falls in channel 1 and i = 48 is back in channel 0. Samples of two bytes write nothing here.
    if (geo.bytes_per_sample == 1)
      for (uint32_t i = 0; i < bands * 4 * ch * 16; ++i) e.encode_bit(&flat[i / 16 % ch][0], 0);
  } else {
    for (uint32_t r = 0; r < bands; ++r)
      for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t c = 0; c < ch; ++c)
          for (uint32_t j = 0; j < 16; ++j) {
            // The mode before it in the band; the first block group of a band looks at the first
            // group of the band above instead.
            const uint32_t ctx = q > 0 ? mode_of(r, q - 1, c, j) : (r > 0 ? mode_of(r - 1, 0, c, j) : 0);
            const uint32_t v = mode_of(r, q, c, j);
            // There are 15 trees, so contexts 14 and 15 share the last one.
            e.encode_tree(mode_trees[ctx > 14 ? 14 : ctx], 4, v);
            if (v == kModeParameter) e.encode_tree(param_tree, 8, 0);
          }
    const uint32_t n_base = base_weight_count(geo.level, ch);
    // Cleared only after a weight set has been written, so channels or band pairs without modes 12
    // to 14 do not use up the planned deltas.
    bool first = true;
    for (uint32_t i = 0; i < bands / 2; ++i)
      for (uint32_t c = 0; c < ch; ++c) {
        const uint32_t n = n_base + 4 * inter_channel_count(geo.level, ch, c);
        for (uint32_t m = 12; m <= 14; ++m) {
          bool used = false;
          for (uint32_t r = 2 * i; r < 2 * i + 2; ++r)
            for (uint32_t q = 0; q < 4; ++q)
              for (uint32_t j = 0; j < 16; ++j) used |= mode_of(r, q, c, j) == m;
          if (!used) continue;
          e.encode_bit(&four[c], 0);
          for (uint32_t j = 1; j < n; ++j) {
            // Weight 0 is not coded, nor is the last of each four inter-channel weights: with
            // n_base 16 and n 20, weights 16 to 18 are written and 19 is left out.
            if (j >= n_base && j % 4 == 3) continue;
            const int32_t d = first && side.weight_delta ? side.weight_delta(j) : 0;
            const uint32_t g = zigzag_encode(d);
            // The bit length of g, then the bits below its top bit: g = 5 gives t = 3 and two
            // direct bits holding 5 - 4 = 1. Testing g < 2 first keeps zero away from
            // __builtin_clz, which is undefined there.
            const uint32_t t = g < 2 ? g : static_cast<uint32_t>(32 - __builtin_clz(g));
            e.encode_tree(gamma[j], 4, t);
            if (t >= 2) e.encode_direct_bits(t - 1, g - (1u << (t - 1)));
          }
          first = false;
        }
      }
  }
  if (geo.bytes_per_sample == 1 && ch >= 3) {
    uint32_t prev = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      e.encode_tree(ci_trees[prev], 4, side.colour_index);
      // Ten trees exist, so an index of 12 selects tree 9 for the next entry.
      prev = side.colour_index > 9 ? 9 : side.colour_index;
    }
    const uint32_t v = zigzag_encode(side.colour_weight);
    for (uint32_t i = 0; i < bands / 2; ++i)
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t t = 0; t < 3; ++t)
          for (uint32_t j = 0; j < 16; ++j) {
            // All weights are equal here, so after the first round colour_weight itself can answer
            // whether the context is zero or not.
            const uint32_t ctx = (i == 0 && h == 0) ? 2 : (side.colour_weight != 0 ? 1 : 0);
            e.encode_tree(cw_trees[t][ctx], 6, v);
          }
  }
  buf.resize(e.finish());
  return buf;
}

// A coded record: mode byte, table section, side information, optional
// colour bytes and palette section, rANS section.
inline Bytes coded_record(const Bytes& tables, const Bytes& side, const Bytes& colour,
                          const Bytes* palette, const Bytes& rans) {
  Bytes r{0};
  append(r, tables);
  append_u32(r, static_cast<uint32_t>(side.size()));
  append(r, side);
  append(r, colour);
  // A null palette leaves out the length as well, while an empty one still writes four zero bytes.
  if (palette) {
    append_u32(r, static_cast<uint32_t>(palette->size()));
    append(r, *palette);
  }
  append(r, rans);
  return r;
}

// Geometry with a ring holding the whole image, and a workspace for it.
struct DecodeFixture {
  CodingGeometry geo;
  DecodeWorkspace ws;
  std::vector<uint8_t> ring;

  DecodeFixture(uint32_t w, uint32_t h, uint32_t ch, uint32_t depth, uint32_t level,
                uint32_t strip_unit = 0) {
    build_lookup_tables();
    if (strip_unit == 0) strip_unit = strip_unit_for_level(level);
    (void)make_geometry(w, h, ch, depth, (1u << depth) - 1, level, strip_unit, &geo);
    // Filled with 0xEE so that bytes the decoder never wrote do not pass for black samples.
    ring.assign(geo.row_bytes * h, 0xEE);
    (void)init_decode_workspace(geo, &ws);
  }
  int decode(const Bytes& rec, uint32_t g = 0) {
    std::memcpy(ws.record, rec.data(), rec.size());
    // Clears the padding behind the record, which could otherwise hold the tail of a longer record
    // decoded before with the same workspace.
    std::memset(ws.record + rec.size(), 0, kRecordPadding);
    return decode_group(geo, RowSink{ring.data(), geo.row_bytes, 0}, &ws, g, rec.size());
  }
  uint32_t sample(uint32_t x, uint32_t y, uint32_t c) const {
    // Rows are packed without gaps and two-byte samples are low byte first: width 4, three
    // channels, two bytes, x = 1, y = 2, c = 1 give ((2 * 4 + 1) * 3 + 1) * 2 = 56.
    const uint64_t i = ((static_cast<uint64_t>(y) * geo.width + x) * geo.channels + c) *
                       geo.bytes_per_sample;
    return geo.bytes_per_sample == 1 ? ring[i] : static_cast<uint32_t>(ring[i] | ring[i + 1] << 8);
  }
};

}  // namespace kivor::test
