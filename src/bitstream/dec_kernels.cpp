// Scalar per-column kernels of the group decoder (the definitions the AVX2
// twins must match) and their kernel table.
#include "bitstream/dec_kernels.h"

#include "bitstream/colour.h"
#include "bitstream/contexts.h"
#include "bitstream/rans_kernels.h"
#include "platform/bytes.h"

namespace kivor {

// Settles each lane by the first case that fits: constant, first row, first column, MED, then
// linear. A constant lane therefore keeps its value even on the edges, and a MED or linear lane
// needs its weights or its three neighbours only once x and y are both above 0. sums[j] is cleared
// first and set only by the linear case, so the table choice and the sign adjustment, which read
// it later, see 0 for all other lanes.
template <typename T>
void predict_lanes_scalar(const PredictBlock<T>& b, const PredictRows<T>& r, uint32_t x,
                          uint32_t y, T* preds, typename LaneTypes<T>::Sum* sums) {
  const int xi = static_cast<int>(x);
  for (uint32_t j = 0; j < 16; ++j) {
    sums[j] = 0;
    // The column is signed because taps can reach left of column 0: column -1 of lane j lies at
    // row[j - 16], in the padding that reconstruct_lanes_scalar fills when x is 0.
    auto at = [&](const T* row, int col) -> uint32_t { return row[16 * col + static_cast<int>(j)]; };
    if (b.constant_mask[j]) {
      preds[j] = b.constant[j];
      continue;
    }
    // The first row has nothing above it, so it predicts from the left sample, and its very first
    // sample from b.half.
    if (y == 0) {
      preds[j] = static_cast<T>(x == 0 ? b.half : at(r.rows[0], xi - 1));
      continue;
    }
    if (x == 0) {
      preds[j] = static_cast<T>(at(r.rows[1], 0));
      continue;
    }
    const uint32_t w = at(r.rows[0], xi - 1);
    const uint32_t n = at(r.rows[1], xi);
    const uint32_t nw = at(r.rows[1], xi - 1);
    if (b.med_mask[j]) {
      preds[j] = static_cast<T>(predict_med(w, n, nw));
      continue;
    }
    // Slots that the loops below leave unfilled stay 0 in both value and weight, so their products
    // add nothing.
    T values[kMaxWeights] = {};
    int16_t weights[kMaxWeights] = {};
    for (uint32_t k = 0; k < b.n_base; ++k) {
      values[k] = static_cast<T>(at(r.rows[kNeighbourDy[k]], xi + kNeighbourDx[k]));
      weights[k] = b.weights[weight_phase(x, y)][k][j];
    }
    // Each earlier plane adds four taps after the base ones: with n_base = 4, plane p = 1 fills
    // slots 8 to 11. The bounds keep p inside r.inter and the slots inside kMaxWeights.
    for (uint32_t p = 0; p < b.inter_channels && p < 2 && b.n_base + 4 * p + 4 <= kMaxWeights; ++p) {
      const uint32_t k = b.n_base + 4 * p;
      // This tap is the earlier plane's sample at the same column, so that plane must already have
      // stored column x. The order of the four taps is tied to the order of the weights read
      // below.
      values[k] = static_cast<T>(at(r.inter[p][0], xi));
      values[k + 1] = static_cast<T>(at(r.inter[p][1], xi));
      values[k + 2] = static_cast<T>(at(r.inter[p][1], xi - 1));
      values[k + 3] = static_cast<T>(at(r.inter[p][0], xi - 1));
      for (uint32_t i = 0; i < 4; ++i) weights[k + i] = b.weights[weight_phase(x, y)][k + i][j];
    }
    if constexpr (sizeof(T) == 1) {
      const int32_t s = linear_sum_u8(b.start[j], values, weights, b.n_base, b.inter_channels);
      sums[j] = static_cast<int16_t>(s);
      preds[j] = static_cast<T>(linear_prediction_u8(s));
    } else {
      const int32_t s =
          linear_sum_u16(b.start[j], values, weights, b.n_base + 4 * b.inter_channels, b.half);
      sums[j] = s;
      preds[j] = static_cast<T>(linear_prediction_u16(s, b.half));
    }
  }
}

// Picks each lane's table offset in order of precedence: silent lanes take the certainty table,
// then a half in per-lane mode takes its lane's own table, and only the remaining lanes compute an
// activity class from neighbours. Lanes 0 to 7 and 8 to 15 may differ in mode and context tables
// when two planes share the lanes.
template <typename T>
void context_lanes_scalar(const ContextSetup& cs, const T* prev, const uint16_t* mag_prev,
                          const uint16_t* mag_cur, uint32_t x, uint32_t y,
                          const typename LaneTypes<T>::Sum* sums, uint32_t silent,
                          uint32_t adaptive_inner, uint32_t* offsets) {
  for (uint32_t j = 0; j < 16; ++j) {
    if ((silent >> j) & 1) {
      offsets[j] = cs.certainty_offset;
      continue;
    }
    const ContextSetup& hs = half_setup(cs, j / 8);
    if (half_is_per_lane(cs, j / 8)) {
      offsets[j] = cs.lane_offset[j];
      continue;
    }
    // Row 0 keeps this fixed class, so prev and mag_prev are not read there.
    uint32_t q = kFirstRowClass;
    if (y > 0) {
      const uint32_t c = 16 * x + j;
      // The neighbour above right is at c + 16. At x = 127 that is column 128, so both
      // previous-row buffers need a readable column past the last one.
      const uint32_t n = prev[c], ne = prev[c + 16];
      const uint32_t en = mag_prev[c], ene = mag_prev[c + 16];
      // Column 0 has no left neighbours of its own: NW = N, eNW = eW = eN.
      const uint32_t nw = x == 0 ? n : prev[c - 16];
      const uint32_t enw = x == 0 ? en : mag_prev[c - 16];
      const uint32_t ew = x == 0 ? en : mag_cur[c - 16];
      // cs.shift is the bit depth minus 8, so the last argument is the bit depth itself: 10-bit
      // samples give 2 + 8 = 10.
      q = activity_class(activity(n, nw, ne, en, enw, ene, ew, cs.shift + 8));
    }
    // Without sub-classes the prediction sum is not read, and the choice rests only on the
    // previous row and the magnitude to the left.
    const uint32_t sc =
        has_sub_classes(cs.context_count) ? sub_class(((adaptive_inner >> j) & 1) != 0, sums[j]) : 0;
    // Only the offset list comes from the half's own setup; the context count and shift used above
    // come from cs for all 16 lanes.
    offsets[j] = hs.context_offset[context_index(cs.context_count, q, sc)];
  }
}

// Turns decoded residuals into samples. The order matters: the magnitude is taken from the
// residual as decoded, then come the sign adjustment, the correction from earlier planes, the
// prediction and last the palette override.
template <typename T>
void reconstruct_lanes_scalar(const ReconPlane<T>& p, uint32_t x,
                              const typename LaneTypes<T>::Residual* residuals, const T* preds,
                              const typename LaneTypes<T>::Sum* sums, uint32_t negate,
                              uint32_t palette) {
  // Selects the coefficient set by column half: columns 0 to 63 use set 0 and 64 to 127 use set 1,
  // so x must stay below 128.
  const uint32_t hh = x >> 6;
  int32_t entering[16];  // residuals entering reconstruction, for correct == 3
  for (uint32_t j = 0; j < 16; ++j) {
    int32_t r = residuals[j];
    // Stored before any adjustment, because context_lanes_scalar takes these values as its
    // activity input for the next column and the next row.
    if (p.mags != nullptr) p.mags[16 * x + j] = static_cast<uint16_t>(residual_magnitude(r));
    // The negation wraps in 8 bits: 5 becomes -5, while -128 stays -128.
    if (((negate >> j) & 1) && sign_adjusted(sums[j]))
      r = static_cast<int8_t>(static_cast<uint8_t>(-r));
    if (p.correct == 1) {
      const int32_t c10 = p.coeff[hh][0][j];
      r = sizeof(T) == 1 ? correct_plane1_u8(p.r0[j], r, c10)
                         : correct_plane1_u16(p.r0[j], r, c10, p.half);
    } else if (p.correct == 2) {
      const int32_t c20 = p.coeff[hh][0][j];
      const int32_t c21 = p.coeff[hh][1][j];
      // r0 and r1 hold what the earlier planes wrote through r_out, so plane 1's residual arrives
      // here already corrected from plane 0.
      r = sizeof(T) == 1 ? correct_plane2_u8(p.r0[j], p.r1[j], r, c20, c21)
                         : correct_plane2_u16(p.r0[j], p.r1[j], r, c20, c21, p.half);
    } else if (p.correct == 3 && j >= 8) {
      // Lane 11, for example, is corrected from lane 3. This works within one pass because lanes 0
      // to 7 come first and have filled their entries by then.
      r = correct_plane1_u8(entering[j - 8], r, p.coeff[hh][0][j]);
    }
    entering[j] = r;
    // r_out is indexed by lane alone and holds a single column, so later planes must use it before
    // this plane moves to the next column.
    if (p.r_out != nullptr) p.r_out[j] = static_cast<typename LaneTypes<T>::Residual>(r);
    T v;
    if constexpr (sizeof(T) == 1) {
      v = reconstruct_u8(preds[j], r);
    } else {
      v = reconstruct_u16(preds[j], r, p.mask);
    }
    // The palette sample replaces only the stored sample; the magnitude and r_out above still come
    // from the residual.
    if ((palette >> j) & 1) v = p.palette[j][x];
    p.row[16 * x + j] = v;
    // Repeats the first sample into columns -3 to -1, so later taps that reach past the left edge
    // read column 0's value. The row needs 48 writable elements before its start.
    if (x == 0)
      for (int k = 1; k <= 3; ++k) p.row[-16 * k + static_cast<int>(j)] = v;
  }
}

// Lane 2, column 5 moves from src[82] to dst[261]. The full 16 x 128 block is copied whatever the
// tile size, so both buffers must hold 2048 samples and must not overlap.
template <typename T>
void transpose_lanes_scalar(const T* src, T* dst) {
  for (uint32_t x = 0; x < 128; ++x)
    for (uint32_t j = 0; j < 16; ++j) dst[128 * j + x] = src[16 * x + j];
}

// Writes n * channels * sizeof(T) bytes without padding. channels may be at most 4, the size of v.
template <typename T>
void write_pixels_scalar(const T* const* planes, uint32_t channels, uint32_t colour_index,
                         uint32_t bit_depth, uint32_t n, uint8_t* out) {
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t v[4];
    for (uint32_t c = 0; c < channels; ++c) v[c] = planes[c][x];
    // A fourth channel is left out of the colour transform and written as decoded.
    if (channels >= 3) {
      const Rgb rgb = inverse_colour(colour_index, v[0], v[1], v[2], bit_depth);
      v[0] = rgb.r;
      v[1] = rgb.g;
      v[2] = rgb.b;
    }
    for (uint32_t c = 0; c < channels; ++c) {
      if constexpr (sizeof(T) == 1) {
        *out++ = static_cast<uint8_t>(v[c]);
      } else {
        store_u16le(out, static_cast<uint16_t>(v[c]));
        out += 2;
      }
    }
  }
}

