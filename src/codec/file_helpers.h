// The file helpers beneath kv_encode_file and kv_decode_file, for callers
// that already hold an Image or have resolved their options.
#pragma once

#include <kivor/kivor.h>

#include <cstdint>

#include "imageio/image.h"
#include "platform/output_files.h"

namespace kivor {

// The operating-system error behind a failure, and which side it hit.
struct FileError {
  int os_error = 0;
  bool on_output = false;
};

// Reads an image file, "-" meaning standard input (copied into memory first,
// since the readers seek), with the bytes of its metadata when with_meta:
// KV_OK, KV_ERROR_UNREADABLE_IMAGE or KV_ERROR_DAMAGED_IMAGE.
[[nodiscard]] kv_status read_input_image(const char* path, uint32_t ring_hint, Image* out,
                                         FileError* error, bool with_meta = false);

// Codes an image read by imageio into `output` ("-": standard output), with
// the metadata items after it. The output appears only when every buffer is
// in hand, and then only whole. threads 1..64, level 0..6. map_files: an
// 8-bit PNM (with one thread, the first this thread encodes) is read through
// a mapping of its file (SIGBUS should someone cut it short meanwhile), as
// the same flag of decode_image_file writes a PNM output with several threads.
[[nodiscard]] kv_status encode_image_file(const Image& image, const char* output, int threads,
                                          int level, const OutputAttributes& attributes = {},
                                          FileError* error = nullptr, uint64_t* written = nullptr,
                                          const MetaItem* meta = nullptr, uint32_t meta_count = 0,
                                          bool map_files = true);

// Decodes `input` ("-": standard input) into `output` ("-": standard output;
// null: verify only) in `format`, and with keep_meta the file's metadata
// into the image as far as its format holds it. *info (may be null)
// receives the header once it is valid, and at the end the metadata counts
// and what the output does not keep.
[[nodiscard]] kv_status decode_image_file(const char* input, const char* output, int threads,
                                          int png_level, uint64_t max_pixels, uint64_t max_memory,
                                          kv_info* info, int format = KV_IMAGE_BY_NAME,
                                          const OutputAttributes& attributes = {},
                                          FileError* error = nullptr, bool keep_meta = false,
                                          bool map_files = true);

}  // namespace kivor
