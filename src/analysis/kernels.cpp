// Scalar kernels of the tile analysis (the definitions the AVX2 twins must
// match) and the kernel table.
#include "analysis/kernels.h"

#include <bit>
#include <cstring>

#include "analysis/colour_choice.h"
#include "analysis/fixed_predictors.h"
#include "bitstream/colour.h"
#include "bitstream/contexts.h"
#include "bitstream/predict.h"

namespace kivor {

// fixed_costs32_u8_scalar, column 0 predicted by N under every mode when
// from_above.
static void fixed_costs_row32(const uint8_t* row, const uint8_t* up, uint8_t c6, bool from_above,
                              FixedCosts32* acc) {
  static constexpr uint32_t kModes[5] = {0, 1, 2, 3, 4};
  // x is signed because the neighbours start at index -1; an unsigned x - 1 would wrap to a huge
  // offset in the first column.
  for (int x = 0; x < 32; ++x) {
    // Feeding up[0] as both W and NE turns modes 0..4 into N: W and NE directly, the mean of two
    // equal values, and MED because the median of N, N and 2N - NW is N for any NW. up[-1] is
    // still read here, so it must be readable even in the first column of a tile.
    const bool edge = from_above && x == 0;
    uint32_t p[9];
    fixed_predictions(edge ? up[0] : row[x - 1], up[x], up[x - 1], edge ? up[0] : up[x + 1], 255, p);
    for (uint32_t m = 0; m < 5; ++m) {
      // The byte cast wraps the difference modulo 256: sample 2 against prediction 250 gives -248,
      // kept as 8. Zigzag then interleaves the signs (0, -1, 1, -2 become 0, 1, 2, 3), so 8
      // becomes 16 and costs 5 bits, while a zero residual costs none.
      const int8_t r = static_cast<int8_t>(row[x] - p[kModes[m]]);
      const uint8_t z = static_cast<uint8_t>((r * 2) ^ (r >> 7));
      acc->bits[m] += std::bit_width(z);
      // The negation runs in int after promotion, so -128 counts as 128.
      acc->l1[m] += static_cast<uint32_t>(r < 0 ? -r : r);
    }
    // The constant uses no neighbour, so the first column needs no exception.
    const int8_t r6 = static_cast<int8_t>(row[x] - c6);
    acc->bits6 += std::bit_width(static_cast<uint8_t>((r6 * 2) ^ (r6 >> 7)));
    acc->sum += row[x];
  }
}

void fixed_costs32_u8_scalar(const uint8_t* row, const uint8_t* up, uint8_t c6, FixedCosts32* acc) {
  fixed_costs_row32(row, up, c6, false, acc);
}

void fixed_costs_rows32_u8_scalar(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                  uint32_t every, uint8_t c6, bool from_above, FixedCosts32* acc) {
  // Sampled rows are still predicted from the row directly above them in the plane, not from the
  // previous sampled one: rows = 4 with every = 8 costs rows 0, 8, 16 and 24 against rows -1, 7,
  // 15 and 23.
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* v = row + static_cast<ptrdiff_t>(r * every) * stride;
    fixed_costs_row32(v, v - stride, c6, from_above, acc);
  }
}

void med_flat_bits32_u8_scalar(const uint8_t* row, ptrdiff_t stride, uint32_t rows, uint32_t every,
                               uint8_t c6, bool from_above, uint64_t bits[2]) {
  for (uint32_t k = 0; k < rows; ++k) {
    const uint8_t* v = row + static_cast<ptrdiff_t>(k * every) * stride;
    const uint8_t* up = v - stride;
    for (int x = 0; x < 32; ++x) {
      // Replacing W alone is enough: MED with W equal to N gives N whatever NW is, and NE is not
      // used here.
      const uint32_t w = from_above && x == 0 ? up[0] : v[x - 1];
      const int8_t r = static_cast<int8_t>(v[x] - predict_med(w, up[x], up[x - 1]));
      bits[0] += std::bit_width(static_cast<uint8_t>((r * 2) ^ (r >> 7)));
      const int8_t r6 = static_cast<int8_t>(v[x] - c6);
      bits[1] += std::bit_width(static_cast<uint8_t>((r6 * 2) ^ (r6 >> 7)));
    }
  }
}

