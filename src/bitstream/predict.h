// Sample prediction shared by the group decoder and the tile analysis: MED,
// the fixed linear modes, the constant modes, the adaptive weight sets with
// their exact 8-bit pair saturation and 16-bit arithmetic, the tile border
// rules and the 8-bit sign adjustment. One definition for both sides.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace kivor {

// Block modes. 5, 9, 10 and 11 are never valid; 8 exists for 16-bit images
// only; 13 and 14 only at level 5.
inline constexpr uint32_t kModeMed = 0;
inline constexpr uint32_t kModeWest = 1;
inline constexpr uint32_t kModeNorth = 2;
inline constexpr uint32_t kModeMeanWestNorth = 3;
inline constexpr uint32_t kModeNorthEast = 4;
inline constexpr uint32_t kModeConstant = 6;  // 0, or half in a difference plane
inline constexpr uint32_t kModeParameter = 7; // the block's mode-7 parameter
inline constexpr uint32_t kModeGradient = 8;  // W + N - NW
inline constexpr uint32_t kModeAdaptiveFirst = 12;
inline constexpr uint32_t kModeAdaptiveLast = 14;

inline constexpr bool is_adaptive_mode(uint32_t m) {
  return m >= kModeAdaptiveFirst && m <= kModeAdaptiveLast;
}
inline constexpr bool is_constant_mode(uint32_t m) {
  return m == kModeConstant || m == kModeParameter;
}
inline constexpr bool is_linear_mode(uint32_t m) {
  return (m >= 1 && m <= 4) || m == kModeGradient || is_adaptive_mode(m);
}

// Neighbour k of the weight index: column offset dx (to the right) and row
// offset dy (upwards). Weight index 0 is W, 1 N, 2 NW, 3 NE.
inline constexpr int kNeighbourCount = 20;
inline constexpr int kNeighbourDx[kNeighbourCount] = {-1, 0, -1, 1, -2, 1, 2, -2, -1, 2,
                                                      -3, 0, 0,  -3, 3, -2, 3, -1, -3, 3};
inline constexpr int kNeighbourDy[kNeighbourCount] = {0, 1, 1, 1, 0, 2, 1, 1, 2, 2,
                                                      0, 2, 3, 1, 1, 2, 2, 3, 3, 3};

// Largest weight count of one WeightSet: 16 base weights and 4 per earlier
// plane for planes 1 and 2 (20 base weights occur only without colour).
inline constexpr uint32_t kMaxWeights = 24;

// Base weight count of an adaptive mode at a level (levels 1..5).
inline constexpr uint32_t base_weight_count(uint32_t level, uint32_t channels) {
  return level <= 3 ? 4 * level : (channels == 1 ? 20 : 16);
}
// Earlier planes whose samples plane c's adaptive modes weigh (levels 4, 5).
inline constexpr uint32_t inter_channel_count(uint32_t level, uint32_t channels, uint32_t c) {
  return (level >= 4 && channels >= 3 && (c == 1 || c == 2)) ? c : 0;
}
// Weight phase of a pixel: the parities of its row and column in the tile.
inline constexpr uint32_t weight_phase(uint32_t x, uint32_t y) {
  return 2 * (y & 1) + (x & 1);
}

// Fixed modes 1..4 and 8 on (W, N, NW, NE), and the accumulator starts.
struct FixedWeights {
  int16_t w[4];
  int32_t start;
};
// Index by mode (entries of non-fixed modes are zero).
inline constexpr FixedWeights kFixedWeights8[9] = {
    {{0, 0, 0, 0}, 0},  {{64, 0, 0, 0}, 32}, {{0, 64, 0, 0}, 32}, {{32, 32, 0, 0}, 31},
    {{0, 0, 0, 64}, 32}, {{0, 0, 0, 0}, 0},  {{0, 0, 0, 0}, 0},   {{0, 0, 0, 0}, 0},
    {{0, 0, 0, 0}, 0}};
inline constexpr FixedWeights kFixedWeights16[9] = {
    {{0, 0, 0, 0}, 0},       {{1024, 0, 0, 0}, 512}, {{0, 1024, 0, 0}, 512},
    {{512, 512, 0, 0}, 511}, {{0, 0, 0, 1024}, 512}, {{0, 0, 0, 0}, 0},
    {{0, 0, 0, 0}, 0},       {{0, 0, 0, 0}, 0},      {{1024, 1024, -1024, 0}, 512}};
inline constexpr int32_t kAdaptiveStart8 = 32;
inline constexpr int32_t kAdaptiveStart16 = 512;

