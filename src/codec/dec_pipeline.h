// Decode pipeline: one container file into one image file through a ring of
// strips, groups decoded on up to 63 threads; also serves "test".
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace kivor {

struct DecodeReport {
  bool header_valid = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
};

// kOk, kFail or kChecksumMismatch. png_level 0..9 for PNG output.
[[nodiscard]] int decode_file(const char* input_path, const char* output_name,
                              int requested_threads, int png_level, DecodeReport* report);

}  // namespace kivor
