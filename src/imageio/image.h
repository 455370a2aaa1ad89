// The in-memory image and its row access. Samples are interleaved by
// channel, rows top to bottom; every 2-byte sample holds its true value
// little-endian, whatever file it came from. An 8-bit PNM stays in its file
// and is read strip by strip into a ring.
#pragma once

#include <cstdint>

#include "format/geometry.h"
#include "format/meta_section.h"
#include "format/rows.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace kivor {

inline constexpr uint32_t kMaxImageDimension = 1u << 24;
// A reader's result besides kOk and kFail: a PNG whose chunk CRC or zlib
// checksum does not match.
inline constexpr int kDamagedPng = 4;
// Every image buffer has this many bytes beyond its content.
inline constexpr uint64_t kImagePadding = 64;

// Metadata an image file carried besides its samples.
struct ImageMeta {
  MetaSummary found;       // items a .kivor file can keep
  MetaSummary dropped;     // what none keeps: animation, other chunks, items that no
                           // longer fit the coded image
  bool oversized = false;  // the found items exceed kMetaSectionMaxBytes: none was read
  // The found items, when the reader was asked for them: MetaItem[found.count]
  // in file order, their data back to back in `bytes`.
  AlignedBuffer list;
  AlignedBuffer bytes;
  uint32_t filled = 0;
  uint64_t used = 0;

  const MetaItem* items() const { return list.as<MetaItem>(); }
  uint32_t item_count() const { return filled; }
};

// Room for `count` items of `bytes` data bytes together; kFail when refused.
[[nodiscard]] int allocate_meta(ImageMeta* m, uint32_t count, uint64_t bytes);
// Adds the next item and returns where its `size` bytes go; nullptr when
// the room of allocate_meta is used up.
uint8_t* add_meta_item(ImageMeta* m, const char type[4], uint32_t size);

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;   // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
  uint32_t bit_depth = 0;  // 8..16
  uint32_t maxval = 0;     // 1..65535, as declared by the source

  AlignedBuffer pixels;    // whole image, when loaded whole
  File source;             // the still-open PNM file, when streamed
  AlignedBuffer ring;      // RowRing storage, when streamed
  uint32_t ring_rows = 0;  // rows the ring holds: a multiple of 256, or the height
  uint32_t rows_read = 0;  // rows read so far by sequential reads
  uint64_t row_stride = 0; // width * channels * bytes per sample
  uint64_t first_row_offset = 0;
  ImageMeta meta;

  bool streamed() const { return ring.data() != nullptr; }
  uint32_t bytes_per_sample() const { return bit_depth <= 8 ? 1u : 2u; }

  // The rows as the coders see them: the ring, or the whole image.
  RowSource rows() const {
    if (streamed()) return RowSource{ring.data(), row_stride, ring_rows};
    return RowSource{pixels.data(), row_stride, 0};
  }

  uint8_t* row_pointer(uint32_t row) const {
    if (streamed()) return ring.data() + static_cast<uint64_t>(row % ring_rows) * row_stride;
    return pixels.data() + static_cast<uint64_t>(row) * row_stride;
  }
};

// Releases buffers and closes the source; the Image is then empty.
void release_image(Image* img);

// Both set row_stride from width, channels and bit depth (already checked),
// then allocate. kFail when the size overflows or memory is refused.
[[nodiscard]] int allocate_row_ring(Image* img, uint32_t ring_hint);
[[nodiscard]] int allocate_whole_image(Image* img);

}  // namespace kivor