// The templates are defined in this source file, so other files can link only to the sample types
// instantiated explicitly here and below.
template void transpose_lanes_scalar<uint8_t>(const uint8_t*, uint8_t*);
template void transpose_lanes_scalar<uint16_t>(const uint16_t*, uint16_t*);
template void write_pixels_scalar<uint8_t>(const uint8_t* const*, uint32_t, uint32_t, uint32_t,
                                           uint32_t, uint8_t*);
template void write_pixels_scalar<uint16_t>(const uint16_t* const*, uint32_t, uint32_t, uint32_t,
                                            uint32_t, uint8_t*);
template void predict_lanes_scalar<uint8_t>(const PredictBlock<uint8_t>&,
                                            const PredictRows<uint8_t>&, uint32_t, uint32_t,
                                            uint8_t*, int16_t*);
template void predict_lanes_scalar<uint16_t>(const PredictBlock<uint16_t>&,
                                             const PredictRows<uint16_t>&, uint32_t, uint32_t,
                                             uint16_t*, int32_t*);
template void context_lanes_scalar<uint8_t>(const ContextSetup&, const uint8_t*, const uint16_t*,
                                            const uint16_t*, uint32_t, uint32_t, const int16_t*,
                                            uint32_t, uint32_t, uint32_t*);
template void context_lanes_scalar<uint16_t>(const ContextSetup&, const uint16_t*,
                                             const uint16_t*, const uint16_t*, uint32_t, uint32_t,
                                             const int32_t*, uint32_t, uint32_t, uint32_t*);