void ls_accumulate_scalar(const int32_t* d, uint32_t n, uint32_t stride, int64_t* m) {
  // Starting k at i fills the diagonal and the upper triangle only; n = 3 adds six products. One
  // factor is widened first because 2^17 squared is 2^34, too large for 32 bits.
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t k = i; k < n; ++k) m[i * stride + k] += static_cast<int64_t>(d[i]) * d[k];
}

void ls_accumulate_batch_scalar(const int16_t* d, uint32_t count, uint32_t n, uint32_t stride,
                                int64_t* m) {
  // The result does not depend on how samples are grouped into batches. At the largest magnitude a
  // product is 16320 * 16320 = 266342400, and eight of them make 2130739200, just below 2^31; the
  // sums here are 64 bits wide in any case.
  for (uint32_t s = 0; s < count; ++s) {
    const int16_t* v = d + s * kLsBatchStride;
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t k = i; k < n; ++k) m[i * stride + k] += static_cast<int64_t>(v[i]) * v[k];
  }
}

void residual_costs32_u8_scalar(const uint8_t* v, const uint8_t* p, uint64_t* bits, uint64_t* l1) {
  for (int x = 0; x < 32; ++x) {
    const int8_t r = static_cast<int8_t>(v[x] - p[x]);
    *bits += std::bit_width(static_cast<uint8_t>((r * 2) ^ (r >> 7)));
    *l1 += static_cast<uint32_t>(r < 0 ? -r : r);
  }
}

void symbols128_u8_scalar(const int16_t* res, const uint8_t* adj, uint8_t* sym, uint8_t* mag,
                          uint32_t any[4], int32_t* max_symbol) {
  // Starting from the caller's value lets one maximum run over many rows.
  int32_t m = *max_symbol;
  for (uint32_t x = 0; x < 128; ++x) {
    int8_t r = static_cast<int8_t>(res[x]);
    // Negating as a byte keeps -128 at -128, which then codes as 255 with magnitude 128. Only bit
    // 0 of adj is the sign flip; contexts128_u8_scalar takes the sub-class from the bits above it.
    if (adj != nullptr && (adj[x] & 1)) r = static_cast<int8_t>(-static_cast<uint8_t>(r));
    const uint8_t z = static_cast<uint8_t>((r * 2) ^ (r >> 7));
    sym[x] = z;
    if (mag != nullptr) mag[x] = static_cast<uint8_t>(r < 0 ? -r : r);
    // x >> 5 picks one of four 32-column blocks. The flags are only ORed in, so the caller clears
    // them when a new block starts.
    any[x >> 5] |= z;
    if (z > m) m = z;
  }
  *max_symbol = m;
}

void fixed_residuals32_u8_scalar(const uint8_t* row, const uint8_t* up, uint32_t mode,
                                 uint8_t constant, int16_t* out) {
  for (int x = 0; x < 32; ++x) {
    uint32_t p[9];
    // The neighbours are read even in a constant mode, so they must be readable whatever the mode.
    fixed_predictions(row[x - 1], up[x], up[x - 1], up[x + 1], 255, p);
    const uint32_t pred = is_constant_mode(mode) ? constant : p[mode];
    // Sample 3 against prediction 5 gives byte 254, stored as -2.
    out[x] = static_cast<int8_t>(static_cast<uint8_t>(row[x] - pred));
  }
}

void fixed_residuals_rows32_u8_scalar(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                      uint32_t mode, uint8_t constant, int16_t* out,
                                      ptrdiff_t out_stride) {
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* v = row + static_cast<ptrdiff_t>(r) * stride;
    fixed_residuals32_u8_scalar(v, v - stride, mode, constant, out + static_cast<ptrdiff_t>(r) * out_stride);
  }
}

