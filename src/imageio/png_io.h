// PNG through libspng: whole-image reading with the colour-type mapping, and
// progressive writing of the rows the decoder hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "imageio/image.h"
#include "platform/files.h"
#include "platform/result.h"

struct spng_ctx;

namespace kivor {

// Reads the whole file from its start (file stays the caller's). On failure
// `out` is untouched: kDamagedPng for a chunk CRC or zlib checksum that does
// not match, else kFail.
[[nodiscard]] int read_png(const File& file, Image* out);

struct PngWriter {
  FILE* file = nullptr;
  spng_ctx* ctx = nullptr;
};

// Starts a progressive encode into `file` (which stays the caller's, to
// close); png_level 0..9, where 0 also turns filtering off (stored deflate
// of the raw rows).
[[nodiscard]] int open_png_writer(PngWriter* w, const File& file, uint32_t width,
                                  uint32_t height, uint32_t channels, uint32_t bit_depth,
                                  int png_level);
// One row in the Image layout; 2-byte samples in host order.
[[nodiscard]] int write_png_row(PngWriter* w, const uint8_t* row, size_t bytes);
// Frees the context and flushes everything to the file; kFail when that fails.
[[nodiscard]] int close_png_writer(PngWriter* w);

}  // namespace kivor