template void reconstruct_lanes_scalar<uint8_t>(const ReconPlane<uint8_t>&, uint32_t,
                                                const int8_t*, const uint8_t*, const int16_t*,
                                                uint32_t, uint32_t);
template void reconstruct_lanes_scalar<uint16_t>(const ReconPlane<uint16_t>&, uint32_t,
                                                 const int32_t*, const uint16_t*, const int32_t*,
                                                 uint32_t, uint32_t);

// Decodes one column as two independent halves of 8 lanes, each on the stream that halves names
// for it.
void decode_residuals8_scalar(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                              const uint32_t* offsets, uint32_t silent, int8_t* residuals) {
  for (uint32_t h = 0; h < 2; ++h) {
    // Skipping requires all 8 lanes to be silent. In a mixed half the silent lanes still take part
    // in the step, using the certainty table that context_lanes_scalar gave them.
    if (((silent >> (8 * h)) & 0xFF) == 0xFF) {
      for (uint32_t k = 0; k < 8; ++k) residuals[8 * h + k] = 0;
      continue;
    }
    // For block 1, block_halves gives 0x0302, so h = 1 yields s = 3: block 1, second half.
    const uint32_t s = half_stream(halves, h);
    // Each decoded byte is the residual's two's complement pattern, so symbol 255 is read back as
    // -1.
    rans_decode_half_scalar(d, s >> 1, s & 1, tables, offsets + 8 * h,
                            reinterpret_cast<uint8_t*>(residuals) + 8 * h);
  }
}

