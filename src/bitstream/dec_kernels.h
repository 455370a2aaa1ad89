// Kernel table of the group decoder's per-column work on 16 lanes: the
// prediction of one column of one plane, its residual tables, and the
// reconstruction after the rANS step. The row state is lane-major (column x
// of a row holds lanes 0..15 contiguously). Scalar functions are the
// definitions; AVX2 twins live in dec_kernels_avx2.cpp. Filled by
// init_predict_kernels before any worker starts, read-only afterwards.
#pragma once

#include <cstdint>
#include <type_traits>

#include "bitstream/contexts.h"
#include "bitstream/predict.h"
#include "bitstream/rans.h"
#include "platform/cpu.h"
#include "platform/result.h"

namespace kivor {

// Per sample type: the weight, sum and residual types of 16-lane vectors.
template <typename T>
struct LaneTypes {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2);
  using Weight = std::conditional_t<sizeof(T) == 1, int8_t, int16_t>;
  using Sum = std::conditional_t<sizeof(T) == 1, int16_t, int32_t>;
  using Residual = std::conditional_t<sizeof(T) == 1, int8_t, int32_t>;
};

// What predicts the 16 lanes of one plane in one 32 x 32 column block. Each
// lane is constant (modes 6, 7), MED, or linear: fixed modes carry their
// weights on (W, N, NW, NE) and zeros elsewhere, adaptive modes their
// WeightSet; a zero weight pair leaves the saturating 8-bit sum unchanged,
// so every linear lane shares one n_base and inter_channels.
template <typename T>
struct PredictBlock {
  using Weight = typename LaneTypes<T>::Weight;
  using Sum = typename LaneTypes<T>::Sum;
  alignas(32) T constant[16];       // constant lanes: the predicted sample
  alignas(32) T constant_mask[16];  // all ones for constant lanes, else 0
  alignas(32) T med_mask[16];       // all ones for MED lanes
  alignas(32) Sum start[16];        // linear lanes: the accumulator start
  alignas(32) Weight weights[4][kMaxWeights][16];  // [weight phase][weight][lane]
  uint32_t linear_lanes;
  uint32_t n_base;          // 4 when no lane is adaptive
  uint32_t inter_channels;  // earlier planes weighed (adaptive lanes only)
  uint32_t half;
};

// Lane-major rows of the plane: rows[k] is row y - k (rows above the first
// are row 0), inter[p][0..1] rows y and y - 1 of earlier plane p; column x of
// each at pointer + 16 x, readable at columns -3 .. 130.
template <typename T>
struct PredictRows {
  const T* rows[4];
  const T* inter[2][2];
};

// Table choice of one plane for a row. When `indexed`, context_offset[k] is
// context_base + 4096 * context_table[k] for every k, which lets a vector
// kernel look the tables up with byte shuffles instead of gathers. With
// `upper` set (two planes sharing the 16 lanes, 8 each), lanes 8..15 take the
// context tables and `indexed` from *upper instead, lanes 8h .. 8h + 7 are
// per-lane by half_per_lane[h], and per_lane says whether both halves are;
// lane_offset, the certainty table, the context count and the shift are this
// one's for all 16 lanes.
struct ContextSetup {
  alignas(32) uint32_t lane_offset[16];     // per-lane mode
  alignas(32) uint32_t context_offset[kMaxContexts];  // context mode, after the fallback
  alignas(16) uint8_t context_table[48];    // entries past 35 are 0
  uint32_t context_base;
  bool indexed;
  uint32_t certainty_offset;
  uint32_t context_count;
  uint32_t shift;  // bit depth - 8
  bool per_lane;  // every lane
  const ContextSetup* upper = nullptr;
  bool half_per_lane[2] = {};
};

// The setup whose context tables serve lanes 8h .. 8h + 7.
inline const ContextSetup& half_setup(const ContextSetup& cs, uint32_t h) {
  return h != 0 && cs.upper != nullptr ? *cs.upper : cs;
}
// Whether lanes 8h .. 8h + 7 take their per-lane tables.
inline bool half_is_per_lane(const ContextSetup& cs, uint32_t h) {
  return cs.upper != nullptr ? cs.half_per_lane[h] : cs.per_lane;
}

// The word streams of a column step's two halves: lanes 8h .. 8h + 7 step on
// stream (halves >> 8h) & 0xFF, which is half s & 1 of state block s >> 1
// (its lane states and words). A plane normally takes both halves of one
// block (block_halves); two planes of at most 8 tiles may share the 16 lanes,
// each with the first half of its own block.
inline constexpr uint32_t block_halves(uint32_t block) { return 2 * block | (2 * block + 1) << 8; }
inline constexpr uint32_t half_stream(uint32_t halves, uint32_t h) {
  return (halves >> (8 * h)) & 0xFF;
}

