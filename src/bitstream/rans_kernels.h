// Kernel table of the rANS encode half step and the decoder's table building:
// scalar by default, the AVX2 twins picked once at start-up. Filled before any
// worker starts; read-only afterwards. Also the AVX2 twins of the steps the
// column kernels call.
#pragma once

#include <cstdint>

#include "bitstream/rans.h"
#include "platform/cpu.h"

namespace kivor {

struct RansKernels {
  void (*encode_half)(RansEncoder* e, uint32_t block, uint32_t half, const uint32_t* entries,
                      uint32_t skip);
  // build_rans_table: the decoder builds up to 64 tables of 4096 entries per group.
  void (*build_table)(const uint16_t freq[256], uint32_t bytes_per_sample, uint32_t* table);
};

extern RansKernels g_rans_kernels;

// AVX2 twins of the scalar steps of rans.h (rans_avx2.cpp). The 16-bit
// residual step of the group decoder takes its extra bits with the uniform one.
void rans_decode_uniform_half_avx2(RansDecoder* d, uint32_t block, uint32_t half,
                                   const uint32_t* nbits, uint32_t* bits);
void rans_encode_half_avx2(RansEncoder* e, uint32_t block, uint32_t half, const uint32_t* entries,
                           uint32_t skip);
void build_rans_table_avx2(const uint16_t freq[256], uint32_t bytes_per_sample, uint32_t* table);

// Both halves of `block`, lanes 8 .. 15 first, with entries[j] and bit j of
// `skip` for lane j: the same as rans_encode_half_scalar on half 1, then half 0.
void rans_encode_block_scalar(RansEncoder* e, uint32_t block, const uint32_t* entries,
                              uint32_t skip);
void rans_encode_block_avx2(RansEncoder* e, uint32_t block, const uint32_t* entries,
                            uint32_t skip);

// One block step of a walk: rans_encode_block on `block` with entries[0..15]
// and `skip`.
struct RansBlockStep {
  const uint32_t* entries;
  uint32_t block;
  uint32_t skip;
};

// steps[0 .. n - 1] in turn, each the same as rans_encode_block_scalar. One
// call per row of the residual coder keeps the step's constants in registers
// and spares a call per block.
void rans_encode_steps_scalar(RansEncoder* e, const RansBlockStep* steps, uint32_t n);
void rans_encode_steps_avx2(RansEncoder* e, const RansBlockStep* steps, uint32_t n);

// The same as rans_encode_steps_scalar for steps that all skip lanes 4 .. 15
// (a group of at most 4 tiles): the vector twin codes two steps of different
// blocks side by side, so that their lanes fill one vector.
void rans_encode_steps_narrow_avx2(RansEncoder* e, const RansBlockStep* steps, uint32_t n);

// Also builds the shared lane-packing tables the vector steps read.
void init_rans_kernels(CpuLevel level);

}  // namespace kivor
