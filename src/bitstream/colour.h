// Colour rules shared by the group decoder and the tile analysis: the ten
// inverse colour transforms, the difference-plane flags and mode-6
// constants, and the inter-channel residual correction.
#pragma once

#include <cstdint>

namespace kivor {

inline constexpr uint32_t kColourTransforms = 10;

// Planes 1 and 2 of a transform that are differences centred on half.
inline bool is_difference_plane(uint32_t colour_index, uint32_t plane) {
  static constexpr uint8_t kFlags[kColourTransforms] = {6, 6, 4, 0, 6, 4, 4, 4, 4, 6};
  return plane < 3 && colour_index < kColourTransforms && ((kFlags[colour_index] >> plane) & 1);
}

// Block mode 6 prediction of a plane.
inline uint32_t mode6_constant(uint32_t colour_index, uint32_t plane, uint32_t channels,
                               uint32_t bit_depth) {
  if (channels < 3) return 0;
  return is_difference_plane(colour_index, plane) ? (1u << (bit_depth - 1)) : 0;
}

// Planes P0..P2 of one pixel (each 0 .. 2^d - 1) back to channels R, G, B.
struct Rgb {
  uint32_t r, g, b;
};
inline Rgb inverse_colour(uint32_t colour_index, uint32_t p0, uint32_t p1, uint32_t p2,
                          uint32_t bit_depth) {
  const uint32_t mask = (1u << bit_depth) - 1;
  const uint32_t half = 1u << (bit_depth - 1);
  auto sx = [&](uint32_t v) {
    return static_cast<int32_t>((v & mask) ^ half) - static_cast<int32_t>(half);
  };
  // floor((a + b) / 2) without overflow concerns: a, b < 2^16.
  auto floor2 = [](uint32_t a, uint32_t b) { return (a + b) >> 1; };
  uint32_t r = 0, g = 0, b = 0;
  switch (colour_index) {
    case 0: r = p0 + p1 - half; g = p0; b = p0 + p2 - half; break;
    case 1: {
      const int32_t q = (sx(p1 - half) + sx(half - p2)) >> 2;
      g = p0 - static_cast<uint32_t>(q);
      r = g + p1 - half;
      b = g - p2 + half;
      break;
    }
    case 2: r = p0; g = p0 - p2 + half; b = p1; break;
    case 3: r = p1; g = p0; b = p2; break;
    case 4:
      r = p0;
      g = (p0 - p1 + half) & mask;
      b = p2 - half + floor2(r, g);
      break;
    case 5: r = p2 - half + floor2(p0, p1); g = p0; b = p1; break;
    case 6: r = p0; g = p1; b = p1 - p2 + half; break;
    case 7: r = p0; g = p1 + p2 - half; b = p1; break;
    case 8: r = p0 + p2 - half; g = p0; b = p1; break;
    default: r = (p0 + p1 - half) & mask; g = p0; b = r - p2 + half; break;  // 9
  }
  return {r & mask, g & mask, b & mask};
}

// Inter-channel correction of planes 1 and 2 from the residuals r0 and r1
// that enter reconstruction (after any sign adjustment); coefficients in
// eighths, -16..16. 8-bit residuals are signed bytes: only the low 8 bits of
// the shifted sums matter, and the results are signed bytes again.
inline int32_t wrap_residual_u8(int32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
inline int32_t wrap_residual_u16(int32_t v, uint32_t half) {
  const uint32_t mask = 2 * half - 1;
  return static_cast<int32_t>((static_cast<uint32_t>(v) + half) & mask) - static_cast<int32_t>(half);
}
inline int32_t correct_plane1_u8(int32_t r0, int32_t r1, int32_t c10) {
  return wrap_residual_u8(r1 + ((c10 * r0 + 4) >> 3));
}
inline int32_t correct_plane2_u8(int32_t r0, int32_t r1_corrected, int32_t r2, int32_t c20,
                                 int32_t c21) {
  return wrap_residual_u8(r2 + ((c20 * r0 + c21 * r1_corrected + 4) >> 3));
}
// 16-bit: r0 and r1 may be unwrapped decoded values (|r| up to 2^16 + 2^15),
// so the products stay well inside 32 bits.
inline int32_t correct_plane1_u16(int32_t r0, int32_t r1, int32_t c10, uint32_t half) {
  return wrap_residual_u16(r1 + ((c10 * r0 + 4) >> 3), half);
}
inline int32_t correct_plane2_u16(int32_t r0, int32_t r1_corrected, int32_t r2, int32_t c20,
                                  int32_t c21, uint32_t half) {
  return wrap_residual_u16(r2 + ((c20 * r0 + c21 * r1_corrected + 4) >> 3), half);
}

}  // namespace kivor