// Reconstruction of one plane for a row. row and mags point at column 0
// of the current row (lane-major, mags column x at mags + 16 x).
template <typename T>
struct ReconPlane {
  using Residual = typename LaneTypes<T>::Residual;
  T* row = nullptr;
  uint16_t* mags = nullptr;        // null when no magnitudes are kept
  // 0 none, 1 plane 1 from r0, 2 plane 2 from r0 and r1; 3 (8-bit, planes 0
  // and 1 sharing the lanes): lanes 8..15 as plane 1 from lanes 0..7 of this
  // row, whose coefficients are 0. Lanes with coefficients 0 are unchanged.
  uint32_t correct = 0;
  const int8_t* coeff[2][2] = {};  // [column half][c10 | c20, c21]: 16 lanes each
  const Residual* r0 = nullptr;    // residuals of planes 0 and 1 entering reconstruction
  const Residual* r1 = nullptr;
  Residual* r_out = nullptr;       // this plane's, for the planes after it (or null)
  const uint8_t* palette[16] = {};  // palette lanes: row y of this plane's samples
  uint32_t mask = 0;               // 16-bit: 2^depth - 1
  uint32_t half = 0;
};

// preds[j], sums[j] of lane j at column x of row y, exactly as predict_u8 /
// predict_u16 of the lane's own block predictor (sums 0 where those give 0).
template <typename T>
using PredictLanes = void (*)(const PredictBlock<T>& b, const PredictRows<T>& r, uint32_t x,
                              uint32_t y, T* preds, typename LaneTypes<T>::Sum* sums);

// offsets[j]: the table of lane j at column x (certainty table for silent
// lanes). prev is the previous row's samples, mag_prev / mag_cur the
// magnitudes of the previous and current rows, all at column 0; sums are the
// prediction sums, adaptive_inner the lanes in an adaptive block at x, y > 0.
template <typename T>
using ContextLanes = void (*)(const ContextSetup& cs, const T* prev, const uint16_t* mag_prev,
                              const uint16_t* mag_cur, uint32_t x, uint32_t y,
                              const typename LaneTypes<T>::Sum* sums, uint32_t silent,
                              uint32_t adaptive_inner, uint32_t* offsets);

// Lane j: keeps |residual| (when mags), negates it in the `negate` lanes whose
// sum says so (8-bit sign adjustment), corrects it from the earlier planes,
// adds the prediction, takes the palette sample in `palette` lanes, and stores
// the sample at column x (and at columns -3 .. -1 when x = 0).
template <typename T>
using ReconstructLanes = void (*)(const ReconPlane<T>& p, uint32_t x,
                                  const typename LaneTypes<T>::Residual* residuals, const T* preds,
                                  const typename LaneTypes<T>::Sum* sums, uint32_t negate,
                                  uint32_t palette);

template <typename T>
void predict_lanes_scalar(const PredictBlock<T>& b, const PredictRows<T>& r, uint32_t x,
                          uint32_t y, T* preds, typename LaneTypes<T>::Sum* sums);
template <typename T>
void context_lanes_scalar(const ContextSetup& cs, const T* prev, const uint16_t* mag_prev,
                          const uint16_t* mag_cur, uint32_t x, uint32_t y,
                          const typename LaneTypes<T>::Sum* sums, uint32_t silent,
                          uint32_t adaptive_inner, uint32_t* offsets);
template <typename T>
void reconstruct_lanes_scalar(const ReconPlane<T>& p, uint32_t x,
                              const typename LaneTypes<T>::Residual* residuals, const T* preds,
                              const typename LaneTypes<T>::Sum* sums, uint32_t negate,
                              uint32_t palette);

void predict_lanes_u8_avx2(const PredictBlock<uint8_t>& b, const PredictRows<uint8_t>& r,
                           uint32_t x, uint32_t y, uint8_t* preds, int16_t* sums);
void context_lanes_u8_avx2(const ContextSetup& cs, const uint8_t* prev, const uint16_t* mag_prev,
                           const uint16_t* mag_cur, uint32_t x, uint32_t y, const int16_t* sums,
                           uint32_t silent, uint32_t adaptive_inner, uint32_t* offsets);
void reconstruct_lanes_u8_avx2(const ReconPlane<uint8_t>& p, uint32_t x, const int8_t* residuals,
                               const uint8_t* preds, const int16_t* sums, uint32_t negate,
                               uint32_t palette);
void predict_lanes_u16_avx2(const PredictBlock<uint16_t>& b, const PredictRows<uint16_t>& r,
                            uint32_t x, uint32_t y, uint16_t* preds, int32_t* sums);
