// TableSection and colour-byte parsing with every check of the record layout.
#include "bitstream/dec_record.h"

#include "bitstream/contexts.h"
#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"
#include "format/geometry.h"

namespace kivor {

namespace {

// Parses one frequency table at the cursor and expands it into table; when parsing fails, nothing
// is built.
int read_table(ByteCursor& in, uint32_t bps, uint32_t* table) {
  uint16_t freq[256];
  if (read_frequency_table(in, freq) != kOk) return kFail;
  g_rans_kernels.build_table(freq, bps, table);
  return kOk;
}

// Indexed by a two-bit code: 0..3 let 1, 2, 4 or 16 lanes share a table, so a group of eight
// cannot be coded.
constexpr uint32_t kShareLog2[4] = {0, 1, 2, 4};

}  // namespace

// Tables are built straight into area, but the offsets go to out only on success, so after a
// failure area may be partly overwritten while out is unchanged.
int read_table_section(ByteCursor& in, uint32_t ch, uint32_t bps, uint32_t level, uint32_t* area,
                       GroupTables* out) {
  GroupTables t;
  t.context_count = context_count_for(level, bps);
  const uint32_t e = t.context_count;
  t.certainty_offset = certainty_table_offset(e, ch);
  // Each channel owns e context slots followed by 16 lane slots, 4096 entries apiece; offsets
  // count uint32_t entries, not bytes.
  auto channel_base = [&](uint32_t c) { return (e + 16) * 4096 * c; };
  if (level <= 1) {
    uint8_t codes = 0;
    if (take_u8(in, &codes) != kOk) return kFail;
    // Code bits of channels that do not exist must be zero.
    if (2 * ch < 8 && (codes >> (2 * ch)) != 0) return kFail;
    uint32_t share[4];
    for (uint32_t c = 0; c < ch; ++c) {
      share[c] = kShareLog2[(codes >> (2 * c)) & 3];
      t.per_lane[c] = true;
    }
    // Lane-major: the first sharing lane of every channel, then the next.
    for (uint32_t n = 0; n < 16 * ch; ++n) {
      // With ch = 3, n = 7 is lane 2 of channel 1; at two lanes per table it leads lanes 2 and 3,
      // and both get its offset.
      const uint32_t i = n / ch, c = n % ch;
      if (i % (1u << share[c]) != 0) continue;
      const uint32_t offset = channel_base(c) + (e + i) * 4096;
      if (read_table(in, bps, area + offset) != kOk) return kFail;
      for (uint32_t k = 0; k < (1u << share[c]); ++k) t.lane_offset[c][i + k] = offset;
    }
    *out = t;
    return kOk;
  }
  const uint32_t mask_bytes = context_mask_bytes(e);
  // Every channel's mask precedes the first table, so all are read before any table is parsed.
  uint64_t masks[4] = {};
  for (uint32_t c = 0; c < ch; ++c) {
    const uint8_t* b = nullptr;
    if (take(in, mask_bytes, &b) != kOk) return kFail;
    for (uint32_t k = 0; k < mask_bytes; ++k) masks[c] |= static_cast<uint64_t>(b[k]) << (8 * k);
  }
  for (uint32_t c = 0; c < ch; ++c) {
    const uint64_t m = masks[c];
    const uint64_t context_bits = (1ull << e) - 1;
    // Bit e + 3 selects lane tables over context tables; bits e and e + 1 then hold the share
    // code, and the context bits and bit e + 2 must be clear.
    if ((m >> (e + 3)) & 1) {
      if (bps != 1) return kFail;
      if ((m & context_bits) != 0 || ((m >> (e + 2)) & 1) != 0) return kFail;
      const uint32_t s = kShareLog2[(m >> e) & 3];
      t.per_lane[c] = true;
      for (uint32_t i = 0; i < 16; i += 1u << s) {
        const uint32_t offset = channel_base(c) + (e + i) * 4096;
        if (read_table(in, bps, area + offset) != kOk) return kFail;
        for (uint32_t k = 0; k < (1u << s); ++k) t.lane_offset[c][i + k] = offset;
      }
    } else {
      // In context mode nothing may be set from bit e up, and context 0 must have its own table.
      if ((m >> e) != 0 || (m & 1) == 0) return kFail;
      uint8_t fallback[kMaxContexts];
      context_fallback(m, e, fallback);
      for (uint32_t k = 0; k < e; ++k) {
        if ((m >> k) & 1) {
          if (read_table(in, bps, area + channel_base(c) + k * 4096) != kOk) return kFail;
        }
      }
      // Contexts may share a slot: each takes the offset of the context that fallback names.
      for (uint32_t k = 0; k < e; ++k) t.context_offset[c][k] = channel_base(c) + fallback[k] * 4096;
    }
  }
  *out = t;
  return kOk;
}

// length is written only once both the prefix and the payload have been taken.
int read_length_prefixed(ByteCursor& in, const uint8_t** bytes, uint32_t* length) {
  uint32_t n = 0;
  if (take_u32le(in, &n) != kOk) return kFail;
  if (take(in, n, bytes) != kOk) return kFail;
  *length = n;
  return kOk;
}

// Level 0 stores one index for all 16 lanes and leaves colour_weight untouched, so
// has_colour_weights must be checked first. A failure can leave s partly filled.
int read_colour_bytes(ByteCursor& in, uint32_t level, uint32_t strip_height, SideInfo* s) {
  if (level == 0) {
    uint8_t ci = 0;
    if (take_u8(in, &ci) != kOk || ci > 9) return kFail;
    for (uint32_t j = 0; j < 16; ++j) s->colour_index[j] = ci;
    s->has_colour_weights = false;
    return kOk;
  }
  const uint32_t regions = strip_height / 64;
  const uint8_t* b = nullptr;
  // 16 lane indexes, then 96 weights per 64 rows: a strip height of 256 takes 4 * 96 + 16 = 400
  // bytes.
  if (take(in, regions * 6 * 16 + 16, &b) != kOk) return kFail;
  for (uint32_t j = 0; j < 16; ++j) {
    if (b[j] > 9) return kFail;
    s->colour_index[j] = b[j];
  }
  b += 16;
  for (uint32_t i = 0; i < regions; ++i)
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t t = 0; t < 3; ++t)
        for (uint32_t j = 0; j < 16; ++j) {
          // Weights are two's complement: 0xF0 is -16 and passes, 0xEF is -17 and fails.
          const int8_t v = static_cast<int8_t>(*b++);
          if (v < -16 || v > 16) return kFail;
          s->colour_weight[i][h][t][j] = v;
        }
  s->has_colour_weights = true;
  return kOk;
}

}  // namespace kivor