void prepare_adaptive_u8(const int16_t* even, const int16_t* odd, uint32_t n_base,
                         uint32_t inter_channels, AdaptiveWeightsU8* w) {
  // The first n_base / 2 entries must name exactly the taps below n_base. That holds for 4, 8 and
  // the even counts from 10 to 20; a count of 6 would reach tap 7, and an odd count would leave a
  // tap out.
  static constexpr uint8_t kPairs[10][2] = {{0, 2},   {1, 3},   {4, 7},   {5, 6},   {8, 9},
                                            {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}};
  const uint32_t n = n_base + 4 * inter_channels;
  for (uint32_t k = 0; k < kMaxWeights; ++k) {
    // Entries past n become zero without reading the inputs, which therefore need only n weights
    // each.
    w->even[k] = k < n ? even[k] : 0;
    w->odd[k] = k < n ? odd[k] : 0;
  }
  w->n_base = n_base;
  w->inter_channels = inter_channels;
  // Tap t: an own tap at (kNeighbourDx, kNeighbourDy), or tap k of earlier
  // plane p at (x, y), (x, y-1), (x-1, y-1), (x-1, y).
  auto place = [&](uint32_t t, uint8_t* row, int8_t* dx) {
    if (t < n_base) {
      *row = static_cast<uint8_t>(kNeighbourDy[t]);
      *dx = static_cast<int8_t>(kNeighbourDx[t]);
      return;
    }
    // With n_base = 8, tap 14 is tap k = 2 of plane p = 1: row 4 + 2 + 1 = 7 and offset -1, the
    // sample that adaptive_row_u8_scalar reads as inter[3][x - 1].
    const uint32_t p = (t - n_base) / 4, k = (t - n_base) % 4;
    *row = static_cast<uint8_t>(4 + 2 * p + (k == 1 || k == 2 ? 1 : 0));
    *dx = static_cast<int8_t>(k >= 2 ? -1 : 0);
  };
  // Pairs in the order linear_sum_u8 adds them: base pairs from the last
  // down, then per earlier plane (b, b + 3) and (b + 1, b + 2).
  uint32_t np = 0;
  auto add = [&](uint32_t i, uint32_t k) {
    place(i, &w->row_a[np], &w->dx_a[np]);
    place(k, &w->row_b[np], &w->dx_b[np]);
    // Going through uint8_t stops the sign of a negative weight from spreading into the bytes
    // above it: even weights -1 and 2 with odd weights 3 and -4 pack to 0xFC0302FF. Weights
    // outside a signed byte would lose their upper bits.
    w->packed[np] = static_cast<uint32_t>(static_cast<uint8_t>(even[i])) |
                    static_cast<uint32_t>(static_cast<uint8_t>(even[k])) << 8 |
                    static_cast<uint32_t>(static_cast<uint8_t>(odd[i])) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(odd[k])) << 24;
    ++np;
  };
  // Counts down to and including 0: n_base = 8 adds (5, 6), (4, 7), (1, 3), (0, 2).
  for (uint32_t p = n_base / 2; p-- > 0;) add(kPairs[p][0], kPairs[p][1]);
  for (uint32_t p = 0; p < inter_channels; ++p) {
    // Each pair joins the two columns of one row of the earlier plane: x and x - 1 in row y, then
    // the same in row y - 1.
    const uint32_t b = n_base + 4 * p;
    add(b, b + 3);
    add(b + 1, b + 2);
  }
  w->pairs = np;
}

void adaptive_row_u8_scalar(const uint8_t* const* rows, const uint8_t* const* inter,
                            const AdaptiveWeightsU8& w, uint8_t* pred, int16_t* sums) {
  for (int x = 0; x < 128; ++x) {
    // The values must lie in the order of the weights, own taps first and then four per earlier
    // plane. The plain weight arrays are used here; the packed pairs of w are not read.
    uint8_t values[kMaxWeights] = {};
    for (uint32_t k = 0; k < w.n_base; ++k) values[k] = rows[kNeighbourDy[k]][x + kNeighbourDx[k]];
    for (uint32_t p = 0; p < w.inter_channels; ++p) {
      uint8_t* v = values + w.n_base + 4 * p;
      v[0] = inter[2 * p][x];
      v[1] = inter[2 * p + 1][x];
      v[2] = inter[2 * p + 1][x - 1];
      v[3] = inter[2 * p][x - 1];
    }
    // The parity of the column picks the weight set, so neighbouring columns use different
    // weights.
    const int32_t s = linear_sum_u8(kAdaptiveStart8, values, (x & 1) ? w.odd : w.even, w.n_base,
                                    w.inter_channels);
    if (sums != nullptr) sums[x] = static_cast<int16_t>(s);
    pred[x] = static_cast<uint8_t>(linear_prediction_u8(s));
  }
}

void contexts128_u8_scalar(const uint8_t* prow, const uint8_t* mp, const uint8_t* mc,
                           const uint8_t* adj, uint32_t context_count, uint8_t* ctx) {
  for (int x = 0; x < 128; ++x) {
    // Of the current row only the magnitude to the left goes in, while the row above gives three.
    // The last argument is the bit depth; at 8 the activity sum is not shifted down.
    const uint32_t q = activity_class(
        activity(prow[x], prow[x - 1], prow[x + 1], mp[x], mp[x - 1], mp[x + 1], mc[x - 1], 8));
    // adj is read only with sub-classes: the caller passes none without.
    const uint32_t sub = has_sub_classes(context_count) ? adj[x] >> 1 : 0;
    ctx[x] = static_cast<uint8_t>(context_index(context_count, q, sub));
  }
}