void context_lanes_u16_avx2(const ContextSetup& cs, const uint16_t* prev,
                            const uint16_t* mag_prev, const uint16_t* mag_cur, uint32_t x,
                            uint32_t y, const int32_t* sums, uint32_t silent,
                            uint32_t adaptive_inner, uint32_t* offsets);
void reconstruct_lanes_u16_avx2(const ReconPlane<uint16_t>& p, uint32_t x,
                                const int32_t* residuals, const uint16_t* preds,
                                const int32_t* sums, uint32_t negate, uint32_t palette);

// Output of a row: the 16 lanes x 128 columns of one lane-major plane row
// (column x at src + 16 x) into lane rows (lane j's column x at dst[128 j + x]).
template <typename T>
using TransposeLanes = void (*)(const T* src, T* dst);

// n pixels (n <= 128) of one lane: planes[c][x] back to channels (the inverse
// colour transform `colour_index` when channels >= 3), interleaved, bps
// bytes per sample, 2-byte samples little-endian.
template <typename T>
using WritePixels = void (*)(const T* const* planes, uint32_t channels, uint32_t colour_index,
                             uint32_t bit_depth, uint32_t n, uint8_t* out);

template <typename T>
void transpose_lanes_scalar(const T* src, T* dst);
template <typename T>
void write_pixels_scalar(const T* const* planes, uint32_t channels, uint32_t colour_index,
                         uint32_t bit_depth, uint32_t n, uint8_t* out);
void transpose_lanes_u8_avx2(const uint8_t* src, uint8_t* dst);
void transpose_lanes_u16_avx2(const uint16_t* src, uint16_t* dst);
void write_pixels_u8_avx2(const uint8_t* const* planes, uint32_t channels, uint32_t colour_index,
                          uint32_t bit_depth, uint32_t n, uint8_t* out);
void write_pixels_u16_avx2(const uint16_t* const* planes, uint32_t channels,
                           uint32_t colour_index, uint32_t bit_depth, uint32_t n, uint8_t* out);

// The 8-bit residuals of one column of one plane: for each half of 8 lanes
// that is not all silent, one rANS step on its stream of `halves`, lane l
// with the table at tables + offsets[l] (rans_decode_half_scalar); the
// residuals of an all-silent half are 0 and its stream is not touched.
using DecodeResiduals8 = void (*)(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                                  const uint32_t* offsets, uint32_t silent, int8_t* residuals);
void decode_residuals8_scalar(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                              const uint32_t* offsets, uint32_t silent, int8_t* residuals);
void decode_residuals8_avx2(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                            const uint32_t* offsets, uint32_t silent, int8_t* residuals);

// The 16-bit residuals of one column of one plane: for each half that is not
// all silent, the Token step on its stream of `halves` (half h of block b,
// rans_decode_half_scalar), then the extra bits from half h of the companion
// block b + blocks / 2 (rans_decode_uniform_half_scalar), zigzag decoded; 0
// for all-silent halves.
// kFail on a Token above kMaxToken (no encoder writes one).
using DecodeResiduals16 = int (*)(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                                  const uint32_t* offsets, uint32_t silent, int32_t* residuals);
[[nodiscard]] int decode_residuals16_scalar(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                                            const uint32_t* offsets, uint32_t silent,
                                            int32_t* residuals);
[[nodiscard]] int decode_residuals16_avx2(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                                          const uint32_t* offsets, uint32_t silent,
                                          int32_t* residuals);

// Fills context_table, context_base and indexed from context_offset.
void index_context_offsets(ContextSetup* cs);

// Everything the decoder does for one column x of one plane in 16 lanes:
// prediction, table choice, the rANS step(s) on the streams of `halves`, and
// reconstruction. kFail on a rejected 16-bit Token.
template <typename T>
struct ColumnJob {
  const PredictBlock<T>* block = nullptr;
  PredictRows<T> rows{};
  const ContextSetup* contexts = nullptr;
  ReconPlane<T> recon;
  const uint16_t* mag_prev = nullptr;  // magnitudes of the previous and current rows, column 0
  const uint16_t* mag_cur = nullptr;
  RansDecoder* rans = nullptr;
  const uint32_t* tables = nullptr;
};

template <typename T>
using DecodeColumn = int (*)(const ColumnJob<T>& job, uint32_t x, uint32_t y,
                             uint32_t halves, uint32_t silent, uint32_t adaptive_inner,
                             uint32_t negate, uint32_t palette);

template <typename T>
[[nodiscard]] int decode_column_scalar(const ColumnJob<T>& job, uint32_t x, uint32_t y,
                                       uint32_t halves, uint32_t silent,
                                       uint32_t adaptive_inner, uint32_t negate, uint32_t palette);
