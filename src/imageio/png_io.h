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

// Reads the whole file from its start (file stays the caller's), and what its
// ancillary chunks hold, with their bytes when with_meta. On failure `out` is
// untouched: kDamagedPng for a chunk CRC or zlib checksum that does not
// match, else kFail.
[[nodiscard]] int read_png(const File& file, Image* out, bool with_meta = false);

struct PngWriter {
  FILE* file = nullptr;
  spng_ctx* ctx = nullptr;
  // Chunks that go in before the first IDAT, as the library's bytes pass by.
  const MetaItem* items = nullptr;
  uint32_t item_count = 0;
  bool injected = false;
  uint64_t seen = 0;        // bytes the library has written
  uint64_t next_chunk = 8;  // where its next chunk starts, after the signature
  uint8_t head[8] = {};     // that chunk's length and type, held back until whole
  size_t head_got = 0;
};

// Starts a progressive encode into `file` (which stays the caller's, to
// close); png_level 0..9, where 0 also turns filtering off (stored deflate
// of the raw rows). The items (each of a type meta_type_known accepts; they
// must stay valid until the writer is closed) go in as chunks of their own
// bytes before the image data.
[[nodiscard]] int open_png_writer(PngWriter* w, const File& file, uint32_t width,
                                  uint32_t height, uint32_t channels, uint32_t bit_depth,
                                  int png_level, const MetaItem* items = nullptr,
                                  uint32_t item_count = 0);
// One row in the Image layout; 2-byte samples in host order.
[[nodiscard]] int write_png_row(PngWriter* w, const uint8_t* row, size_t bytes);
// Frees the context and flushes everything to the file; kFail when that fails.
[[nodiscard]] int close_png_writer(PngWriter* w);

}  // namespace kivor
