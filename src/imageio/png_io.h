// PNG through libspng: whole-image reading with the colour-type mapping, and
// progressive writing of the rows the decoder hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "imageio/image.h"
#include "platform/result.h"

struct spng_ctx;

namespace kivor {

// On failure `out` is untouched and nothing stays open.
[[nodiscard]] int read_png(const char* path, Image* out);

struct PngWriter {
  FILE* file = nullptr;
  spng_ctx* ctx = nullptr;
};

// Creates the file and starts a progressive encode; png_level 0..9, where 0
// also turns filtering off (stored deflate of the raw rows).
[[nodiscard]] int open_png_writer(PngWriter* w, const char* name, uint32_t width,
                                  uint32_t height, uint32_t channels, uint32_t bit_depth,
                                  int png_level);
// One row in the Image layout; 2-byte samples in host order.
[[nodiscard]] int write_png_row(PngWriter* w, const uint8_t* row, size_t bytes);
// Frees the context and closes the file; kFail when the close fails.
[[nodiscard]] int close_png_writer(PngWriter* w);

}  // namespace kivor
