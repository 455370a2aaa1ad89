// Residual coding with the interleaved rANS encoder: visits the samples in the
// exact reverse of the decoder's order, so that each half of 8 lanes emits its
// words as one group that the forward-reading decoder meets in lane order.
#include "encoder/enc_rans.h"

#include <cstring>

#include "analysis/group_analysis.h"
#include "bitstream/rans.h"
#include "encoder/kernels.h"

namespace kivor {

// What the block steps of one row are made from.
struct RowSteps {
  uint32_t symbol_blocks;
  uint32_t last_column_width;
  uint16_t right_mask;
  uint16_t row_mask;
  const uint16_t* zero_masks;  // [q][4 channels] of the row's band
  const uint32_t (*entries)[128][16];
  const uint32_t (*extra)[128][16];
  const uint16_t (*identity)[128];
};

// The row's block steps, columns and channels from the last, into steps;
// their count. Templates on the sample width and the channel count keep the
// loop free of the extra-bit test and its channel loop unrolled, with the
// masks in registers.
template <bool kWide, uint32_t kChannels>
static uint32_t row_steps(const RowSteps& r, uint32_t built_quarters, RansBlockStep* steps) {
  constexpr uint32_t ch = kChannels;
  // Locals, which the stores to `steps` cannot change: kept in registers.
  const auto entries = r.entries;
  const auto extra = r.extra;
  const auto identity = r.identity;
  const uint32_t symbol_blocks = r.symbol_blocks;
  uint32_t n = 0;
  for (uint32_t q = 4; q-- > 0;) {
    if (!((built_quarters >> q) & 1)) continue;
    uint16_t zero[4];
    for (uint32_t c = 0; c < ch; ++c) zero[c] = r.zero_masks[q * 4 + c] | r.row_mask;
    for (uint32_t x = 32 * q + 32; x-- > 32 * q;) {
      const uint16_t edge = x >= r.last_column_width ? r.right_mask : 0;
      const uint32_t parity = ch < 3 ? (x & 1) * ch : 0;
      for (uint32_t c = ch; c-- > 0;) {
        const uint32_t b = c + parity;
        const uint16_t skip16 = zero[c] | edge;
        if (skip16 == 0xFFFFu) continue;  // also every column of an unbuilt quarter
        // Extra bits first: the decoder reads the token, then its bits.
        // Skipped lanes hold token 0, whose extra entry is the identity.
        // Each half has its own stream, so the halves may go in any order.
        if (kWide) {
          const uint32_t extra_skip = skip16 | identity[c][x];
          if (extra_skip != 0xFFFFu) steps[n++] = {extra[c][x], b + symbol_blocks, extra_skip};
        }
        steps[n++] = {entries[c][x], b, skip16};
      }
    }
  }
  return n;
}

int code_residuals(const ResidualInputs& in, uint8_t* streams, uint8_t* out, uint64_t capacity,
                   uint64_t* pos) {
  const uint32_t ch = in.channels;
  const bool wide = in.bytes_per_sample == 2;
  const uint32_t symbol_blocks = ch * (ch < 3 ? 2 : 1);

  RansEncoder enc;
  start_rans_encoder(&enc, symbol_blocks * in.bytes_per_sample, streams, kRansStreamRegionBytes);

  const uint32_t wl = in.edges.last_column_width;
  const uint32_t hl = in.edges.last_strip_height;
  const PlaneLayout plane = plane_layout(ch, in.edges.existing_mask);
  // A group of at most 4 tiles codes lanes 0 .. 3 alone, which two steps
  // share in one vector.
  const auto encode_steps = in.edges.existing_mask <= 0xF ? g_encoder_kernels.encode_steps_narrow
                                                          : g_encoder_kernels.encode_steps;
  using RowStepsFn = uint32_t (*)(const RowSteps&, uint32_t, RansBlockStep*);
  // Step makers by sample width (8 or 16 bits) and channel count.
  static constexpr RowStepsFn steps8[4] = {row_steps<false, 1>, row_steps<false, 2>,
                                           row_steps<false, 3>, row_steps<false, 4>};
  static constexpr RowStepsFn steps16[4] = {row_steps<true, 1>, row_steps<true, 2>,
                                            row_steps<true, 3>, row_steps<true, 4>};

  const auto build_entries = g_encoder_kernels.build_entries;
  const auto build_extra_entries = g_encoder_kernels.build_extra_entries;
  uint32_t lane_base[4][16];
  const uint32_t context_base[16] = {};
  for (uint32_t c = 0; c < ch; ++c)
    for (uint32_t j = 0; j < 16; ++j) lane_base[c][j] = lane_table_index(j, c) * 256;

  // A row's block steps, at most two per channel and column.
  RansBlockStep steps[2 * 4 * 128];
  // The vector step of a half that codes some lanes loads the entries of all
  // eight, unbuilt lane quarters included, and drops them: zeroed once so
  // that those loads read defined values. Only the planes of the image's
  // channels are ever loaded, and the extra-bit ones only for 16-bit samples.
  alignas(32) uint32_t entries[4][128][16];
  alignas(32) uint32_t extra[4][128][16];
  std::memset(entries, 0, ch * sizeof(entries[0]));
  if (wide) std::memset(extra, 0, ch * sizeof(extra[0]));
  uint16_t bad[4][128];
  const uint32_t right_keep = ~static_cast<uint32_t>(in.edges.right_mask) & 0xFFFFu;
  uint16_t identity[4][128];
  for (uint32_t y = in.rows; y-- > 0;) {
    const uint32_t band = y / 32;
    // Rows below the image inside the band that holds its last row + 1 are
    // silent for bottom lanes; later bands are zero blocks and silent anyway.
    const uint16_t row_mask = (y >= hl && band == hl / 32) ? in.edges.bottom_mask : 0;
    const uint8_t* sym_row = in.symbols + plane.at(y, 0, 0);
    const uint8_t* ctx_row = in.contexts ? in.contexts + plane.at(y, 0, 0) : nullptr;
    const uint16_t* extra_row = wide ? in.extra_bits + plane.at(y, 0, 0) : nullptr;
    // The EntryRow of each channel: entries[x][j] for every column and lane,
    // and for 16-bit images the extra-bit entries beside them. `bad` marks
    // lanes whose symbol the tables cannot code, so that only coded samples
    // fail. A quarter of 32 columns in which every lane is skipped is not
    // built, nor walked when no channel codes in it: screen content is
    // mostly zero blocks, and rows below a small image code nothing. Inside
    // a built quarter only the lanes that code something are built: a group
    // of a small image has only a few tiles, and its planes hold no others.
    uint32_t built_quarters = 0;  // bit q: some channel codes in quarter q
    for (uint32_t c = 0; c < ch; ++c) {
      const uint64_t channel = c * plane.channel_stride;
      const uint32_t* tables =
          in.tables.per_lane[c]
              ? in.tables.lane_tables
              : in.tables.context_tables + static_cast<uint64_t>(c) * in.context_count * 256;
      const uint32_t* base = in.tables.per_lane[c] ? lane_base[c] : context_base;
      for (uint32_t q = 0; q < 4; ++q) {
        const uint32_t x0 = 32 * q;
        const uint16_t skip = static_cast<uint16_t>(
            in.zero_masks[(band * 4 + q) * 4 + c] | row_mask |
            (x0 >= wl ? in.edges.right_mask : 0));
        if (skip == 0xFFFFu) continue;
        built_quarters |= 1u << q;
        // Absent lanes are always skipped, so no lane outside the plane is read.
        const uint32_t lanes = ~skip & 0xFFFFu;
        const uint8_t* sym = sym_row + channel + x0;
        const uint8_t* ctx = in.tables.per_lane[c] ? nullptr : ctx_row + channel + x0;
        build_entries(sym, ctx, tables, base, entries[c] + x0, bad[c] + x0, 32, lanes);
        if (wide)
          build_extra_entries(sym, extra_row + channel + x0, extra[c] + x0, bad[c] + x0,
                              identity[c] + x0, 32, lanes);
        // The bad bits are those of built lanes, so only lanes right of the
        // image, which a column past the last width skips, are not coded.
        uint32_t uncodable = 0;
        for (uint32_t x = x0; x < x0 + 32; ++x)
          uncodable |= bad[c][x] & (x >= wl ? right_keep : 0xFFFFu);
        if (uncodable != 0) return kFail;  // the tables miss a coded symbol
      }
    }
    if (built_quarters == 0) continue;
    const RowSteps rs{symbol_blocks, wl, in.edges.right_mask, row_mask,
                      &in.zero_masks[band * 16], entries, extra, identity};
    const uint32_t n = wide ? steps16[ch - 1](rs, built_quarters, steps)
                            : steps8[ch - 1](rs, built_quarters, steps);
    encode_steps(&enc, steps, n);
  }

  uint64_t written = 0;
  if (*pos > capacity) return kFail;
  if (write_rans_section(enc, out + *pos, capacity - *pos, &written) != kOk) return kFail;
  *pos += written;
  return kOk;
}

}  // namespace kivor
