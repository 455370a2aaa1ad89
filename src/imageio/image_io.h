// Reading any supported image file into an Image, and writing decoded rows
// to PNM/PAM, PNG or BMP chosen by the output name.
#pragma once

#include <cstdint>

#include "imageio/image.h"
#include "platform/files.h"
#include "platform/result.h"

namespace kivor {

// Recognises PNG, BMP and PNM/PAM by their first bytes. ring_hint >= 1 sizes
// the row ring of a streamed 8-bit PNM. On failure nothing stays allocated or open.
[[nodiscard]] int read_image(const char* path, uint32_t ring_hint, Image* out);

// Sequential read of a streamed image up to row `up_to` (no-op when loaded whole).
[[nodiscard]] int read_rows_sequential(Image* img, uint32_t up_to);
// Positional read of rows [first, first + count) into dst; thread-safe.
[[nodiscard]] int read_rows_at(const Image& img, uint32_t first, uint32_t count, uint8_t* dst);

enum class OutputFormat { kPnm, kPng, kBmp };

struct ImageWriter;  // defined by the writer implementation

// Creates or truncates the output and writes its header. png_level 0..9.
[[nodiscard]] int open_image_writer(ImageWriter** out, const char* name, uint32_t width,
                                    uint32_t height, uint32_t channels, uint32_t bit_depth,
                                    uint32_t maxval, int png_level);
// Rows are consecutive in the Image layout; 2-byte samples are byte-swapped
// in place first when the bit depth is above 8.
[[nodiscard]] int write_image_rows(ImageWriter* w, uint8_t* rows, uint32_t row_count);
// Closes and frees the writer; kFail when the close fails.
[[nodiscard]] int close_image_writer(ImageWriter* w);

}  // namespace kivor
