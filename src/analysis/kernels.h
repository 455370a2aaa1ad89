// Kernel table of the tile analysis: scalar by default, AVX2 twins picked
// once at start-up; filled before any worker starts, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/predict.h"  // kMaxWeights
#include "platform/cpu.h"

namespace kivor {

// Sums over 32 samples of one 8-bit row for modes 0..4 and "no prediction".
struct FixedCosts32 {
  uint64_t bits[5];  // zigzag bit lengths under MED, W, N, mean, NE
  uint64_t l1[5];    // absolute residuals under the same modes
  uint64_t bits6;    // bit lengths of v - c6
  uint64_t sum;      // the samples themselves
};

// Adds the sums of row[0..31] into *acc, every sample taken as an inner pixel
// (x > 0, y > 0): W = row[x-1], N = up[x], NW = up[x-1], NE = up[x+1]. Reads
// row[-1] and up[-1 .. 32].
using FixedCosts32U8 = void (*)(const uint8_t* row, const uint8_t* up, uint8_t c6,
                                FixedCosts32* acc);
void fixed_costs32_u8_scalar(const uint8_t* row, const uint8_t* up, uint8_t c6, FixedCosts32* acc);
void fixed_costs32_u8_avx2(const uint8_t* row, const uint8_t* up, uint8_t c6, FixedCosts32* acc);

// FixedCosts32U8 over `rows` rows of one plane: row r (< rows) at
// row + r * every * stride, the row above it stride bytes before. Reads
// as FixedCosts32U8 does on each. With from_above, column 0 of every row is
// predicted by N under every mode (the first column of a tile).
using FixedCostsRows32U8 = void (*)(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                    uint32_t every, uint8_t c6, bool from_above,
                                    FixedCosts32* acc);
void fixed_costs_rows32_u8_scalar(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                  uint32_t every, uint8_t c6, bool from_above, FixedCosts32* acc);
void fixed_costs_rows32_u8_avx2(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                uint32_t every, uint8_t c6, bool from_above, FixedCosts32* acc);

// The two sums of FixedCostsRows32U8 that the choice between MED and mode 6
// reads: bits[0] += FixedCosts32::bits[0], bits[1] += FixedCosts32::bits6.
using MedFlatBits32U8 = void (*)(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                 uint32_t every, uint8_t c6, bool from_above, uint64_t bits[2]);
void med_flat_bits32_u8_scalar(const uint8_t* row, ptrdiff_t stride, uint32_t rows, uint32_t every,
                               uint8_t c6, bool from_above, uint64_t bits[2]);
void med_flat_bits32_u8_avx2(const uint8_t* row, ptrdiff_t stride, uint32_t rows, uint32_t every,
                             uint8_t c6, bool from_above, uint64_t bits[2]);

// Adds the products d[i] * d[k] for 0 <= i <= k < n into m[i * stride + k]
// (the upper triangle of normal equations). d holds n values of at most 2^17
// in magnitude followed by three zeros; entries m[i * stride + k] for
// k < n + 3 may be touched (they gain zero).
using LsAccumulate = void (*)(const int32_t* d, uint32_t n, uint32_t stride, int64_t* m);
void ls_accumulate_scalar(const int32_t* d, uint32_t n, uint32_t stride, int64_t* m);
void ls_accumulate_avx2(const int32_t* d, uint32_t n, uint32_t stride, int64_t* m);

// The weighted differences of the least-squares statistics of 16 8-bit
// samples, columns x0 .. x0 + 15 of a row y > 0, for 8 taps without earlier
// planes (the level-2 fit): rows[k] is row y - k at column 0, readable at
// columns x0 - 2 .. x0 + 17. Column x0 + 2k goes to even[24 k .. 24 k + 7],
// column x0 + 2k + 1 to odd[24 k ..] (the sample layout of
// LsAccumulateBatch); nothing else is written. Column 0, which is no
// sample, gets zeros.
using LsSamples16U8 = void (*)(const uint8_t* const rows[4], uint32_t x0, int16_t* even,
                               int16_t* odd);
void ls_samples16_u8_scalar(const uint8_t* const rows[4], uint32_t x0, int16_t* even, int16_t* odd);
void ls_samples16_u8_avx2(const uint8_t* const rows[4], uint32_t x0, int16_t* even, int16_t* odd);

// Adds, for `count` (1..8) samples s, the products d[24 s + i] * d[24 s + k]
// for 0 <= i <= k < n (n <= 24) into m[i * stride + k]: the same sums as
// ls_accumulate of each sample in turn. Each sample holds n values of at
// most 16320 in magnitude (8-bit weighted differences) followed by zeros up
// to 24; entries m[i * stride + k] for k < 8 * ceil(n / 8) may be touched
// (they gain zero). The bound keeps the sums of 8 products inside 32 bits.
inline constexpr uint32_t kLsBatch = 8;
inline constexpr uint32_t kLsBatchStride = 24;
using LsAccumulateBatch = void (*)(const int16_t* d, uint32_t count, uint32_t n, uint32_t stride,
                                   int64_t* m);
void ls_accumulate_batch_scalar(const int16_t* d, uint32_t count, uint32_t n, uint32_t stride,
                                int64_t* m);
void ls_accumulate_batch_avx2(const int16_t* d, uint32_t count, uint32_t n, uint32_t stride,
                              int64_t* m);

// Adds the zigzag bit lengths and the absolute values of the 32 wrapped
// residuals v[x] - p[x] (signed bytes) to *bits and *l1.
using ResidualCosts32U8 = void (*)(const uint8_t* v, const uint8_t* p, uint64_t* bits,
                                   uint64_t* l1);
void residual_costs32_u8_scalar(const uint8_t* v, const uint8_t* p, uint64_t* bits, uint64_t* l1);
void residual_costs32_u8_avx2(const uint8_t* v, const uint8_t* p, uint64_t* bits, uint64_t* l1);

// Symbols of one 8-bit row of 128 residuals (signed bytes held in int16):
// each residual whose adj bit 0 is set is negated (as a byte) first; sym[x]
// gets its zigzag code and mag[x] its magnitude (128 for -128). any[q] is
// set non-zero when column block q holds a non-zero symbol, and *max_symbol
// is raised to the largest symbol. A null adj negates nothing; a null mag
// skips the magnitudes (only contexts read them).
using Symbols128U8 = void (*)(const int16_t* res, const uint8_t* adj, uint8_t* sym, uint8_t* mag,
                              uint32_t any[4], int32_t* max_symbol);
void symbols128_u8_scalar(const int16_t* res, const uint8_t* adj, uint8_t* sym, uint8_t* mag,
                          uint32_t any[4], int32_t* max_symbol);
void symbols128_u8_avx2(const int16_t* res, const uint8_t* adj, uint8_t* sym, uint8_t* mag,
                        uint32_t any[4], int32_t* max_symbol);

// Residuals (signed bytes held in int16) of row[0..31] under the fixed mode
// `mode` (0 MED, 1 W, 2 N, 3 floor of the mean, 4 NE; 6 and 7 predict
// `constant`), every sample taken as an inner pixel as in FixedCosts32U8.
void fixed_residuals32_u8_scalar(const uint8_t* row, const uint8_t* up, uint32_t mode,
                                 uint8_t constant, int16_t* out);

// fixed_residuals32_u8_scalar over `rows` consecutive rows of one plane: row
// r at row + r * stride (the row above it stride bytes before), its
// residuals at out + r * out_stride.
using FixedResidualsRows32U8 = void (*)(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                        uint32_t mode, uint8_t constant, int16_t* out,
                                        ptrdiff_t out_stride);
void fixed_residuals_rows32_u8_scalar(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                      uint32_t mode, uint8_t constant, int16_t* out,
                                      ptrdiff_t out_stride);
void fixed_residuals_rows32_u8_avx2(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                    uint32_t mode, uint8_t constant, int16_t* out,
                                    ptrdiff_t out_stride);

// The weights of AdaptiveRowU8 for one pair of weight sets, prepared once
// for the rows they predict: the sets themselves (copied, so that reused
// storage cannot change them), and the tap pairs in the order linear_sum_u8
// adds them, each pair's two taps as a row (0..3 own rows y - k, 4 + q the
// q-th row of `inter`) and a column offset, its four weights (even i, even
// k, odd i, odd k) packed as bytes.
struct AdaptiveWeightsU8 {
  int16_t even[kMaxWeights], odd[kMaxWeights];
  uint32_t n_base, inter_channels;
  uint32_t pairs;
  uint8_t row_a[14], row_b[14];
  int8_t dx_a[14], dx_b[14];
  uint32_t packed[14];
};
void prepare_adaptive_u8(const int16_t* even, const int16_t* odd, uint32_t n_base,
                         uint32_t inter_channels, AdaptiveWeightsU8* w);

// 8-bit least-squares sums S (linear_sum_u8 with start 32) and predictions of
// columns 0..127 of one row, every column taken as an inner pixel: rows[k] is
// row y - k of the plane, inter[2p + k] row y - k of earlier plane p; all
// readable at columns -3 .. 131. Even columns weigh with w.even, odd ones
// with w.odd (n_base + 4 * inter_channels weights, each within -127..127).
// A null sums skips the sums.
using AdaptiveRowU8 = void (*)(const uint8_t* const* rows, const uint8_t* const* inter,
                               const AdaptiveWeightsU8& w, uint8_t* pred, int16_t* sums);
void adaptive_row_u8_scalar(const uint8_t* const* rows, const uint8_t* const* inter,
                            const AdaptiveWeightsU8& w, uint8_t* pred, int16_t* sums);
void adaptive_row_u8_avx2(const uint8_t* const* rows, const uint8_t* const* inter,
                          const AdaptiveWeightsU8& w, uint8_t* pred, int16_t* sums);

// Raw contexts of columns 0..127 of an 8-bit row y > 0 (E = 12 or 36): the
// activity class of (N, NW, NE, eN, eNW, eNE, eW) with prow the row above,
// mp its magnitudes and mc this row's, plus the sub-class adj[x] >> 1 when
// E = 36 (adj is unread, and may be null, when E = 12). Column 0 takes its left neighbours from index -1, which the
// caller sets (prow[-1] = prow[0], mp[-1] = mc[-1] = mp[0]). Reads prow,
// mp at -1 .. 128 and mc at -1 .. 126.
using Contexts128U8 = void (*)(const uint8_t* prow, const uint8_t* mp, const uint8_t* mc,
                               const uint8_t* adj, uint32_t context_count, uint8_t* ctx);
void contexts128_u8_scalar(const uint8_t* prow, const uint8_t* mp, const uint8_t* mc,
                           const uint8_t* adj, uint32_t context_count, uint8_t* ctx);
void contexts128_u8_avx2(const uint8_t* prow, const uint8_t* mp, const uint8_t* mc,
                         const uint8_t* adj, uint32_t context_count, uint8_t* ctx);

// Inter-channel sums of 64 8-bit residuals (signed bytes held in int16) of
// planes 0, 1, 2 at the same columns: s[0..4] += S00, S01, S11, S02, S12.
using InterSums64U8 = void (*)(const int16_t* r0, const int16_t* r1, const int16_t* r2,
                               int64_t s[5]);
void inter_sums64_u8_scalar(const int16_t* r0, const int16_t* r1, const int16_t* r2, int64_t s[5]);
void inter_sums64_u8_avx2(const int16_t* r0, const int16_t* r1, const int16_t* r2, int64_t s[5]);

// Zigzag bit costs of the same 64 samples: b[0] += bits of r1, b[1] += of
// r1 corrected by c10, b[2] += of r2, b[3] += of r2 corrected by c20, c21
// (from the uncorrected r0 and r1); weights within -16..16.
using InterCosts64U8 = void (*)(const int16_t* r0, const int16_t* r1, const int16_t* r2,
                                int32_t c10, int32_t c20, int32_t c21, int64_t b[4]);
void inter_costs64_u8_scalar(const int16_t* r0, const int16_t* r1, const int16_t* r2, int32_t c10,
                             int32_t c20, int32_t c21, int64_t b[4]);
void inter_costs64_u8_avx2(const int16_t* r0, const int16_t* r1, const int16_t* r2, int32_t c10,
                           int32_t c20, int32_t c21, int64_t b[4]);

// The correction itself on the same 64 samples, in place: r1 and r2 become
// the corrected signed bytes.
using InterCorrect64U8 = void (*)(const int16_t* r0, int16_t* r1, int16_t* r2, int32_t c10,
                                  int32_t c20, int32_t c21);
void inter_correct64_u8_scalar(const int16_t* r0, int16_t* r1, int16_t* r2, int32_t c10,
                               int32_t c20, int32_t c21);
void inter_correct64_u8_avx2(const int16_t* r0, int16_t* r1, int16_t* r2, int32_t c10, int32_t c20,
                             int32_t c21);

// Planes of one full 128-pixel 8-bit tile row of 3 or 4 interleaved
// channels: the first three through colour transform `transform` (0..9, as
// forward_colour), the fourth (alpha) copied; p3 is unused for 3 channels.
using AssembleRow128U8 = void (*)(const uint8_t* src, uint32_t channels, uint32_t transform,
                                  uint8_t* p0, uint8_t* p1, uint8_t* p2, uint8_t* p3);
void assemble_row128_u8_scalar(const uint8_t* src, uint32_t channels, uint32_t transform,
                               uint8_t* p0, uint8_t* p1, uint8_t* p2, uint8_t* p3);
void assemble_row128_u8_avx2(const uint8_t* src, uint32_t channels, uint32_t transform,
                             uint8_t* p0, uint8_t* p1, uint8_t* p2, uint8_t* p3);

// Sum of the zigzag bit lengths of 32 8-bit residuals (signed bytes held in
// int16).
using ZigzagBits32I16 = uint64_t (*)(const int16_t* r);
uint64_t zigzag_bits32_i16_scalar(const int16_t* r);
uint64_t zigzag_bits32_i16_avx2(const int16_t* r);

// Tokens of one 16-bit row of 128 wrapped residuals (-2^15 .. 2^15 - 1),
// those at columns >= end taken as 0 (samples outside the image): sym[x]
// gets the Token of the zigzag code z, ext[x] its extra bits (the low n - 4
// bits of z >= 64, n = floor(log2 z); else 0), mag[x] = |r|. any[q] is set
// non-zero when column block q holds a non-zero token, and *max_symbol is
// raised to the largest token.
using Tokens128U16 = void (*)(const int16_t* res, uint32_t end, uint8_t* sym, uint16_t* ext,
                              uint16_t* mag, uint32_t any[4], int32_t* max_symbol);
void tokens128_u16_scalar(const int16_t* res, uint32_t end, uint8_t* sym, uint16_t* ext,
                          uint16_t* mag, uint32_t any[4], int32_t* max_symbol);
void tokens128_u16_avx2(const int16_t* res, uint32_t end, uint8_t* sym, uint16_t* ext,
                        uint16_t* mag, uint32_t any[4], int32_t* max_symbol);

// The same raw contexts for a 16-bit row y > 0 of depth 9..16 (E = 12:
// the activity class alone), with magnitudes of up to 65535 and the sum
// shifted right by depth - 8 before it is capped at 255.
using Contexts128U16 = void (*)(const uint16_t* prow, const uint16_t* mp, const uint16_t* mc,
                                uint32_t bit_depth, uint8_t* ctx);
void contexts128_u16_scalar(const uint16_t* prow, const uint16_t* mp, const uint16_t* mc,
                            uint32_t bit_depth, uint8_t* ctx);
void contexts128_u16_avx2(const uint16_t* prow, const uint16_t* mp, const uint16_t* mc,
                          uint32_t bit_depth, uint8_t* ctx);

// Sums over 16 samples of one 16-bit row (depth 9..16) for modes 0..4, 8
// (when with8) and "no prediction", every sample an inner pixel as in
// FixedCosts32U8; residuals wrap to -half .. half - 1.
struct FixedCosts16 {
  uint64_t bits[9];  // by mode; entries 5..7 untouched, 8 only with8
  uint64_t l1[9];
  uint64_t bits6;
  uint64_t sum;
};
using FixedCosts16U16 = void (*)(const uint16_t* row, const uint16_t* up, uint32_t c6,
                                 uint32_t bit_depth, bool with8, FixedCosts16* acc);
void fixed_costs16_u16_scalar(const uint16_t* row, const uint16_t* up, uint32_t c6,
                              uint32_t bit_depth, bool with8, FixedCosts16* acc);
void fixed_costs16_u16_avx2(const uint16_t* row, const uint16_t* up, uint32_t c6,
                            uint32_t bit_depth, bool with8, FixedCosts16* acc);

// FixedCosts16U16 over the 32 columns of `rows` rows of one plane: row r at
// row + r * every * stride, the row above it stride samples before. With
// from_above, column 0 of every row is predicted by N under every mode (the
// first column of a tile).
using FixedCostsRows32U16 = void (*)(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                     uint32_t every, uint32_t c6, uint32_t bit_depth, bool with8,
                                     bool from_above, FixedCosts16* acc);
void fixed_costs_rows32_u16_scalar(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                   uint32_t every, uint32_t c6, uint32_t bit_depth, bool with8,
                                   bool from_above, FixedCosts16* acc);
void fixed_costs_rows32_u16_avx2(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                 uint32_t every, uint32_t c6, uint32_t bit_depth, bool with8,
                                 bool from_above, FixedCosts16* acc);

// Sampled 8-bit pixels of the colour costs as planes: position k = 0 the
// pixel, 1 its W, 2 its N, 3 its NW; n (<= 32) samples.
struct ColourSamples8 {
  uint8_t r[4][32], g[4][32], b[4][32];
};
// Adds, for each of the ten plane kinds of colour_choice.cpp, the zigzag
// bit lengths of the n samples' residuals into kind[]: predicted from W
// alone when left_only, else by MED of W, N, NW (positions 2, 3 unread).
using ColourKindCosts8 = void (*)(const ColourSamples8* s, uint32_t n, bool left_only,
                                  uint64_t kind[10]);
void colour_kind_costs8_scalar(const ColourSamples8* s, uint32_t n, bool left_only,
                               uint64_t kind[10]);
void colour_kind_costs8_avx2(const ColourSamples8* s, uint32_t n, bool left_only,
                             uint64_t kind[10]);

// The same for n (<= 16) sampled 16-bit pixels of depth 9..16, always
// predicted by MED.
struct ColourSamples16 {
  uint16_t r[4][16], g[4][16], b[4][16];
};
using ColourKindCosts16 = void (*)(const ColourSamples16* s, uint32_t n, uint32_t bit_depth,
                                   uint64_t kind[10]);
void colour_kind_costs16_scalar(const ColourSamples16* s, uint32_t n, uint32_t bit_depth,
                                uint64_t kind[10]);
void colour_kind_costs16_avx2(const ColourSamples16* s, uint32_t n, uint32_t bit_depth,
                              uint64_t kind[10]);

// 16-bit twins (depth 9..16) of fixed_residuals_rows32_u8 and
// residual_costs32_u8: residuals wrap to -half .. half - 1 (half =
// 2^(bit_depth - 1)), held in int16. Fixed modes as FixedResiduals32U8, plus
// 8, W + N - NW clamped to 0 .. 2^bit_depth - 1.
using FixedResidualsRows32U16 = void (*)(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                         uint32_t mode, uint32_t constant, uint32_t bit_depth,
                                         int16_t* out, ptrdiff_t out_stride);
void fixed_residuals_rows32_u16_scalar(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                       uint32_t mode, uint32_t constant, uint32_t bit_depth,
                                       int16_t* out, ptrdiff_t out_stride);
void fixed_residuals_rows32_u16_avx2(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                     uint32_t mode, uint32_t constant, uint32_t bit_depth,
                                     int16_t* out, ptrdiff_t out_stride);
using ResidualCosts32U16 = void (*)(const uint16_t* v, const uint16_t* p, uint32_t bit_depth,
                                    uint64_t* bits, uint64_t* l1);
void residual_costs32_u16_scalar(const uint16_t* v, const uint16_t* p, uint32_t bit_depth,
                                 uint64_t* bits, uint64_t* l1);
void residual_costs32_u16_avx2(const uint16_t* v, const uint16_t* p, uint32_t bit_depth,
                               uint64_t* bits, uint64_t* l1);

// linear_prediction_u16 of 128 16-bit least-squares sums.
using LinearPredictions128U16 = void (*)(const int32_t* sums, uint32_t half, uint16_t* pred);
void linear_predictions128_u16_scalar(const int32_t* sums, uint32_t half, uint16_t* pred);
void linear_predictions128_u16_avx2(const int32_t* sums, uint32_t half, uint16_t* pred);

// forward_colour_row of one 16-bit tile row (depth 9..16): planes r, g, b
// through transform `transform` (0..9) into p0, p1, p2, which may be r, g,
// b themselves.
using ForwardColour128U16 = void (*)(uint32_t transform, const uint16_t* r, const uint16_t* g,
                                     const uint16_t* b, uint32_t bit_depth, uint16_t* p0,
                                     uint16_t* p1, uint16_t* p2);
void forward_colour128_u16_scalar(uint32_t transform, const uint16_t* r, const uint16_t* g,
                                  const uint16_t* b, uint32_t bit_depth, uint16_t* p0,
                                  uint16_t* p1, uint16_t* p2);
void forward_colour128_u16_avx2(uint32_t transform, const uint16_t* r, const uint16_t* g,
                                const uint16_t* b, uint32_t bit_depth, uint16_t* p0,
                                uint16_t* p1, uint16_t* p2);

// Equal neighbours of one 8-bit tile row: (row[0] == left0) plus the
// columns x = 1 .. 127 with row[x] == row[x - 1]. Reads row[-1 .. 127].
using EqualPairs128U8 = uint32_t (*)(const uint8_t* row, uint32_t left0);
uint32_t equal_pairs128_u8_scalar(const uint8_t* row, uint32_t left0);
uint32_t equal_pairs128_u8_avx2(const uint8_t* row, uint32_t left0);

struct AnalysisKernels {
  FixedCosts32U8 fixed_costs32_u8;
  LsAccumulate ls_accumulate;
  ResidualCosts32U8 residual_costs32_u8;
  Symbols128U8 symbols128_u8;
  FixedResidualsRows32U8 fixed_residuals_rows32_u8;
  AdaptiveRowU8 adaptive_row_u8;
  Contexts128U8 contexts128_u8;
  LsAccumulateBatch ls_accumulate_batch;
  InterSums64U8 inter_sums64_u8;
  InterCosts64U8 inter_costs64_u8;
  InterCorrect64U8 inter_correct64_u8;
  AssembleRow128U8 assemble_row128_u8;
  ZigzagBits32I16 zigzag_bits32_i16;
  Tokens128U16 tokens128_u16;
  Contexts128U16 contexts128_u16;
  FixedCosts16U16 fixed_costs16_u16;
  MedFlatBits32U8 med_flat_bits32_u8;
  ColourKindCosts8 colour_kind_costs8;
  LsSamples16U8 ls_samples16_u8;
  FixedCostsRows32U8 fixed_costs_rows32_u8;
  EqualPairs128U8 equal_pairs128_u8;
  FixedResidualsRows32U16 fixed_residuals_rows32_u16;
  ResidualCosts32U16 residual_costs32_u16;
  LinearPredictions128U16 linear_predictions128_u16;
  FixedCostsRows32U16 fixed_costs_rows32_u16;
  ForwardColour128U16 forward_colour128_u16;
  ColourKindCosts16 colour_kind_costs16;
};

extern AnalysisKernels g_analysis_kernels;

void init_analysis_kernels(CpuLevel level);

}  // namespace kivor
