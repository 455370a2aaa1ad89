// WebAssembly SIMD twins of the group decoder's kernels
// (bitstream/dec_kernels.h), for the browser build only.
#pragma once

#include <cstdint>

#include "bitstream/dec_kernels.h"

namespace kivor {

// Works on sixteen lanes of one column, stored side by side. The row pointers must be readable a
// few columns before x, even at x = 0. preds and sums must equal the scalar kernel's in every
// lane, constant and MED lanes included, and sums saturate to 16 bits.
void predict_lanes_u8_simd128(const PredictBlock<uint8_t>& b, const PredictRows<uint8_t>& r,
                              uint32_t x, uint32_t y, uint8_t* preds, int16_t* sums);
// index_context_offsets must have run on cs after its last change, since it decides between
// indexed and gathered look-up. When cs.upper is set, lanes 8 to 15 take their contexts from that
// second setup.
void context_lanes_u8_simd128(const ContextSetup& cs, const uint8_t* prev,
                              const uint16_t* mag_prev, const uint16_t* mag_cur, uint32_t x,
                              uint32_t y, const int16_t* sums, uint32_t silent,
                              uint32_t adaptive_inner, uint32_t* offsets);
// p.mags and p.r_out may be null when those outputs are not wanted. With p.correct at 3, lanes 8
// to 15 are corrected from lanes 0 to 7, whose own coefficients must be 0.
void reconstruct_lanes_u8_simd128(const ReconPlane<uint8_t>& p, uint32_t x,
                                  const int8_t* residuals, const uint8_t* preds,
                                  const int16_t* sums, uint32_t negate, uint32_t palette);
// halves packs two half-block indices, one per byte: half 0 of blocks 0 and 1 is 0x0200.
void decode_residuals8_simd128(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                               const uint32_t* offsets, uint32_t silent, int8_t* residuals);
// The sample of lane 5 in column 2 moves from src[37] to dst[642], as a lane has 128 columns.
void transpose_lanes_u8_simd128(const uint8_t* src, uint8_t* dst);
// Bytes of out past the n-th pixel must stay untouched.
void write_pixels_u8_simd128(const uint8_t* const* planes, uint32_t channels,
                             uint32_t colour_index, uint32_t bit_depth, uint32_t n, uint8_t* out);
[[nodiscard]] int decode_column_u8_simd128(const ColumnJob<uint8_t>& job, uint32_t x, uint32_t y,
                                           uint32_t halves, uint32_t silent,
                                           uint32_t adaptive_inner, uint32_t negate,
                                           uint32_t palette);
[[nodiscard]] int decode_columns_u8_simd128(const ColumnJob<uint8_t>* jobs, uint32_t planes,
                                            uint32_t x, uint32_t y,
                                            const ColumnLanes<uint8_t>& lanes);

void predict_lanes_u16_simd128(const PredictBlock<uint16_t>& b, const PredictRows<uint16_t>& r,
                               uint32_t x, uint32_t y, uint16_t* preds, int32_t* sums);
// cs.shift is the bit depth less 8, so 4 for 12-bit samples.
void context_lanes_u16_simd128(const ContextSetup& cs, const uint16_t* prev,
                               const uint16_t* mag_prev, const uint16_t* mag_cur, uint32_t x,
                               uint32_t y, const int32_t* sums, uint32_t silent,
                               uint32_t adaptive_inner, uint32_t* offsets);
// Residuals can reach 98304 in magnitude, hence 32-bit lanes. Palette entries stay bytes at this
// width too.
void reconstruct_lanes_u16_simd128(const ReconPlane<uint16_t>& p, uint32_t x,
                                   const int32_t* residuals, const uint16_t* preds,
                                   const int32_t* sums, uint32_t negate, uint32_t palette);
// Extra bits come from block + blocks / 2: with 6 blocks, block 1 reads them from block 4. A
// rejected token gives a status other than kOk, yet d must still end up as the scalar step leaves
// it.
[[nodiscard]] int decode_residuals16_simd128(RansDecoder* d, uint32_t halves,
                                             const uint32_t* tables, const uint32_t* offsets,
                                             uint32_t silent, int32_t* residuals);
void transpose_lanes_u16_simd128(const uint16_t* src, uint16_t* dst);
void write_pixels_u16_simd128(const uint16_t* const* planes, uint32_t channels,
                              uint32_t colour_index, uint32_t bit_depth, uint32_t n,
                              uint8_t* out);
[[nodiscard]] int decode_column_u16_simd128(const ColumnJob<uint16_t>& job, uint32_t x,
                                            uint32_t y, uint32_t halves, uint32_t silent,
                                            uint32_t adaptive_inner, uint32_t negate,
                                            uint32_t palette);
[[nodiscard]] int decode_columns_u16_simd128(const ColumnJob<uint16_t>* jobs, uint32_t planes,
                                             uint32_t x, uint32_t y,
                                             const ColumnLanes<uint16_t>& lanes);

// Puts the twins into g_decode_kernels (after the scalar tables are set,
// before any decoder runs).
void use_simd128_decode_kernels();

}  // namespace kivor
