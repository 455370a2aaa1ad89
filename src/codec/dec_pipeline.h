// Decode pipeline: one container into rows, groups decoded on up to 63
// threads. Rows go straight into the caller's memory, or through a ring of
// strips handed over in order; the bytes come from a read callback.
#pragma once

#include <kivor/kivor.h>

#include <cstddef>
#include <cstdint>

#include "format/container_format.h"
#include "format/meta_section.h"
#include "format/rows.h"

namespace kivor {

// Reads up to n bytes; *got below n only at the end of the data.
using ByteRead = kv_status (*)(void* ctx, void* dst, size_t n, size_t* got);
// Takes `count` complete rows from image row `first`, `stride` apart; may
// change them in place.
using RowsOut = kv_status (*)(void* ctx, uint32_t first, uint32_t count, uint8_t* rows,
                              uint64_t stride);
// Called once the header is valid and every buffer is in hand, before any row.
using DecodeBegin = kv_status (*)(void* ctx, const kv_info& info);
// Called once the header is valid and within the limits (memory counted with
// a ring), before anything is allocated: may hand over memory for every row (*rows, at *stride apart, at
// least width * channels * bytes per sample) to decode into instead of a
// ring; leaving *rows null keeps the ring.
using DecodePlace = kv_status (*)(void* ctx, const kv_info& info, uint8_t** rows,
                                  uint64_t* stride);

struct DecodeSource {
  ByteRead read = nullptr;
  void* ctx = nullptr;
  // Bytes of the whole file when known, so that a file too short for its
  // groups is refused before anything is allocated for them.
  uint64_t size = UINT64_MAX;
};

struct DecodeTarget {
  DecodeBegin begin = nullptr;  // may be null
  // Rows straight into this memory (every row present, no ring); else into a
  // ring of strips, each handed to `deliver` (may be null) once complete.
  uint8_t* direct = nullptr;
  uint64_t direct_stride = 0;
  RowsOut deliver = nullptr;
  // Asked for direct memory when `direct` is null (may be null).
  DecodePlace place = nullptr;
  // 2-byte samples of rows that `place` handed over leave with their bytes
  // exchanged: each group's rows are exchanged in place right after they are
  // hashed, by whichever thread decoded the group.
  bool exchange_wide = false;
  void* ctx = nullptr;
  // Receives the metadata section's items by kind once it is read (may be null).
  MetaSummary* meta = nullptr;
};

// The header fields as the API shows them.
kv_info info_of_header(const ContainerHeader& h);

// Classifies the first bytes of a file: KV_OK with every field valid,
// KV_ERROR_CORRUPT with *h filled as read, KV_ERROR_NOT_KIVOR or
// KV_ERROR_UNSUPPORTED_VERSION with *h untouched.
// Frees the decode workspace this thread keeps for its next image.
void release_kept_decode_workspace();

kv_status read_container_header(const uint8_t* bytes, size_t size, ContainerHeader* h);

// Decodes the whole file: KV_OK, KV_ERROR_CHECKSUM_MISMATCH (every row
// delivered; a group or the metadata section differs), or the failure. *info
// (may be null) receives the header as soon as it is valid, and the metadata
// counts at the end. threads 1..64.
[[nodiscard]] kv_status decode_pipeline(const DecodeSource& src, int threads,
                                        uint64_t max_pixels, uint64_t max_memory,
                                        const DecodeTarget& target, kv_info* info);

}  // namespace kivor
