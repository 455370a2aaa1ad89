// Palette blocks of 8-bit RGB groups at levels 3..5: the PaletteSection with
// its flags, palettes (new or reused) and index maps, turned into plane
// samples before any pixel is decoded.
#pragma once

#include <cstdint>

#include "bitstream/range_coder.h"
#include "platform/cpu.h"
#include "platform/result.h"

namespace kivor {

inline constexpr uint32_t kMaxPaletteColours = 64;

// Palette blocks of one group. samples holds, for every pixel of every
// palette block, its three plane values at [plane][lane][row][column]
// (128 columns, strip-height rows); other pixels are left untouched.
struct PaletteBlocks {
  uint8_t flag[8][4][16];  // [band][column block][lane]
  uint8_t any[8][4];       // some lane of the band's column block is a palette block
  uint8_t* samples = nullptr;
  uint32_t strip_height = 0;
};

inline uint64_t palette_samples_bytes(uint32_t strip_height) {
  return 3ull * 16 * 128 * strip_height;
}
inline uint8_t* palette_sample(const PaletteBlocks& p, uint32_t plane, uint32_t lane, uint32_t y) {
  return p.samples + ((static_cast<uint64_t>(plane) * 16 + lane) * p.strip_height + y) * 128;
}

// Adaptive models of a PaletteSection, shared by its writer and reader; both
// start every group with all of them at one half.
struct PaletteModels {
  BitModel flag;
  BitModel reuse;
  BitModel size_tree[64];
  BitModel entry_trees[3][256];
  BitModel rank_first[6];  // [context]
  BitModel rank_second[6];
  BitModel rank_trees[6][64];
};

inline void reset_palette_models(PaletteModels* m) {
  reset_bit_models(&m->flag, sizeof(PaletteModels) / sizeof(BitModel));
}

// One plane of a palette block: row y of out (rows `stride` bytes apart) gets
// colours[index[y][x]] for its 32 columns. Every index is below 64.
using FillPaletteRows = void (*)(const uint8_t* colours, const uint8_t (*index)[32], uint8_t* out,
                                 uint32_t stride);
void fill_palette_rows_scalar(const uint8_t* colours, const uint8_t (*index)[32], uint8_t* out,
                              uint32_t stride);
void fill_palette_rows_avx2(const uint8_t* colours, const uint8_t (*index)[32], uint8_t* out,
                            uint32_t stride);

// Set by init_palette_kernels before any worker starts, read-only afterwards.
extern FillPaletteRows g_fill_palette_rows;
void init_palette_kernels(CpuLevel level);

// Clears the flags (a group without a palette section).
void clear_palette_blocks(PaletteBlocks* p);

// Decodes the L2 bytes of a PaletteSection. p->samples and p->strip_height
// must be set; fails on a size code of 63 or a rank beyond the candidates.
[[nodiscard]] int decode_palette_section(const uint8_t* bytes, uint64_t length, PaletteBlocks* p);

}  // namespace kivor
