// Kernel table of the residual coder's entry building: scalar by default,
// AVX2 twins picked once at start-up; filled before any worker starts,
// read-only afterwards.
#pragma once

#include <cstdint>

#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"
#include "platform/cpu.h"

namespace kivor {

// EncodeTable entries of `columns` columns (a multiple of 16, at most 128)
// of one row and channel: entries[x][j] =
// tables[lane_base[j] + (ctx ? 256 * ctx[j * 128 + x] : 0) + sym[j * 128 + x]]
// for the lanes j whose bit is set in `lanes` and columns x < columns of the
// planes sym and ctx (lane stride 128; ctx may be null). bad[x] gets bit j
// set where that entry has frequency 0, and 0 for other lanes, whose entries
// are not written and whose planes are not read. Nothing at or beyond
// `columns` is read or written, so a caller builds only the column quarters
// and lanes that code something: a group of a small image has only a few
// tiles, and its planes hold no others. Every index
// lane_base[j] + 256 * ctx + sym is below 65536 (at most 64 per-lane tables,
// or context tables at lane_base 0), which the AVX2 builder packs into 16 bits.
using BuildEntries = void (*)(const uint8_t* sym, const uint8_t* ctx, const uint32_t* tables,
                              const uint32_t* lane_base, uint32_t (*entries)[16], uint16_t* bad,
                              uint32_t columns, uint32_t lanes);
void build_entries_scalar(const uint8_t* sym, const uint8_t* ctx, const uint32_t* tables,
                          const uint32_t* lane_base, uint32_t (*entries)[16], uint16_t* bad,
                          uint32_t columns, uint32_t lanes);
void build_entries_avx2(const uint8_t* sym, const uint8_t* ctx, const uint32_t* tables,
                        const uint32_t* lane_base, uint32_t (*entries)[16], uint16_t* bad,
                        uint32_t columns, uint32_t lanes);

// Extra-bit entries of `columns` columns (a multiple of 16, at most 128) of
// one row and channel of a 16-bit image, for the lanes j whose bit is set in
// `lanes` as above: the uniform entry of ext[j * 128 + x] with the extra-bit
// count of Token sym[j * 128 + x] (the identity entry below Token 64 and
// above kMaxToken). bad[x] gains bit j where the Token is above kMaxToken;
// identity[x] gets bit j set where the entry is the identity entry, and 0
// for other lanes. Entries of other lanes may be written (the vector twin
// writes whole quarters of lanes), but their planes are not read.
using BuildExtraEntries = void (*)(const uint8_t* sym, const uint16_t* ext,
                                   uint32_t (*extra)[16], uint16_t* bad, uint16_t* identity,
                                   uint32_t columns, uint32_t lanes);
void build_extra_entries_scalar(const uint8_t* sym, const uint16_t* ext, uint32_t (*extra)[16],
                                uint16_t* bad, uint16_t* identity, uint32_t columns,
                                uint32_t lanes);
void build_extra_entries_avx2(const uint8_t* sym, const uint16_t* ext, uint32_t (*extra)[16],
                              uint16_t* bad, uint16_t* identity, uint32_t columns,
                              uint32_t lanes);

// One rANS step of all 16 lanes of a state block (rans_kernels.h).
using EncodeBlock = void (*)(RansEncoder* e, uint32_t block, const uint32_t* entries,
                             uint32_t skip);
// A row's block steps in turn (rans_kernels.h).
using EncodeSteps = void (*)(RansEncoder* e, const RansBlockStep* steps, uint32_t n);

struct EncoderKernels {
  BuildEntries build_entries;
  BuildExtraEntries build_extra_entries;
  EncodeSteps encode_steps;
  // encode_steps for a group of at most 4 tiles, whose steps all skip lanes 4 .. 15.
  EncodeSteps encode_steps_narrow;
};

extern EncoderKernels g_encoder_kernels;

void init_encoder_kernels(CpuLevel level);

}  // namespace kivor