// Decodes each residual in two steps: a token, then as many extra bits as that token calls for. On
// kFail the decoder states have already advanced and residuals may be partly filled, so the column
// cannot be retried.
int decode_residuals16_scalar(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                              const uint32_t* offsets, uint32_t silent, int32_t* residuals) {
  for (uint32_t h = 0; h < 2; ++h) {
    if (((silent >> (8 * h)) & 0xFF) == 0xFF) {
      for (uint32_t k = 0; k < 8; ++k) residuals[8 * h + k] = 0;
      continue;
    }
    const uint32_t s = half_stream(halves, h);
    uint8_t tokens[8];
    rans_decode_half_scalar(d, s >> 1, s & 1, tables, offsets + 8 * h, tokens);
    uint32_t nbits[8];
    for (uint32_t k = 0; k < 8; ++k) {
      // Checked before the token is used any further, so token_extra_bits and token_value see only
      // tokens up to kMaxToken.
      if (tokens[k] > kMaxToken) return kFail;
      nbits[k] = token_extra_bits(tokens[k]);
    }
    uint32_t extra[8];
    // The extra bits come from the same half of the companion block: with 8 blocks and s = 3,
    // tokens use block 1 and extra bits block 5. This step must follow the token step, which
    // determines nbits.
    rans_decode_uniform_half_scalar(d, (s >> 1) + d->blocks / 2, s & 1, nbits, extra);
    for (uint32_t k = 0; k < 8; ++k)
      residuals[8 * h + k] = zigzag_decode(token_value(tokens[k], extra[k]));
  }
  return kOk;
}

// Tries to express each offset as a byte count of 4096-entry steps above the first one. With a
// base of 8192, an offset of 20480 gives 12288 / 4096 = 3. It must run again whenever
// context_offset or context_count changes.
void index_context_offsets(ContextSetup* cs) {
  cs->context_base = cs->context_offset[0];
  cs->indexed = true;
  for (uint32_t k = 0; k < 48; ++k) cs->context_table[k] = 0;
  for (uint32_t k = 0; k < cs->context_count; ++k) {
    const uint32_t d = cs->context_offset[k] - cs->context_base;
    // The subtraction is unsigned and wraps for an offset below the base, hence the separate
    // comparison. The limit of 255 keeps the step count within a byte.
    if (cs->context_offset[k] < cs->context_base || d % 4096 != 0 || d / 4096 > 255) {
      // Entries before the failing one stay filled, so context_table means something only while
      // indexed is true.
      cs->indexed = false;
      return;
    }
    cs->context_table[k] = static_cast<uint8_t>(d / 4096);
  }
}

// Chains the four steps for one column. Prediction comes first because its sums feed both the
// table choice and the sign adjustment, and the tables must be chosen before the rANS step can
// decode.
template <typename T>
int decode_column_scalar(const ColumnJob<T>& job, uint32_t x, uint32_t y, uint32_t halves,
                         uint32_t silent, uint32_t adaptive_inner, uint32_t negate,
                         uint32_t palette) {
  T preds[16];
  typename LaneTypes<T>::Sum sums[16];
  uint32_t offsets[16];
  typename LaneTypes<T>::Residual residuals[16];
  predict_lanes_scalar<T>(*job.block, job.rows, x, y, preds, sums);
  // rows[1] serves as the previous row here too. On row 0 it is not a real previous row, but the
  // context step does not read it when y is 0.
  context_lanes_scalar<T>(*job.contexts, job.rows.rows[1], job.mag_prev, job.mag_cur, x, y, sums,
                          silent, adaptive_inner, offsets);
  if constexpr (sizeof(T) == 1) {
    decode_residuals8_scalar(job.rans, halves, job.tables, offsets, silent, residuals);
  } else {
    // Failing here skips reconstruction, so this plane's samples and magnitudes at column x are
    // left unwritten.
    if (decode_residuals16_scalar(job.rans, halves, job.tables, offsets, silent,
                                  residuals) != kOk)
      return kFail;
  }
  reconstruct_lanes_scalar<T>(job.recon, x, residuals, preds, sums, negate, palette);
  return kOk;
}