// Median edge detector on W = a, N = b, NW = c.
inline uint32_t predict_med(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t lo = a < b ? a : b;
  const uint32_t hi = a < b ? b : a;
  if (c >= hi) return lo;
  if (c <= lo) return hi;
  return a + b - c;
}

inline int32_t saturate16(int32_t v) {
  return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

// 8-bit linear sum S. values[j] is the unsigned sample weighed by w[j]
// (j < n_base: neighbour j; then 4 per earlier plane p at n_base + 4p:
// (x, y), (x, y-1), (x-1, y-1), (x-1, y)). Pair products are summed and
// saturated to 16 bits; the base pairs are added from the last one down to
// (0, 2), then the inter-channel pairs (b, b+3), (b+1, b+2) for p = 0, 1,
// each addition saturating. n_base is 4, 8, 12, 16 or 20.
KV_FORCE_INLINE inline int32_t linear_sum_u8(int32_t start, const uint8_t* values,
                                                    const int16_t* w, uint32_t n_base,
                                                    uint32_t inter_channels) {
  static constexpr uint8_t kPairs[10][2] = {{0, 2},   {1, 3},   {4, 7},   {5, 6},   {8, 9},
                                            {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}};
  auto pair = [&](uint32_t i, uint32_t k) {
    return saturate16(static_cast<int32_t>(values[i]) * w[i] +
                      static_cast<int32_t>(values[k]) * w[k]);
  };
  int32_t s = start;
  for (uint32_t p = n_base / 2; p-- > 0;) s = saturate16(s + pair(kPairs[p][0], kPairs[p][1]));
  for (uint32_t p = 0; p < inter_channels; ++p) {
    const uint32_t b = n_base + 4 * p;
    s = saturate16(s + pair(b, b + 3));
    s = saturate16(s + pair(b + 1, b + 2));
  }
  return s;
}
inline uint32_t linear_prediction_u8(int32_t s) {
  const int32_t p = s >> 6;
  return static_cast<uint32_t>(p < 0 ? 0 : (p > 255 ? 255 : p));
}

// 16-bit linear sum S over n weights (n_base plus 4 per earlier plane) on
// samples centred on half. No 32-bit overflow: at most 24 weights of at most
// 2037 on differences of at most 2^15 (the inter-channel weights sum to 0).
KV_FORCE_INLINE inline int32_t linear_sum_u16(int32_t start, const uint16_t* values,
                                                     const int16_t* w, uint32_t n, uint32_t half) {
  int32_t s = start;
  for (uint32_t j = 0; j < n; ++j)
    s += static_cast<int32_t>(w[j]) * (static_cast<int32_t>(values[j]) - static_cast<int32_t>(half));
  return s;
}
inline uint32_t linear_prediction_u16(int32_t s, uint32_t half) {
  int32_t p = s >> 10;
  const int32_t h = static_cast<int32_t>(half);
  if (p < -h) p = -h;
  if (p > h - 1) p = h - 1;
  return static_cast<uint32_t>(p + h);
}

// 8-bit levels 4 and 5, adaptive modes at x > 0 and y > 0: a residual is
// negated when the fraction of S / 64 is below one half.
inline bool sign_adjusted(int32_t s) { return (s & 32) == 0; }

// What predicts one block of one plane of one tile.
struct BlockPredictor {
  uint32_t mode = kModeMed;
  uint32_t constant = 0;             // modes 6 and 7: the predicted sample value
  const int16_t* weights = nullptr;  // adaptive modes: n_base + 4 * inter_channels weights
  uint32_t n_base = 0;
  uint32_t inter_channels = 0;
};

// Rows around a pixel of one plane: rows[k] is row y - k, where rows above
// the tile's first row are row 0; each is readable at columns -3 .. 130 with
// the border copies in place (left of column 0: column 0; right of the last
// column: the last column). inter[p][0] and inter[p][1] are rows y and y - 1
// of earlier plane p, row y valid up to column x.
template <typename T>
struct PlaneRows {
  const T* rows[4];
  const T* inter[2][2];
};

// Prediction of pixel (x, y). *sum receives S for linear modes at x > 0 and
// y > 0, else 0. kBase, when not 0, is bp.n_base known at compile time, so
// that a caller specialised per level gets the taps unrolled.
template <uint32_t kBase>
KV_FORCE_INLINE inline uint32_t predict_u8_base(const BlockPredictor& bp,
                                                      const PlaneRows<uint8_t>& r, int x, int y,
                                                      int32_t* sum) {
  const uint32_t n_base = kBase != 0 ? kBase : bp.n_base;
  *sum = 0;
  if (is_constant_mode(bp.mode)) return bp.constant;
  if (y == 0) return x == 0 ? 128u : r.rows[0][x - 1];
  if (x == 0) return r.rows[1][0];
  const uint8_t w = r.rows[0][x - 1];
  const uint8_t n = r.rows[1][x];
  const uint8_t nw = r.rows[1][x - 1];
  if (bp.mode == kModeMed) return predict_med(w, n, nw);
  uint8_t values[kMaxWeights] = {};
  int32_t s;
  if (is_adaptive_mode(bp.mode)) {
    for (uint32_t k = 0; k < n_base; ++k)
      values[k] = r.rows[kNeighbourDy[k]][x + kNeighbourDx[k]];
    // Never past kMaxWeights, whatever a caller passes (20 base weights come
    // without earlier planes).
    for (uint32_t p = 0; p < bp.inter_channels && n_base + 4 * p + 4 <= kMaxWeights; ++p) {
      uint8_t* v = values + n_base + 4 * p;
      v[0] = r.inter[p][0][x];
      v[1] = r.inter[p][1][x];
      v[2] = r.inter[p][1][x - 1];
      v[3] = r.inter[p][0][x - 1];
    }
    s = linear_sum_u8(kAdaptiveStart8, values, bp.weights, n_base, bp.inter_channels);
  } else {
    const FixedWeights& f = kFixedWeights8[bp.mode];
    values[0] = w;
    values[1] = n;
    values[2] = nw;
    values[3] = r.rows[1][x + 1];
    s = linear_sum_u8(f.start, values, f.w, 4, 0);
  }
  *sum = s;
  return linear_prediction_u8(s);
}
inline uint32_t predict_u8(const BlockPredictor& bp, const PlaneRows<uint8_t>& r, int x, int y,
                           int32_t* sum) {
  return predict_u8_base<0>(bp, r, x, y, sum);
}

template <uint32_t kBase>
KV_FORCE_INLINE inline uint32_t predict_u16_base(const BlockPredictor& bp,
                                                       const PlaneRows<uint16_t>& r, int x, int y,
                                                       uint32_t half, int32_t* sum) {
  const uint32_t n_base = kBase != 0 ? kBase : bp.n_base;
  *sum = 0;
  if (is_constant_mode(bp.mode)) return bp.constant;
  if (y == 0) return x == 0 ? half : r.rows[0][x - 1];
  if (x == 0) return r.rows[1][0];
  const uint16_t w = r.rows[0][x - 1];
  const uint16_t n = r.rows[1][x];
  const uint16_t nw = r.rows[1][x - 1];
  if (bp.mode == kModeMed) return predict_med(w, n, nw);
  uint16_t values[kMaxWeights] = {};
  int32_t s;
  if (is_adaptive_mode(bp.mode)) {
    for (uint32_t k = 0; k < n_base; ++k)
      values[k] = r.rows[kNeighbourDy[k]][x + kNeighbourDx[k]];
    for (uint32_t p = 0; p < bp.inter_channels && n_base + 4 * p + 4 <= kMaxWeights; ++p) {
      uint16_t* v = values + n_base + 4 * p;
      v[0] = r.inter[p][0][x];
      v[1] = r.inter[p][1][x];
      v[2] = r.inter[p][1][x - 1];
      v[3] = r.inter[p][0][x - 1];
    }
    s = linear_sum_u16(kAdaptiveStart16, values, bp.weights, n_base + 4 * bp.inter_channels, half);
  } else {
    const FixedWeights& f = kFixedWeights16[bp.mode];
    values[0] = w;
    values[1] = n;
    values[2] = nw;
    values[3] = r.rows[1][x + 1];
    s = linear_sum_u16(f.start, values, f.w, 4, half);
  }
  *sum = s;
  return linear_prediction_u16(s, half);
}
inline uint32_t predict_u16(const BlockPredictor& bp, const PlaneRows<uint16_t>& r, int x, int y,
                            uint32_t half, int32_t* sum) {
  return predict_u16_base<0>(bp, r, x, y, half, sum);
}

// Mode-7 prediction from its parameter byte.
inline uint32_t parameter_prediction(uint32_t param, uint32_t bit_depth) {
  return param << (bit_depth - 8);
}

// Reconstruction: residual r added to the prediction, wrapped to the depth.
inline uint8_t reconstruct_u8(uint32_t prediction, int32_t r) {
  return static_cast<uint8_t>(prediction + static_cast<uint32_t>(r));
}
inline uint16_t reconstruct_u16(uint32_t prediction, int32_t r, uint32_t mask) {
  return static_cast<uint16_t>((prediction + static_cast<uint32_t>(r)) & mask);
}

}  // namespace kivor
