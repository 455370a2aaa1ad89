// Kernel table of the tile analysis: scalar by default, AVX2 twins picked
// once at start-up; filled before any worker starts, read-only afterwards.
#pragma once

#include <cstdint>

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

struct AnalysisKernels {
  FixedCosts32U8 fixed_costs32_u8;
};

extern AnalysisKernels g_analysis_kernels;

void init_analysis_kernels(CpuLevel level);

}  // namespace kivor
