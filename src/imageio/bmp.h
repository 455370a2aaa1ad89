// BMP: the reader of uncompressed 8-bit (gray or palette), 24- and 32-bit
// files, and the writer of bottom-up files with a 40-byte info header.
#pragma once

#include <cstdint>

#include "imageio/image.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace kivor {

// Reads from offset 0 of `file`, and the resolution and embedded ICC profile
// as metadata (their bytes when with_meta); on failure `out` is untouched.
[[nodiscard]] int read_bmp(File* file, Image* out, bool with_meta = false);

struct BmpWriter {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint64_t padded_row = 0;    // width * channels rounded up to 4
  uint64_t pixel_offset = 0;  // 54, or 1078 with the gray palette
  AlignedBuffer row;          // one padded row, filler bytes zero
};

// Pixels per metre written when no resolution is given (72 per inch).
inline constexpr uint32_t kBmpDefaultResolution = 2835;

// Writes the header (and the gray palette for 1 channel) to `file`. Refuses
// 16-bit, gray+alpha, a maxval other than 255 and files beyond 32-bit sizes.
// ppm_x and ppm_y: pixels per metre, 1 .. INT32_MAX.
[[nodiscard]] int open_bmp_writer(File* file, BmpWriter* w, uint32_t width, uint32_t height,
                                  uint32_t channels, uint32_t bit_depth, uint32_t maxval,
                                  uint32_t ppm_x = kBmpDefaultResolution,
                                  uint32_t ppm_y = kBmpDefaultResolution);
// Image row `r` (0 = top) goes to its bottom-up place in the file.
[[nodiscard]] int write_bmp_row(File* file, BmpWriter* w, const uint8_t* src, uint32_t r);

}  // namespace kivor
