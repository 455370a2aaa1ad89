// Kernel table of the rANS encode half step and table building, and the
// scalar block step.
#include "bitstream/rans_kernels.h"

#include "format/geometry.h"
#include "format/tables.h"

namespace kivor {

// Constant-initialized with the scalar pair, so neither pointer is null even before
// init_rans_kernels runs.
RansKernels g_rans_kernels = {rans_encode_half_scalar, build_rans_table};

void init_rans_kernels(CpuLevel level) {
  build_lookup_tables();
  g_rans_kernels = {rans_encode_half_scalar, build_rans_table};
  // When the constant is false this branch is discarded, so the AVX2 functions need no definition
  // at link time.
  if constexpr (kHaveAvx2Kernels)
    if (level >= CpuLevel::kAvx2) g_rans_kernels = {rans_encode_half_avx2, build_rans_table_avx2};
}

void rans_encode_block_scalar(RansEncoder* e, uint32_t block, const uint32_t* entries,
                              uint32_t skip) {
  // A skip of 0x0F02 gives this half 0x0F, skipping lanes 8 to 11, and the other half 0x02,
  // skipping lane 1.
  rans_encode_half_scalar(e, block, 1, entries + 8, (skip >> 8) & 0xFFu);
  rans_encode_half_scalar(e, block, 0, entries, skip & 0xFFu);
}

void rans_encode_steps_scalar(RansEncoder* e, const RansBlockStep* steps, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    rans_encode_block_scalar(e, steps[i].block, steps[i].entries, steps[i].skip);
}

}  // namespace kivor
