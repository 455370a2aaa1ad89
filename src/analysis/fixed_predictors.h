// Closed forms of the fixed predictors at an inner pixel (x > 0, y > 0),
// used to cost every fixed mode of every cost-row sample in one pass. They
// equal predict_u8 / predict_u16 of bitstream/predict.h (tested).
#pragma once

#include <cstdint>

#include "bitstream/predict.h"

namespace kivor {

// out[m] for m = 0 (MED), 1 (W), 2 (N), 3 (floor of the mean of W and N),
// 4 (NE) and 8 (W + N - NW clamped to 0 .. mask); other entries untouched.
inline void fixed_predictions(uint32_t w, uint32_t n, uint32_t nw, uint32_t ne, uint32_t mask,
                              uint32_t out[9]) {
  out[0] = predict_med(w, n, nw);
  out[1] = w;
  out[2] = n;
  out[3] = (w + n) >> 1;  // (32 (W + N) + 31) >> 6 and its 16-bit twin
  out[4] = ne;
  const int32_t grad = static_cast<int32_t>(w + n) - static_cast<int32_t>(nw);
  out[8] = grad < 0 ? 0u : (grad > static_cast<int32_t>(mask) ? mask : static_cast<uint32_t>(grad));
}

}  // namespace kivor