template int decode_column_scalar<uint8_t>(const ColumnJob<uint8_t>&, uint32_t, uint32_t,
                                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
template int decode_column_scalar<uint16_t>(const ColumnJob<uint16_t>&, uint32_t, uint32_t,
                                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

// Planes run in ascending order because inter-channel taps and residual correction read earlier
// planes at this same column. A failure stops at once, with the earlier planes' column already
// stored.
template <typename T>
int decode_columns_scalar(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x, uint32_t y,
                          const ColumnLanes<T>& lanes) {
  for (uint32_t c = 0; c < planes; ++c)
    if (decode_column_scalar<T>(jobs[c], x, y, lanes.halves[c], lanes.silent[c],
                                lanes.adaptive_inner[c], lanes.negate[c],
                                lanes.palette[c]) != kOk)
      return kFail;
  return kOk;
}

template int decode_columns_scalar<uint8_t>(const ColumnJob<uint8_t>*, uint32_t, uint32_t,
                                            uint32_t, const ColumnLanes<uint8_t>&);
template int decode_columns_scalar<uint16_t>(const ColumnJob<uint16_t>*, uint32_t, uint32_t,
                                             uint32_t, const ColumnLanes<uint16_t>&);

// The column kernel is passed as a template argument, so the loop calls it directly rather than
// through the kernel table.
template <typename T>
int decode_column_run_scalar(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x0, uint32_t x1,
                             uint32_t y, const ColumnLanes<T>* lanes, bool side_by_side) {
  return decode_run_by_columns<T, decode_columns_scalar<T>>(jobs, planes, x0, x1, y, lanes,
                                                            side_by_side);
}

template int decode_column_run_scalar<uint8_t>(const ColumnJob<uint8_t>*, uint32_t, uint32_t,
                                               uint32_t, uint32_t, const ColumnLanes<uint8_t>*,
                                               bool);
template int decode_column_run_scalar<uint16_t>(const ColumnJob<uint16_t>*, uint32_t, uint32_t,
                                                uint32_t, uint32_t, const ColumnLanes<uint16_t>*,
                                                bool);

// The initialisers are positional and must follow the member order of DecodeKernelsOf.
static DecodeKernels scalar_decode_kernels() {
  return {{decode_column_scalar<uint8_t>, decode_columns_scalar<uint8_t>,
           decode_column_run_scalar<uint8_t>, transpose_lanes_scalar<uint8_t>,
           write_pixels_scalar<uint8_t>},
          {decode_column_scalar<uint16_t>, decode_columns_scalar<uint16_t>,
           decode_column_run_scalar<uint16_t>, transpose_lanes_scalar<uint16_t>,
           write_pixels_scalar<uint16_t>}};
}

// Starts out with the scalar set, so the table has usable entries even if init_decode_kernels is
// not called.
DecodeKernels g_decode_kernels = scalar_decode_kernels();

// Resets to the scalar set first, so a later call with a lower level also takes the AVX2 kernels
// out again. The assignments are not synchronised, so no thread may be decoding meanwhile.
void init_decode_kernels(CpuLevel level) {
  g_decode_kernels = scalar_decode_kernels();
  // With kHaveAvx2Kernels false this branch is discarded, so the AVX2 functions need declarations
  // but no definitions to link.
  if constexpr (kHaveAvx2Kernels)
    if (level >= CpuLevel::kAvx2) {
      g_decode_kernels.u8 = {decode_column_u8_avx2, decode_columns_u8_avx2,
                             decode_column_run_u8_avx2, transpose_lanes_u8_avx2,
                             write_pixels_u8_avx2};
      g_decode_kernels.u16 = {decode_column_u16_avx2, decode_columns_u16_avx2,
                              decode_column_run_u16_avx2, transpose_lanes_u16_avx2,
                              write_pixels_u16_avx2};
    }
}

}  // namespace kivor
