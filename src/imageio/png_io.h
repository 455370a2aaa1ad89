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

struct PngBands;  // levels 1..9: the rows filtered and deflated here, band by band

struct PngWriter {
  FILE* file = nullptr;
  spng_ctx* ctx = nullptr;
  PngBands* bands = nullptr;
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
// of the raw rows, through libspng). Levels 1..9 filter each row by the
// smallest sum of its filtered bytes and deflate bands of rows of a fixed
// size, each on a thread of its own (up to `threads` at once) with the 32 KiB
// before it as its dictionary: one zlib stream whose bytes do not depend on
// the thread count. The items (each of a type meta_type_known accepts; they
// must stay valid until the writer is closed) go in as chunks of their own
// bytes before the image data.
[[nodiscard]] int open_png_writer(PngWriter* w, const File& file, uint32_t width,
                                  uint32_t height, uint32_t channels, uint32_t bit_depth,
                                  int png_level, const MetaItem* items = nullptr,
                                  uint32_t item_count = 0, int threads = 1);
// One row in the Image layout; 2-byte samples in host order.
[[nodiscard]] int write_png_row(PngWriter* w, const uint8_t* row, size_t bytes);
// Frees the context and flushes everything to the file; kFail when that fails.
[[nodiscard]] int close_png_writer(PngWriter* w);

}  // namespace kivor
