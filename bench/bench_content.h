// Photo-like content for the group benchmarks: 2048 x 256 (one group of 16
// full tiles at every level). From the image named by KV_BENCH_IMAGE when
// set (its top-left 2048 x 256, repeated where smaller, G as gray, a smooth
// alpha, 16-bit samples widened with low noise bits), else synthetic: smooth
// shading, edges, correlated channels and sensor-like noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "imageio/image.h"
#include "imageio/image_io.h"
#include "platform/bytes.h"

namespace kivor::bench {

inline constexpr uint32_t kWidth = 2048, kHeight = 256;

// 8-bit RGB source pixel (x, y): from the file when one was loaded.
struct Source {
  Image img;
  bool loaded = false;

  void load() {
    const char* path = std::getenv("KV_BENCH_IMAGE");
    if (path == nullptr || loaded) return;
    if (read_image(path, 1, &img) != kOk) return;
    if (read_rows_sequential(&img, img.height) != kOk || img.bit_depth != 8 || img.channels < 3) {
      release_image(&img);
      return;
    }
    loaded = true;
  }

  void rgb(uint32_t x, uint32_t y, uint32_t* out) const {
    if (loaded) {
      const uint8_t* p = img.row_pointer(y % img.height) +
                         static_cast<uint64_t>(x % img.width) * img.channels;
      for (int c = 0; c < 3; ++c) out[c] = p[c];
      return;
    }
    // Shading of two frequencies, a few hard edges, channels that follow
    // one luminance with their own tint.
    const double lum = 120 + 60 * std::sin(x / 97.0) * std::cos(y / 41.0) +
                       25 * std::sin((x + 2 * y) / 13.0) + ((x / 160 + y / 64) % 3 == 0 ? 40 : 0);
    const double tint[3] = {1.08, 1.0, 0.85};
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint32_t>(std::clamp(lum * tint[c], 0.0, 255.0));
  }
};

inline bool make_content(Image* img, uint32_t channels, uint32_t depth) {
  static Source src;
  src.load();
  img->width = kWidth;
  img->height = kHeight;
  img->channels = channels;
  img->bit_depth = depth;
  img->maxval = (1u << depth) - 1;
  const uint32_t bps = depth > 8 ? 2 : 1;
  img->row_stride = uint64_t{kWidth} * channels * bps;
  if (!img->pixels.allocate(img->row_stride * kHeight + kImagePadding)) return false;
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = img->pixels.data() + y * img->row_stride;
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint32_t rgb[3];
      src.rgb(x, y, rgb);
      uint32_t v[4] = {rgb[0], rgb[1], rgb[2], 0};
      if (channels < 3) v[0] = rgb[1];
      if (channels == 2 || channels == 4)
        v[channels - 1] = static_cast<uint32_t>(128 + 127 * std::sin(x / 300.0 + y / 200.0));
      for (uint32_t c = 0; c < channels; ++c) {
        uint32_t s = v[c];
        if (!src.loaded) s = std::clamp<int32_t>(static_cast<int32_t>(s) + static_cast<int32_t>(rng() % 7) - 3, 0, 255);
        if (depth > 8) s = (s << (depth - 8)) | (rng() & ((1u << (depth - 8)) - 1));
        const uint64_t i = uint64_t{x} * channels + c;
        if (bps == 1) row[i] = static_cast<uint8_t>(s);
        else store_u16le(row + 2 * i, static_cast<uint16_t>(s));
      }
    }
  }
  return true;
}

}  // namespace kivor::bench
