// PaletteSection decoding: flags in band, column block, lane order; a group
// palette replaced by every new palette; index maps by rank over a candidate
// list of the left index, the distinct upper index, then the rest ascending.
#include "bitstream/dec_palette.h"

#include <cstring>


namespace kivor {

namespace {

// An absent neighbour: above every index, so min/max order it last.
constexpr uint32_t kAbsent = 255;

// Rank context of a pixel with both neighbours: 0 when left == above, else
// 1 when left == diag, 4 when above == diag, 5 otherwise. Arithmetic, not a
// table: it sits on the chain from one index to the next one's model load.
// Both diag equalities hold only when left == above, which the mask clears.
inline uint32_t interior_context(uint32_t l, uint32_t a, uint32_t d) {
  return (5 - 4 * (l == d) - (a == d)) & ((l == a) - 1u);
}

// RangeDecoder::decode_tree with the depth fixed at compile time: unrolled,
// it leaves no loop branch to mispredict between the bits.
template <uint32_t kDepth>
inline uint32_t decode_fixed_tree(RangeDecoder& rd, BitModel* models) {
  uint32_t node = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < kDepth; ++i) node = 2 * node + rd.decode_bit(&models[node]);
  return node - (1u << kDepth);
}

// Decodes one index: its rank, then the rank-th entry of the candidate list
// [left, above if it differs, every other index ascending]. l and a may be
// kAbsent. Returns kAbsent for a rank beyond the n candidates. Branch-free
// after the rank: the neighbour equalities are data-dependent and mispredict.
inline uint32_t decode_index(RangeDecoder& rd, PaletteModels& m, uint32_t ctx, uint32_t n,
                             uint32_t l, uint32_t a) {
  uint32_t rank;
  if (rd.decode_bit(&m.rank_first[ctx]) == 0) rank = 0;
  else if (rd.decode_bit(&m.rank_second[ctx]) == 0) rank = 1;
  else rank = 2 + decode_fixed_tree<6>(rd, m.rank_trees[ctx]);
  if (rank >= n) return kAbsent;
  // kAbsent has every bit of an index set, so the or makes it absent.
  const uint32_t ad = a | ((0u - (a == l)) & kAbsent);
  const uint32_t front = (l != kAbsent) + (ad != kAbsent);
  // The rest skips the (at most two) front indexes: step over each one at
  // or below the candidate, lower first.
  const uint32_t lo = l < ad ? l : ad;
  const uint32_t hi = l < ad ? ad : l;
  uint32_t c = rank - front;
  c += c >= lo;
  c += c >= hi;
  const uint32_t first = l != kAbsent ? l : ad;
  const uint32_t in_front = rank == 0 ? first : ad;
  return rank >= front ? c : in_front;
}

// Index map of one block in raster order, or kFail on a rank beyond n.
[[nodiscard]] int decode_index_map(RangeDecoder& rd, PaletteModels& m, uint32_t n,
                                   uint8_t index[32][32]) {
  uint32_t l = kAbsent;
  for (uint32_t x = 0; x < 32; ++x) {
    const uint32_t v = decode_index(rd, m, l == kAbsent ? 3 : 2, n, l, kAbsent);
    if (v == kAbsent) return kFail;
    index[0][x] = static_cast<uint8_t>(v);
    l = v;
  }
  for (uint32_t y = 1; y < 32; ++y) {
    const uint8_t* up = index[y - 1];
    l = decode_index(rd, m, 2, n, kAbsent, up[0]);
    if (l == kAbsent) return kFail;
    index[y][0] = static_cast<uint8_t>(l);
    for (uint32_t x = 1; x < 32; ++x) {
      const uint32_t a = up[x];
      const uint32_t ctx = interior_context(l, a, up[x - 1]);
      const uint32_t v = decode_index(rd, m, ctx, n, l, a);
      if (v == kAbsent) return kFail;
      index[y][x] = static_cast<uint8_t>(v);
      l = v;
    }
  }
  return kOk;
}

}  // namespace

void fill_palette_rows_scalar(const uint8_t* colours, const uint8_t (*index)[32], uint8_t* out,
                              uint32_t stride) {
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) out[static_cast<size_t>(y) * stride + x] = colours[index[y][x]];
}

FillPaletteRows g_fill_palette_rows = fill_palette_rows_scalar;

void init_palette_kernels(CpuLevel level) {
  g_fill_palette_rows = fill_palette_rows_scalar;
  if constexpr (kHaveAvx2Kernels)
    if (level >= CpuLevel::kAvx2) g_fill_palette_rows = fill_palette_rows_avx2;
}

void clear_palette_blocks(PaletteBlocks* p) {
  std::memset(p->flag, 0, sizeof(p->flag));
  std::memset(p->any, 0, sizeof(p->any));
}

int decode_palette_section(const uint8_t* bytes, uint64_t length, PaletteBlocks* p) {
  clear_palette_blocks(p);
  PaletteModels m;
  reset_palette_models(&m);
  RangeDecoder rd;
  rd.start(bytes, static_cast<size_t>(length));
  uint8_t palette[3][kMaxPaletteColours] = {};  // [plane][index]; whole, as the fill reads 64
  uint32_t n = 0;
  uint8_t index[32][32];
  const uint32_t bands = p->strip_height / 32;
  for (uint32_t r = 0; r < bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t j = 0; j < 16; ++j) {
        if (rd.decode_bit(&m.flag) == 0) continue;
        const bool reuse = n > 0 && rd.decode_bit(&m.reuse) == 1;
        if (!reuse) {
          const uint32_t v = rd.decode_tree(m.size_tree, 6);
          if (v == 63) return kFail;
          n = v + 2;
          for (uint32_t i = 0; i < n; ++i)
            for (uint32_t pl = 0; pl < 3; ++pl)
              palette[pl][i] = static_cast<uint8_t>(decode_fixed_tree<8>(rd, m.entry_trees[pl]));
        }
        if (decode_index_map(rd, m, n, index) != kOk) return kFail;
        for (uint32_t pl = 0; pl < 3; ++pl)
          g_fill_palette_rows(palette[pl], index, palette_sample(*p, pl, j, 32 * r) + 32 * q, 128);
        p->flag[r][q][j] = 1;
        p->any[r][q] = 1;
      }
  return kOk;
}

}  // namespace kivor
