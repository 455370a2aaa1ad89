// PaletteSection decoding: flags in band, column block, lane order; a group
// palette replaced by every new palette; index maps by rank over a candidate
// list of the left index, the distinct upper index, then the rest ascending.
#include "bitstream/dec_palette.h"

#include <cstring>


namespace kivor {

namespace {

constexpr int kNone = -1;

}  // namespace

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
  uint32_t palette[kMaxPaletteColours];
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
          for (uint32_t i = 0; i < n; ++i) {
            const uint32_t p0 = rd.decode_tree(m.entry_trees[0], 8);
            const uint32_t p1 = rd.decode_tree(m.entry_trees[1], 8);
            const uint32_t p2 = rd.decode_tree(m.entry_trees[2], 8);
            palette[i] = p0 | (p1 << 8) | (p2 << 16);
          }
        }
        for (uint32_t y = 0; y < 32; ++y)
          for (uint32_t x = 0; x < 32; ++x) {
            const int left = x > 0 ? index[y][x - 1] : kNone;
            const int above = y > 0 ? index[y - 1][x] : kNone;
            uint32_t ctx;
            if (left == kNone && above == kNone) ctx = 3;
            else if (left == kNone || above == kNone) ctx = 2;
            else if (left == above) ctx = 0;
            else {
              const int diag = index[y - 1][x - 1];
              ctx = left == diag ? 1 : (above == diag ? 4 : 5);
            }
            uint32_t rank;
            if (rd.decode_bit(&m.rank_first[ctx]) == 0) rank = 0;
            else if (rd.decode_bit(&m.rank_second[ctx]) == 0) rank = 1;
            else rank = 2 + rd.decode_tree(m.rank_trees[ctx], 6);
            if (rank >= n) return kFail;
            const int above_distinct = above == left ? kNone : above;
            int chosen = kNone;
            uint32_t pos = 0;
            if (left != kNone) {
              if (pos++ == rank) chosen = left;
            }
            if (chosen == kNone && above_distinct != kNone) {
              if (pos++ == rank) chosen = above_distinct;
            }
            for (uint32_t i = 0; chosen == kNone && i < n; ++i) {
              if (static_cast<int>(i) == left || static_cast<int>(i) == above_distinct) continue;
              if (pos++ == rank) chosen = static_cast<int>(i);
            }
            // The list holds exactly n distinct entries, so rank < n always finds one.
            index[y][x] = static_cast<uint8_t>(chosen);
          }
        for (uint32_t y = 0; y < 32; ++y) {
          uint8_t* rows[3];
          for (uint32_t pl = 0; pl < 3; ++pl) rows[pl] = palette_sample(*p, pl, j, 32 * r + y) + 32 * q;
          for (uint32_t x = 0; x < 32; ++x) {
            const uint32_t colour = palette[index[y][x]];
            rows[0][x] = static_cast<uint8_t>(colour);
            rows[1][x] = static_cast<uint8_t>(colour >> 8);
            rows[2][x] = static_cast<uint8_t>(colour >> 16);
          }
        }
        p->flag[r][q][j] = 1;
        p->any[r][q] = 1;
      }
  return kOk;
}

}  // namespace kivor