static inline int32_t wrap8(int32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
// Zigzag length without wrapping, so callers wrap first: 3 becomes 6 and -3 becomes 5, both 3 bits
// long.
static inline uint32_t zbits8(int32_t r) {
  return std::bit_width(static_cast<uint32_t>(r >= 0 ? 2 * r : -2 * r - 1));
}

void inter_sums64_u8_scalar(const int16_t* r0, const int16_t* r1, const int16_t* r2, int64_t s[5]) {
  for (int x = 0; x < 64; ++x) {
    // Widened so that the totals can run over all the rows the caller adds up.
    const int64_t a = r0[x], b = r1[x], c = r2[x];
    s[0] += a * a;
    s[1] += a * b;
    s[2] += b * b;
    s[3] += a * c;
    s[4] += b * c;
  }
}

void inter_costs64_u8_scalar(const int16_t* r0, const int16_t* r1, const int16_t* r2, int32_t c10,
                             int32_t c20, int32_t c21, int64_t b[4]) {
  for (int x = 0; x < 64; ++x) {
    b[0] += zbits8(r1[x]);
    // With c10 = 8, r0 = 10 and r1 = 12 the correction is (80 + 4) >> 3 = 10, leaving 2: 3 bits
    // instead of 5. Costing writes nothing back, so a rejected weight leaves the residuals as they
    // were.
    b[1] += zbits8(wrap8(r1[x] - ((c10 * r0[x] + 4) >> 3)));
    b[2] += zbits8(r2[x]);
    b[3] += zbits8(wrap8(r2[x] - ((c20 * r0[x] + c21 * r1[x] + 4) >> 3)));
  }
}

void inter_correct64_u8_scalar(const int16_t* r0, int16_t* r1, int16_t* r2, int32_t c10,
                               int32_t c20, int32_t c21) {
  for (int x = 0; x < 64; ++x) {
    // r1 is read before it is overwritten, so plane 2 is corrected from the same values that
    // inter_costs64_u8_scalar costed. Undoing this means restoring r1 first and then r2.
    const int32_t a = r0[x], b = r1[x];
    // Wrapping keeps the result a signed byte and loses nothing modulo 256: b = 100, a = 100 and
    // c10 = -8 give 200, stored as -56.
    r1[x] = static_cast<int16_t>(wrap8(b - ((c10 * a + 4) >> 3)));
    r2[x] = static_cast<int16_t>(wrap8(r2[x] - ((c20 * a + c21 * b + 4) >> 3)));
  }
}

void assemble_row128_u8_scalar(const uint8_t* src, uint32_t channels, uint32_t transform,
                               uint8_t* p0, uint8_t* p1, uint8_t* p2, uint8_t* p3) {
  // The transform takes separate planes, so the interleaved pixels are split into local rows
  // first.
  uint8_t r[128], g[128], b[128];
  for (uint32_t x = 0; x < 128; ++x) {
    r[x] = src[channels * x];
    g[x] = src[channels * x + 1];
    b[x] = src[channels * x + 2];
    // p3 is written only for four channels and may be null for three.
    if (channels == 4) p3[x] = src[4 * x + 3];
  }
  forward_colour_row<uint8_t>(transform, r, g, b, 128, 8, p0, p1, p2);
}

uint64_t zigzag_bits32_i16_scalar(const int16_t* r) {
  uint64_t bits = 0;
  for (int x = 0; x < 32; ++x) bits += zbits8(r[x]);
  return bits;
}

void tokens128_u16_scalar(const int16_t* res, uint32_t end, uint8_t* sym, uint16_t* ext,
                          uint16_t* mag, uint32_t any[4], int32_t* max_symbol) {
  int32_t top = *max_symbol;
  for (uint32_t x = 0; x < 128; ++x) {
    // Columns from end on count as zero residuals without reading res there, and their outputs are
    // still written.
    const int32_t r = x < end ? res[x] : 0;
    // r is held in 32 bits, so -32768 negates cleanly and gives the largest code, 65535.
    const uint32_t z = r >= 0 ? 2u * static_cast<uint32_t>(r) : 2u * static_cast<uint32_t>(-r) - 1;
    uint32_t t = z, e = 0;
    // Codes below 64 are their own token. Above that the token holds the exponent n and the four
    // bits after the leading one, the rest going to ext: z = 103 has n = 6, token 64 + 9 = 73 and
    // extra bits 3. z = 64 gives token 64, so the ranges join without a gap, and z = 65535 gives
    // 223, which still fits a byte.
    if (z >= 64) {
      const uint32_t n = static_cast<uint32_t>(std::bit_width(z)) - 1;
      t = 16 * (n - 2) + ((z >> (n - 4)) & 15);
      e = z & ((1u << (n - 4)) - 1);
    }
    sym[x] = static_cast<uint8_t>(t);
    ext[x] = static_cast<uint16_t>(e);
    mag[x] = static_cast<uint16_t>(r < 0 ? -r : r);
    // A token is zero only for a zero residual, so an unset flag means that the block holds
    // nothing but zeros.
    any[x >> 5] |= t;
    if (static_cast<int32_t>(t) > top) top = static_cast<int32_t>(t);
  }
  *max_symbol = top;
}

void contexts128_u16_scalar(const uint16_t* prow, const uint16_t* mp, const uint16_t* mc,
                            uint32_t bit_depth, uint8_t* ctx) {
  for (int x = 0; x < 128; ++x)
    ctx[x] = static_cast<uint8_t>(activity_class(activity(
        prow[x], prow[x - 1], prow[x + 1], mp[x], mp[x - 1], mp[x + 1], mc[x - 1], bit_depth)));
}

// fixed_costs16_u16_scalar over n samples, column 0 predicted by N under
// every mode when from_above.
static void fixed_costs16_row(const uint16_t* row, const uint16_t* up, uint32_t n, uint32_t c6,
                              uint32_t bit_depth, bool with8, bool from_above, FixedCosts16* acc) {
  // bit_depth must lie in 1..31 for these shifts to be valid; the callers' range is 9..16.
  const uint32_t mask = (1u << bit_depth) - 1, half = 1u << (bit_depth - 1);
  auto add = [&](uint64_t* bits, uint64_t* l1, uint32_t v, uint32_t p) {
    // Adding half before the mask and taking it off afterwards wraps into -half .. half - 1. At
    // depth 10, v = 3 and p = 1020 give -505, masked to 519, less 512 is 7. Unsigned wrap-around
    // is harmless because 2^bit_depth divides 2^32.
    const int32_t r = static_cast<int32_t>((v - p + half) & mask) - static_cast<int32_t>(half);
    const uint32_t z = r >= 0 ? 2u * static_cast<uint32_t>(r) : 2u * static_cast<uint32_t>(-r) - 1;
    *bits += std::bit_width(z);
    // The constant predictor passes null, as FixedCosts16 has no absolute sum for it.
    if (l1) *l1 += static_cast<uint32_t>(r < 0 ? -r : r);
  };
  for (int x = 0; x < static_cast<int>(n); ++x) {
    uint32_t p[9];
    fixed_predictions(row[x - 1], up[x], up[x - 1], up[x + 1], mask, p);
    // Here the predictions themselves are replaced, not just W and NE as in the 8-bit row: mode 8
    // with W equal to N would still give 2N - NW instead of N.
    if (from_above && x == 0)
      for (uint32_t& v : p) v = up[0];
    for (uint32_t m = 0; m < 5; ++m) add(&acc->bits[m], &acc->l1[m], row[x], p[m]);
    // Without with8 the entries for mode 8 keep their old contents and must not be compared.
    if (with8) add(&acc->bits[8], &acc->l1[8], row[x], p[8]);
    add(&acc->bits6, nullptr, row[x], c6);
    acc->sum += row[x];
  }
}

void fixed_costs16_u16_scalar(const uint16_t* row, const uint16_t* up, uint32_t c6,
                              uint32_t bit_depth, bool with8, FixedCosts16* acc) {
  fixed_costs16_row(row, up, 16, c6, bit_depth, with8, false, acc);
}

void fixed_costs_rows32_u16_scalar(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                   uint32_t every, uint32_t c6, uint32_t bit_depth, bool with8,
                                   bool from_above, FixedCosts16* acc) {
  // Unlike fixed_costs16_u16_scalar, which adds 16 samples, each row adds 32 to the same kind of
  // accumulator, so the totals of the two are not on one scale.
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* v = row + static_cast<ptrdiff_t>(r * every) * stride;
    fixed_costs16_row(v, v - stride, 32, c6, bit_depth, with8, from_above, acc);
  }
}

