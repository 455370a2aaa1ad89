// Encode pipeline: one image into one container, groups coded on up to 63
// threads while the calling thread fills rows ahead and hands the records on
// in group order. Rows come from memory or from a fill callback; bytes go to
// a write callback, first called only when every buffer is in hand.
#pragma once

#include <kivor/kivor.h>

#include <cstddef>
#include <cstdint>

#include "format/meta_section.h"
#include "format/rows.h"

namespace kivor {

// Fills `count` rows starting at image row `first` at dst, `stride` apart.
using RowFill = kv_status (*)(void* ctx, uint32_t first, uint32_t count, uint8_t* dst,
                              uint64_t stride);
// Rows [first, first + count) at base, `stride` apart.
using RowsDone = void (*)(void* ctx, const uint8_t* base, uint32_t first, uint32_t count,
                          uint64_t stride);
// Takes the next n bytes of the file.
using ByteWrite = kv_status (*)(void* ctx, const void* bytes, size_t n);

struct EncodeSource {
  EncodeSource() = default;
  EncodeSource(uint32_t w, uint32_t h, uint32_t c, uint32_t depth, uint32_t max)
      : width(w), height(h), channels(c), bit_depth(depth), maxval(max) {}
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  uint32_t maxval = 0;
  // Every row when fill is null. Otherwise a ring of rows.ring_rows rows
  // (a multiple of 256, or the height) that fill writes into.
  RowSource rows;
  RowFill fill = nullptr;
  void* fill_ctx = nullptr;
  // Fill may run on several threads at once, for any rows; otherwise it is
  // called one call at a time, rows in ascending order, each row once.
  bool fill_concurrent = false;
  // Told, when not null, of rows that no coder will read again (in ascending
  // order, not always every row).
  RowsDone rows_done = nullptr;
  void* rows_done_ctx = nullptr;
  // Metadata items to store after the trailer; with any, the file is of
  // version kFormatVersionMeta. Read during the call only.
  const MetaItem* meta = nullptr;
  uint32_t meta_count = 0;
};

// Metadata an encode may store: KV_OK, KV_ERROR_INVALID_ARGUMENT for a type
// not kept or null bytes, KV_ERROR_LIMIT_EXCEEDED beyond kMetaSectionMaxBytes.
// Frees the encode workspace this thread keeps for its next image.
void release_kept_encode_workspace();

[[nodiscard]] kv_status check_meta_items(const MetaItem* items, uint32_t count);

// Codes the image at `level` (0..6; 6 writes level 5's format) on `threads` (1..64) threads. The file
// is the same whatever the thread count. KV_ERROR_INVALID_ARGUMENT for an
// image the format cannot hold or a metadata item of an unknown type,
// KV_ERROR_LIMIT_EXCEEDED for metadata beyond kMetaSectionMaxBytes (write is
// then never called), KV_ERROR_OUT_OF_MEMORY, or the first failing callback's
// status.
[[nodiscard]] kv_status encode_pipeline(const EncodeSource& src, int level, int threads,
                                        ByteWrite write, void* write_ctx);

}  // namespace kivor
