// The file helpers beneath kv_encode_file and kv_decode_file, for callers
// that already hold an Image or have resolved their options.
#pragma once

#include <kivor/kivor.h>

#include <cstdint>

#include "imageio/image.h"

namespace kivor {

// Codes an image read by imageio into the file `output`, which is created
// only when every buffer is in hand. threads 1..64, level 0..5.
[[nodiscard]] kv_status encode_image_file(const Image& image, const char* output, int threads,
                                          int level);

// Decodes the file `input` into `output` (format by its name; null: verify
// only). *info (may be null) receives the header once it is valid.
[[nodiscard]] kv_status decode_image_file(const char* input, const char* output, int threads,
                                          int png_level, uint64_t max_pixels, uint64_t max_memory,
                                          kv_info* info);

}  // namespace kivor
