// Kernel table of the rANS half steps and the 16-bit residual step built on it.
#include "bitstream/rans_kernels.h"

#include "format/geometry.h"
#include "format/tables.h"

namespace kivor {

RansKernels g_rans_kernels = {rans_decode_half_scalar, rans_decode_uniform_half_scalar,
                              rans_encode_half_scalar};

void init_rans_kernels(CpuLevel level) {
  build_lookup_tables();
  g_rans_kernels = {rans_decode_half_scalar, rans_decode_uniform_half_scalar,
                    rans_encode_half_scalar};
  if (level >= CpuLevel::kAvx2)
    g_rans_kernels = {rans_decode_half_avx2, rans_decode_uniform_half_avx2, rans_encode_half_avx2};
}

void rans_encode_block_scalar(RansEncoder* e, uint32_t block, const uint32_t* entries,
                              uint32_t skip) {
  rans_encode_half_scalar(e, block, 1, entries + 8, (skip >> 8) & 0xFFu);
  rans_encode_half_scalar(e, block, 0, entries, skip & 0xFFu);
}

int rans_decode_residuals16_half(RansDecoder* d, uint32_t block, uint32_t half,
                                 const uint32_t* tables, const uint32_t* offsets,
                                 int32_t* residuals) {
  uint8_t tokens[8];
  g_rans_kernels.decode_half(d, block, half, tables, offsets, tokens);
  uint32_t nbits[8];
  uint32_t bad = 0;
  for (uint32_t k = 0; k < 8; ++k) {
    bad |= tokens[k] > kMaxToken;
    nbits[k] = tokens[k] > kMaxToken ? 0 : token_extra_bits(tokens[k]);
  }
  if (bad) return kFail;
  uint32_t extra[8];
  g_rans_kernels.decode_uniform_half(d, block + d->blocks / 2, half, nbits, extra);
  for (uint32_t k = 0; k < 8; ++k) residuals[k] = zigzag_decode(token_value(tokens[k], extra[k]));
  return kOk;
}

}  // namespace kivor
