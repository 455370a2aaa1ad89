// Palette blocks of 8-bit RGB groups: the repetition and colour-count
// screens, the group palette and its reuse, the IndexMap, and the zeroed
// residuals of accepted blocks.
#include <cmath>
#include <cstring>

#include "analysis/analysis_state.h"
#include "analysis/kernels.h"

namespace kivor::analysis_detail {

template <typename T>
bool Analyser<T>::palette_block(uint32_t region, uint32_t band, uint32_t q, uint32_t j) {
  const uint32_t y0 = band * 32, x0 = q * 32;
  // Colour of block pixel (x, y), packed as the palette holds it.
  auto colour = [&](uint32_t x, uint32_t y) {
    return static_cast<uint32_t>(srow(j, 0, y0 + y)[x0 + x]) |
           (static_cast<uint32_t>(srow(j, 1, y0 + y)[x0 + x]) << 8) |
           (static_cast<uint32_t>(srow(j, 2, y0 + y)[x0 + x]) << 16);
  };
  // 1. Repetition on the 8 x 8 grid (most blocks end here, before their
  // 1024 colours are packed).
  uint32_t matches = 0, seen = 0;
  for (uint32_t gy = 0; gy < 8; ++gy)
    for (uint32_t gx = 0; gx < 8; ++gx) {
      const uint32_t x = 4 * gx, y = 4 * gy, v = colour(x, y);
      if (x > 0 && v == colour(x - 1, y)) ++matches;
      else if (y > 0 && v == colour(x, y - 1)) ++matches;
      ++seen;
      if (matches + (64 - seen) < 32) return false;
    }
  if (matches < 32) return false;
  uint32_t* col = w_->block_colours;
  for (uint32_t y = 0; y < 32; ++y) {
    const T *p0 = srow(j, 0, y0 + y), *p1 = srow(j, 1, y0 + y), *p2 = srow(j, 2, y0 + y);
    for (uint32_t x = 0; x < 32; ++x)
      col[y * 32 + x] = static_cast<uint32_t>(p0[x0 + x]) |
                        (static_cast<uint32_t>(p1[x0 + x]) << 8) |
                        (static_cast<uint32_t>(p2[x0 + x]) << 16);
  }
  // 2. Distinct colours of the grid.
  uint32_t distinct[64];
  uint32_t nd = 0;
  for (uint32_t gy = 0; gy < 8; ++gy)
    for (uint32_t gx = 0; gx < 8; ++gx) {
      const uint32_t v = col[(4 * gy) * 32 + 4 * gx];
      bool found = false;
      for (uint32_t i = 0; i < nd && !found; ++i) found = distinct[i] == v;
      if (!found) distinct[nd++] = v;
    }
  if (nd > 32 || nd < 2) return false;
  // 3. Residual cost of planes 0..2 over the whole block.
  int64_t part[3] = {0, 0, 0};
  for (uint32_t p = 0; p < 3; ++p)
    for (uint32_t y = 0; y < 32; ++y) {
      part[p] += static_cast<int64_t>(
          g_analysis_kernels.zigzag_bits32_i16(rrow(j, p, y0 + y - region * 64) + x0));
    }
  const int64_t T_ = part[0] + part[1] + part[2];
  const int nonzero = (part[0] > 0) + (part[1] > 0) + (part[2] > 0);
  const int64_t G = 100 * (nonzero >= 2 ? 3 : 2) * T_;
  if (G <= 26400) return false;
  // 4. Palette limit.
  const uint32_t n = w_->group_palette_size;
  uint32_t limit = 0;
  if (n >= 64) {
    limit = 64;
  } else {
    for (uint32_t k = 64; k >= 2; --k)
      if (G > 100 * (24 * static_cast<int64_t>(k) + 264)) {
        limit = k;
        break;
      }
    if (limit == 0 && n < 2) return false;
    if (limit < n) limit = n;
  }
  // 5. Scan: copies and the block palette in order of first appearance.
  if (++w_->stamp == 0) {
    for (auto& s : w_->hash) s.stamp = 0;
    w_->stamp = 1;
  }
  const uint32_t stamp = w_->stamp;
  // Copies first, in one pass the compiler can keep in vectors; the scan
  // then visits the other pixels in the same order.
  uint8_t copy[1024];
  copy[0] = 0;
  for (uint32_t i = 1; i < 32; ++i) copy[i] = col[i] == col[i - 1];
  for (uint32_t i = 32; i < 1024; ++i) copy[i] = (col[i] == col[i - 1]) | (col[i] == col[i - 32]);
  uint32_t k = 0, f = 0;
  for (uint32_t i = 0; i < 1024; ++i) f += copy[i];
  uint32_t* pal = w_->block_palette;
  for (uint32_t i = 0; i < 1024; ++i) {
    if (copy[i]) continue;
    const uint32_t v = col[i];
    uint32_t slot = (v * 2654435761u) >> 25;
    while (w_->hash[slot].stamp == stamp && w_->hash[slot].colour != v) slot = (slot + 1) & 127;
    if (w_->hash[slot].stamp == stamp) continue;
    if (k >= limit) return false;
    w_->hash[slot] = HashSlot{v, stamp, k};
    pal[k++] = v;
  }
  // 6, 7. Palette cost.
  if (k < 2) return false;
  // On reuse, to_group[i] is block colour i's position in the group palette.
  uint8_t to_group[64];
  bool reuse = k == n;
  for (uint32_t i = 0; i < k && reuse; ++i) {
    bool found = false;
    for (uint32_t m = 0; m < n && !found; ++m)
      if (w_->group_palette[m] == pal[i]) found = true, to_group[i] = static_cast<uint8_t>(m);
    reuse = found;
  }
  const double e = reuse ? 8.0 : 24.0 * k + 8.0;
  const double P = 100.0 * ((0.25 * f + e) + (std::log2(static_cast<double>(k)) + 1.5) *
                                                 static_cast<double>(1024 - f));
  if (!(P < static_cast<double>(G))) return false;
  // 8. Accepted.
  const uint32_t bi = band * 64 + q * 16 + j;
  uint32_t* dst = colours_ + bi * 64;
  if (reuse) {
    std::memcpy(dst, w_->group_palette, n * sizeof(uint32_t));
  } else {
    std::memcpy(w_->group_palette, pal, k * sizeof(uint32_t));
    w_->group_palette_size = k;
    std::memcpy(dst, pal, k * sizeof(uint32_t));
  }
  out_->palette_size[bi] = static_cast<uint8_t>(k);
  out_->palette_reuse[bi] = reuse ? 1 : 0;
  uint8_t* map = index_ + bi * 1024;
  // Every colour of the block is in its palette (copies repeat a colour
  // already looked up) and in the hash table under this stamp; palette
  // colours are distinct, so its slot gives the one position.
  for (uint32_t i = 0; i < 1024; ++i) {
    const uint32_t v = col[i];
    uint32_t slot = (v * 2654435761u) >> 25;
    while (w_->hash[slot].stamp != stamp || w_->hash[slot].colour != v) slot = (slot + 1) & 127;
    const uint32_t idx = w_->hash[slot].index;
    map[i] = static_cast<uint8_t>(reuse ? to_group[idx] : idx);
  }
  for (uint32_t p = 0; p < 3; ++p)
    for (uint32_t y = 0; y < 32; ++y) {
      std::memset(rrow(j, p, y0 + y - region * 64) + x0, 0, 32 * sizeof(int16_t));
      std::memset(arow(j, p, y0 + y - region * 64) + x0, 0, 32);
    }
  return true;
}

template <typename T>
void Analyser<T>::palettes(uint32_t region) {
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t j = 0; j < 16; ++j)
        if (w_->lanes[j].exists) palette_block(region, region * 2 + b, q, j);
}

template void Analyser<uint8_t>::palettes(uint32_t);
template void Analyser<uint16_t>::palettes(uint32_t);

}  // namespace kivor::analysis_detail