// Column 0 is compared with left0, not with row[-1], so the caller decides what counts as its left
// neighbour; a value above 255 never matches.
uint32_t equal_pairs128_u8_scalar(const uint8_t* row, uint32_t left0) {
  uint32_t equal = row[0] == left0;
  // Eight columns per word: a zero byte of a ^ b is an equal pair (exact
  // zero-byte test: no carries cross bytes).
  constexpr uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
  // Words start at columns 1, 9, .. 121, sixteen in all, each compared with the same bytes one
  // column to the left.
  for (uint32_t x = 1; x + 8 <= 129; x += 8) {
    uint64_t a, b;
    std::memcpy(&a, row + x, 8);
    std::memcpy(&b, row + x - 1, 8);
    uint64_t v = a ^ b;
    // Forcing the top byte to non-zero removes the last column of the word; that byte is the last
    // in memory only on a little-endian host.
    if (x + 8 > 128) v |= 0xFFull << 56;  // column 128 is not counted
    // Byte 0x00 leaves 0x7F, whose complement is the flag 0x80. For 0x01 the addition sets bit 7,
    // and for 0x80 the OR with v does, so both end as 0.
    const uint64_t z = ~(((v & k7F) + k7F) | v | k7F);
    // Count of the flag bits (bit 7 of each byte), without popcnt.
    equal += static_cast<uint32_t>(((z >> 7) * 0x0101010101010101ull) >> 56);
  }
  return equal;
}