[[nodiscard]] int decode_column_u8_avx2(const ColumnJob<uint8_t>& job, uint32_t x, uint32_t y,
                                        uint32_t halves, uint32_t silent,
                                        uint32_t adaptive_inner, uint32_t negate,
                                        uint32_t palette);
[[nodiscard]] int decode_column_u16_avx2(const ColumnJob<uint16_t>& job, uint32_t x, uint32_t y,
                                         uint32_t halves, uint32_t silent,
                                         uint32_t adaptive_inner, uint32_t negate,
                                         uint32_t palette);

// Column x of `planes` planes: the same as decode_column for planes 0, 1,
// ... in turn. A vector twin may run the planes' steps side by side where
// that cannot change a result: a plane's table choice and rANS steps read no
// other plane, and without inter-channel taps neither does its prediction
// (only the correction in the reconstruction reads earlier planes). With
// `tables_first` (allowed only when no table choice reads a prediction sum,
// E = 12) every plane's tables and rANS steps may even come before the
// predictions, which then may read earlier planes of column x. Per plane c:
// halves[c], silent[c], adaptive_inner[c], negate[c], palette[c]. On
// kFail (the record is rejected) the samples of column x are unspecified.
template <typename T>
struct ColumnLanes {
  uint32_t halves[4];
  uint32_t silent[4];
  uint32_t adaptive_inner[4];
  uint32_t negate[4];
  uint32_t palette[4];
  bool tables_first;
};
template <typename T>
using DecodeColumns = int (*)(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x, uint32_t y,
                              const ColumnLanes<T>& lanes);

template <typename T>
[[nodiscard]] int decode_columns_scalar(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x,
                                        uint32_t y, const ColumnLanes<T>& lanes);
[[nodiscard]] int decode_columns_u8_avx2(const ColumnJob<uint8_t>* jobs, uint32_t planes,
                                         uint32_t x, uint32_t y,
                                         const ColumnLanes<uint8_t>& lanes);
[[nodiscard]] int decode_columns_u16_avx2(const ColumnJob<uint16_t>* jobs, uint32_t planes,
                                          uint32_t x, uint32_t y,
                                          const ColumnLanes<uint16_t>& lanes);

// Columns x0 .. x1 - 1 (x0 < x1 <= 128) in turn: the same as decode_columns
// at each x with lanes[x & 1] (even and odd columns differ in their state
// blocks when there are fewer than 3 planes). Only with `side_by_side` (the
// caller's guarantee that decode_columns's reordering cannot change a result)
// may a vector twin run a column's planes side by side; otherwise they go one
// after another as in decode_column. A run spares the per-column set-up of
// jobs, lanes and constants; the caller ends one wherever a job or a lane mask
// changes. Planes sharing their lanes (an upper context setup, correction
// mode 3) come in runs of at most 3 planes.
template <typename T>
using DecodeColumnRun = int (*)(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x0,
                                uint32_t x1, uint32_t y, const ColumnLanes<T>* lanes,
                                bool side_by_side);

// A run as its columns one after another through a column kernel: the
// scalar run, and the run of a kernel set without a run kernel of its own.
template <typename T, DecodeColumns<T> columns>
[[nodiscard]] int decode_run_by_columns(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x0,
                                        uint32_t x1, uint32_t y, const ColumnLanes<T>* lanes,
                                        bool side_by_side) {
  (void)side_by_side;  // the definition always goes plane by plane
  for (uint32_t x = x0; x < x1; ++x)
    if (columns(jobs, planes, x, y, lanes[x & 1]) != kOk) return kFail;
  return kOk;
}

template <typename T>
[[nodiscard]] int decode_column_run_scalar(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x0,
                                           uint32_t x1, uint32_t y, const ColumnLanes<T>* lanes,
                                           bool side_by_side);
[[nodiscard]] int decode_column_run_u8_avx2(const ColumnJob<uint8_t>* jobs, uint32_t planes,
                                            uint32_t x0, uint32_t x1, uint32_t y,
                                            const ColumnLanes<uint8_t>* lanes, bool side_by_side);
[[nodiscard]] int decode_column_run_u16_avx2(const ColumnJob<uint16_t>* jobs, uint32_t planes,
                                             uint32_t x0, uint32_t x1, uint32_t y,
                                             const ColumnLanes<uint16_t>* lanes,
                                             bool side_by_side);

template <typename T>
struct DecodeKernelsOf {
  DecodeColumn<T> column;
  DecodeColumns<T> columns;
  DecodeColumnRun<T> run;
  TransposeLanes<T> transpose;
  WritePixels<T> write_pixels;
};

struct DecodeKernels {
  DecodeKernelsOf<uint8_t> u8;
  DecodeKernelsOf<uint16_t> u16;
};

extern DecodeKernels g_decode_kernels;

void init_decode_kernels(CpuLevel level);

}  // namespace kivor
