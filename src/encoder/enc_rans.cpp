// Residual coding with the interleaved rANS encoder: visits the samples in the
// exact reverse of the decoder's order, so that each half of 8 lanes emits its
// words as one group that the forward-reading decoder meets in lane order.
#include "encoder/enc_rans.h"

#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"

namespace kivor {

int code_residuals(const ResidualInputs& in, uint8_t* streams, uint8_t* out, uint64_t capacity,
                   uint64_t* pos) {
  const uint32_t ch = in.channels;
  const bool wide = in.bytes_per_sample == 2;
  const uint32_t symbol_blocks = ch * (ch < 3 ? 2 : 1);
  const uint32_t E = in.context_count;

  RansEncoder enc;
  start_rans_encoder(&enc, symbol_blocks * in.bytes_per_sample, streams, kRansStreamRegionBytes);

  const uint32_t wl = in.edges.last_column_width;
  const uint32_t hl = in.edges.last_strip_height;
  const uint64_t row_stride = static_cast<uint64_t>(ch) * 2048;
  const auto encode_half = g_rans_kernels.encode_half;

  for (uint32_t y = in.rows; y-- > 0;) {
    const uint32_t band = y / 32;
    // Rows below the image inside the band that holds its last row + 1 are
    // silent for bottom lanes; later bands are zero blocks and silent anyway.
    const uint16_t row_mask = (y >= hl && band == hl / 32) ? in.edges.bottom_mask : 0;
    const uint8_t* sym_row = in.symbols + y * row_stride;
    const uint8_t* ctx_row = in.contexts ? in.contexts + y * row_stride : nullptr;
    const uint16_t* extra_row = wide ? in.extra_bits + y * row_stride : nullptr;
    for (uint32_t x = 128; x-- > 0;) {
      const uint32_t q = x / 32;
      const uint16_t m = static_cast<uint16_t>((x >= wl ? in.edges.right_mask : 0) | row_mask);
      for (uint32_t c = ch; c-- > 0;) {
        const uint32_t b = c + (ch < 3 ? (x & 1) * ch : 0);
        const uint16_t skip16 = in.zero_masks[(band * 4 + q) * 4 + c] | m;
        const uint64_t base = static_cast<uint64_t>(c) * 2048 + x;
        for (uint32_t h = 2; h-- > 0;) {
          const uint32_t skip = (skip16 >> (8 * h)) & 0xFFu;
          if (skip == 0xFFu) continue;
          uint32_t entries[8];
          uint32_t extra[8];
          uint32_t extra_skip = 0xFFu;
          for (uint32_t l = 0; l < 8; ++l) {
            entries[l] = kIdentityEntry;
            extra[l] = kIdentityEntry;
            if (skip & (1u << l)) continue;
            const uint32_t j = 8 * h + l;
            const uint64_t at = base + j * 128;
            const uint32_t s = sym_row[at];
            const uint32_t* table =
                in.tables.per_lane[c]
                    ? in.tables.lane_tables + (static_cast<uint64_t>(j) * ch + c) * 256
                    : in.tables.context_tables + (static_cast<uint64_t>(c) * E + ctx_row[at]) * 256;
            entries[l] = table[s];
            if ((entries[l] & 0xFFFF) == 0) return kFail;  // the tables miss this symbol
            if (wide && s >= 64) {
              if (s > kMaxToken) return kFail;
              extra[l] = uniform_entry(token_extra_bits(s), extra_row[at]);
              extra_skip &= ~(1u << l);
            }
          }
          // Extra bits first: the decoder reads the token, then its bits.
          if (extra_skip != 0xFFu) encode_half(&enc, b + symbol_blocks, h, extra, extra_skip);
          encode_half(&enc, b, h, entries, skip);
        }
      }
    }
  }

  uint64_t written = 0;
  if (*pos > capacity) return kFail;
  if (write_rans_section(enc, out + *pos, capacity - *pos, &written) != kOk) return kFail;
  *pos += written;
  return kOk;
}

}  // namespace kivor