static inline int32_t wrap16(int32_t v, uint32_t bit_depth) {
  return wrap_residual_u16(v, 1u << (bit_depth - 1));
}

void fixed_residuals_rows32_u16_scalar(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                       uint32_t mode, uint32_t constant, uint32_t bit_depth,
                                       int16_t* out, ptrdiff_t out_stride) {
  // The mask doubles as the largest sample value, which the predictors take as their upper limit.
  const uint32_t mask = (1u << bit_depth) - 1;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* v = row + static_cast<ptrdiff_t>(r) * stride;
    const uint16_t* up = v - stride;
    int16_t* o = out + static_cast<ptrdiff_t>(r) * out_stride;
    for (int x = 0; x < 32; ++x) {
      uint32_t p[9];
      fixed_predictions(v[x - 1], up[x], up[x - 1], up[x + 1], mask, p);
      const uint32_t pred = is_constant_mode(mode) ? constant : p[mode];
      // The subtraction is done in signed 32 bits before wrapping; at depth 16 the wrapped range
      // just fills int16_t.
      o[x] = static_cast<int16_t>(wrap16(static_cast<int32_t>(v[x]) - static_cast<int32_t>(pred), bit_depth));
    }
  }
}

void residual_costs32_u16_scalar(const uint16_t* v, const uint16_t* p, uint32_t bit_depth,
                                 uint64_t* bits, uint64_t* l1) {
  for (int x = 0; x < 32; ++x) {
    // Wrapping comes before costing, so a jump across the whole range is cheap: at depth 10,
    // sample 0 against 1023 is a residual of 1.
    const int32_t r = wrap16(static_cast<int32_t>(v[x]) - static_cast<int32_t>(p[x]), bit_depth);
    const uint32_t z = r >= 0 ? 2u * static_cast<uint32_t>(r) : 2u * static_cast<uint32_t>(-r) - 1;
    *bits += std::bit_width(z);
    *l1 += static_cast<uint32_t>(r < 0 ? -r : r);
  }
}

void linear_predictions128_u16_scalar(const int32_t* sums, uint32_t half, uint16_t* pred) {
  for (uint32_t x = 0; x < 128; ++x) pred[x] = static_cast<uint16_t>(linear_prediction_u16(sums[x], half));
}

void forward_colour128_u16_scalar(uint32_t transform, const uint16_t* r, const uint16_t* g,
                                  const uint16_t* b, uint32_t bit_depth, uint16_t* p0,
                                  uint16_t* p1, uint16_t* p2) {
  forward_colour_row<uint16_t>(transform, r, g, b, 128, bit_depth, p0, p1, p2);
}

