// Residual contexts shared by the group decoder and the tile analysis: the
// activity measure of already decoded neighbours, its 12 classes, the 36-
// context sub-classes of 8-bit level 5, and the fallback of unset contexts.
#pragma once

#include <cstdint>

namespace kivor {

inline constexpr uint32_t kFirstRowClass = 11;
// Most contexts E a channel can have (context_count_for in format/geometry.h):
// the 12 activity classes times three sub-classes.
inline constexpr uint32_t kMaxContexts = 36;

// E = 36 splits every activity class into three sub-classes; E = 12 does not.
inline constexpr bool has_sub_classes(uint32_t context_count) {
  return context_count == kMaxContexts;
}

// Class of an activity value 0..255.
inline uint32_t activity_class(uint32_t a) {
  static constexpr uint8_t kBounds[11] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48};
  struct Table {
    uint8_t q[256];
    constexpr Table() : q() {
      for (uint32_t v = 0; v < 256; ++v) {
        uint8_t c = 0;
        while (c < 11 && v >= kBounds[c]) ++c;
        q[v] = c;
      }
    }
  };
  static constexpr Table kTable;
  return kTable.q[a];
}

inline uint32_t abs_diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Activity of a pixel at y > 0 from the previous row's samples N, NW, NE
// and the residual magnitudes eN, eNW, eNE of that row and eW of this row.
// At x = 0 the caller passes NW = N, eNW = eN and eW = eN; at the right end
// NE and eNE come from the row-end copies. Magnitudes are at most 65535, so
// the sum stays far inside 32 bits.
inline uint32_t activity(uint32_t n, uint32_t nw, uint32_t ne, uint32_t e_n, uint32_t e_nw,
                         uint32_t e_ne, uint32_t e_w, uint32_t bit_depth) {
  const uint32_t sum = e_n + abs_diff(n, nw) + abs_diff(n, ne) + 2 * e_w + (e_nw + e_ne) / 2;
  const uint32_t a = sum >> (bit_depth - 8);
  return a < 255 ? a : 255;
}

// Sub-class of 8-bit level 5 (E = 36): 0 outside adaptive-mode pixels at
// x > 0, y > 0; else 1 when S's fraction of 64 is near one half, 2 otherwise.
inline uint32_t sub_class(bool adaptive_inner, int32_t s) {
  if (!adaptive_inner) return 0;
  const int32_t f = (s & 63) - 32;
  return (f >= -15 && f <= 15) ? 1 : 2;
}

// Context k of a pixel: class q alone for E = 12, 3q + sub-class for E = 36.
inline uint32_t context_index(uint32_t context_count, uint32_t q, uint32_t s) {
  return has_sub_classes(context_count) ? 3 * q + s : q;
}

// Residual magnitude kept for contexts: 8-bit |r| of the signed byte;
// 16-bit |r| of the unwrapped value saturated to 65535.
inline uint32_t residual_magnitude(int32_t r) {
  const uint32_t m = static_cast<uint32_t>(r < 0 ? -r : r);
  return m < 65535 ? m : 65535;
}

// Fallback of a context mask: for every context k < E the largest k' <= k
// whose bit is set. Bit 0 must be set.
inline void context_fallback(uint64_t mask, uint32_t context_count, uint8_t* out) {
  uint8_t last = 0;
  for (uint32_t k = 0; k < context_count; ++k) {
    if ((mask >> k) & 1) last = static_cast<uint8_t>(k);
    out[k] = last;
  }
}

}  // namespace kivor
