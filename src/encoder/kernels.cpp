// Kernel table of the residual coder and the scalar entry builders that
// define what the vector twins compute.
#include "encoder/kernels.h"

#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"

namespace kivor {

// All 16 lanes are the common case; a constant mask keeps their loop free
// of the lane test.
template <bool kAllLanes>
static void build_entry_columns(const uint8_t* sym, const uint8_t* ctx, const uint32_t* tables,
                                const uint32_t* lane_base, uint32_t (*entries)[16],
                                uint16_t* bad, uint32_t columns, uint32_t lanes) {
  for (uint32_t x = 0; x < columns; ++x) {
    uint32_t zero = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      if (!kAllLanes && !((lanes >> j) & 1)) continue;
      // A context picks one of the consecutive 256-entry tables that start at lane_base[j]:
      // context 3 with symbol 5 at lane_base 0 reads tables[773]. Without contexts the lane's base
      // alone selects the table.
      const uint32_t slot = ctx != nullptr ? ctx[j * 128 + x] * 256u : 0u;
      const uint32_t e = tables[lane_base[j] + slot + sym[j * 128 + x]];
      entries[x][j] = e;
      // Frequency 0 means the symbol cannot be coded; the lane is flagged and the loop carries on.
      zero |= static_cast<uint32_t>((e & 0xFFFF) == 0) << j;
    }
    // Plain assignment drops whatever an earlier row left here, so this builder has to run before
    // build_extra_entries_scalar, which ORs its own bits into the same bad[x].
    bad[x] = static_cast<uint16_t>(zero);
  }
}

void build_entries_scalar(const uint8_t* sym, const uint8_t* ctx, const uint32_t* tables,
                          const uint32_t* lane_base, uint32_t (*entries)[16], uint16_t* bad,
                          uint32_t columns, uint32_t lanes) {
  if (lanes == 0xFFFF)
    build_entry_columns<true>(sym, ctx, tables, lane_base, entries, bad, columns, lanes);
  else
    build_entry_columns<false>(sym, ctx, tables, lane_base, entries, bad, columns, lanes);
}

void build_extra_entries_scalar(const uint8_t* sym, const uint16_t* ext, uint32_t (*extra)[16],
                                uint16_t* bad, uint16_t* identity, uint32_t columns,
                                uint32_t lanes) {
  for (uint32_t x = 0; x < columns; ++x) {
    uint32_t big = 0;
    uint32_t same = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      if (!((lanes >> j) & 1)) continue;
      const uint32_t t = sym[j * 128 + x];
      uint32_t e = kIdentityEntry;
      // A Token above kMaxToken keeps the identity entry, so its lane is set in both bad and
      // identity. Token 64 has 2 extra bits and gets frequency 1024; Token 80 has 3 and gets 512.
      if (t > kMaxToken) big |= 1u << j;
      else if (t >= 64) e = uniform_entry(token_extra_bits(t), ext[j * 128 + x]);
      extra[x][j] = e;
      same |= static_cast<uint32_t>(e == kIdentityEntry) << j;
    }
    bad[x] = static_cast<uint16_t>(bad[x] | big);
    identity[x] = static_cast<uint16_t>(same);
  }
}

EncoderKernels g_encoder_kernels = {build_entries_scalar, build_extra_entries_scalar,
                                    rans_encode_steps_scalar, rans_encode_steps_scalar};

void init_encoder_kernels(CpuLevel level) {
  // The scalar set goes in first, so a level below kAvx2 still leaves a complete table.
  g_encoder_kernels = {build_entries_scalar, build_extra_entries_scalar, rans_encode_steps_scalar,
                       rans_encode_steps_scalar};
  // The discarded branch of if constexpr needs the AVX2 functions declared but not defined, so a
  // build without them still links.
  if constexpr (kHaveAvx2Kernels)
    if (level >= CpuLevel::kAvx2)
      g_encoder_kernels = {build_entries_avx2, build_extra_entries_avx2, rans_encode_steps_avx2,
                           rans_encode_steps_narrow_avx2};
}

}  // namespace kivor