// Filled by position, so the order must follow the fields of AnalysisKernels. A new kernel needs
// its entry at the same place; one left out at the end would be a null pointer.
static constexpr AnalysisKernels kScalarKernels = {
    fixed_costs32_u8_scalar,     ls_accumulate_scalar,   residual_costs32_u8_scalar,
    symbols128_u8_scalar,        fixed_residuals_rows32_u8_scalar, adaptive_row_u8_scalar,
    contexts128_u8_scalar,       ls_accumulate_batch_scalar,  inter_sums64_u8_scalar,
    inter_costs64_u8_scalar,     inter_correct64_u8_scalar,   assemble_row128_u8_scalar,
    zigzag_bits32_i16_scalar,    tokens128_u16_scalar,        contexts128_u16_scalar,      fixed_costs16_u16_scalar,
    med_flat_bits32_u8_scalar,   colour_kind_costs8_scalar,   ls_samples16_u8_scalar,
    fixed_costs_rows32_u8_scalar, equal_pairs128_u8_scalar, fixed_residuals_rows32_u16_scalar,
    residual_costs32_u16_scalar, linear_predictions128_u16_scalar, fixed_costs_rows32_u16_scalar,
    forward_colour128_u16_scalar, colour_kind_costs16_scalar};
// Copied from a constant, so the table is usable before init_analysis_kernels runs.
AnalysisKernels g_analysis_kernels = kScalarKernels;

void init_analysis_kernels(CpuLevel level) {
  // Starting again from the scalar table means that a later call with a lower level takes the AVX2
  // entries out again.
  g_analysis_kernels = kScalarKernels;
  // When the constant is false the branch is discarded, so the AVX2 functions need declarations
  // but no definitions to link.
  if constexpr (kHaveAvx2Kernels)
    if (level >= CpuLevel::kAvx2) {
      // Each replacement must return exactly what its scalar twin does, or the choices made by the
      // analysis would depend on the processor.
      g_analysis_kernels.fixed_costs32_u8 = fixed_costs32_u8_avx2;
      g_analysis_kernels.ls_accumulate = ls_accumulate_avx2;
      g_analysis_kernels.residual_costs32_u8 = residual_costs32_u8_avx2;
      g_analysis_kernels.symbols128_u8 = symbols128_u8_avx2;
      g_analysis_kernels.fixed_residuals_rows32_u8 = fixed_residuals_rows32_u8_avx2;
      g_analysis_kernels.adaptive_row_u8 = adaptive_row_u8_avx2;
      g_analysis_kernels.contexts128_u8 = contexts128_u8_avx2;
      g_analysis_kernels.ls_accumulate_batch = ls_accumulate_batch_avx2;
      g_analysis_kernels.inter_sums64_u8 = inter_sums64_u8_avx2;
      g_analysis_kernels.inter_costs64_u8 = inter_costs64_u8_avx2;
      g_analysis_kernels.inter_correct64_u8 = inter_correct64_u8_avx2;
      g_analysis_kernels.assemble_row128_u8 = assemble_row128_u8_avx2;
      g_analysis_kernels.zigzag_bits32_i16 = zigzag_bits32_i16_avx2;
      g_analysis_kernels.tokens128_u16 = tokens128_u16_avx2;
      g_analysis_kernels.contexts128_u16 = contexts128_u16_avx2;
      g_analysis_kernels.fixed_costs16_u16 = fixed_costs16_u16_avx2;
      g_analysis_kernels.med_flat_bits32_u8 = med_flat_bits32_u8_avx2;
      g_analysis_kernels.colour_kind_costs8 = colour_kind_costs8_avx2;
      g_analysis_kernels.ls_samples16_u8 = ls_samples16_u8_avx2;
      g_analysis_kernels.fixed_costs_rows32_u8 = fixed_costs_rows32_u8_avx2;
      g_analysis_kernels.equal_pairs128_u8 = equal_pairs128_u8_avx2;
      g_analysis_kernels.fixed_residuals_rows32_u16 = fixed_residuals_rows32_u16_avx2;
      g_analysis_kernels.residual_costs32_u16 = residual_costs32_u16_avx2;
      g_analysis_kernels.linear_predictions128_u16 = linear_predictions128_u16_avx2;
      g_analysis_kernels.fixed_costs_rows32_u16 = fixed_costs_rows32_u16_avx2;
      g_analysis_kernels.forward_colour128_u16 = forward_colour128_u16_avx2;
      g_analysis_kernels.colour_kind_costs16 = colour_kind_costs16_avx2;
    }
}

}  // namespace kivor
