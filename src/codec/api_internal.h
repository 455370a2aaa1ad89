// What the API's entry points share: checked options and image descriptions.
#pragma once

#include <kivor/kivor.h>

#include <cstdint>

#include "codec/enc_pipeline.h"
#include "platform/memory.h"

namespace kivor {

struct ResolvedOptions {
  int level = 2;
  int threads = 1;  // 1..64
  uint64_t max_pixels = KV_DEFAULT_MAX_PIXELS;
  uint64_t max_memory = KV_DEFAULT_MAX_MEMORY;
  int png_level = 0;
  int image_format = KV_IMAGE_BY_NAME;
  unsigned file_flags = 0;
  const kv_meta_item* meta = nullptr;
  uint32_t meta_count = 0;
};

// Defaults for null, range checks, threads 0 resolved; also makes sure the
// kernel tables are chosen before any coding starts.
[[nodiscard]] kv_status resolve_options(const kv_options* options, ResolvedOptions* out);

struct ImageFacts {
  uint32_t width = 0, height = 0, channels = 0, bit_depth = 0, maxval = 0;
  uint32_t sample_mask = 0;
  uint32_t bytes_per_sample = 0;
  uint64_t row_bytes = 0;  // sample bytes of a row
  uint64_t stride = 0;     // the caller's row distance
};

[[nodiscard]] kv_status check_image_desc(const kv_image_desc* desc, ImageFacts* out);

// False when a sample of these rows exceeds 2^bit_depth - 1: the decoder
// would mask it, and the file would never decode to the image.
bool samples_fit(const ImageFacts& f, const uint8_t* rows, uint64_t stride, uint32_t count);

// The image fields of an EncodeSource; rows and fill are the caller's.
EncodeSource encode_source_of(const ImageFacts& f);

// Items of a section being read, into the caller's array as far as there
// is room: their data pointing into `section`, or null without it, and their
// kinds into `kinds` (may be null). All of them are counted.
struct ItemCollector {
  const uint8_t* section = nullptr;
  kv_meta_item* items = nullptr;
  uint32_t* kinds = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint64_t bytes = 0;
};
void collect_meta_item(void* ctx, const MetaItemSeen& seen);

// The caller's metadata items as the pipeline takes them, in `storage`, or
// with `extra` items after them (may be none): KV_OK, KV_ERROR_INVALID_ARGUMENT,
// KV_ERROR_LIMIT_EXCEEDED before anything is allocated, KV_ERROR_OUT_OF_MEMORY.
[[nodiscard]] kv_status meta_items_of(const kv_meta_item* items, uint32_t count,
                                      const MetaItem* extra, uint32_t extra_count,
                                      AlignedBuffer* storage, uint32_t* total);

}  // namespace kivor
