// Group checksum over the streaming XXH3-64 interface; the state lives on the
// stack, so several groups can be hashed at once on different threads.
#include "format/group_checksum.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
// The library's x86 build also exports the update step dispatched to the
// widest vector unit the processor has (the same hash, as XXH3 is defined
// bit for bit); the plain one is SSE2 only.
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#include <cstring>

namespace kivor {

// Calls step(row segment, bytes) for the real pixels of group g: tile by
// tile in lane order, each tile's rows top to bottom.
template <typename Rows, typename Step>
static void for_each_segment(const CodingGeometry& geo, uint32_t g, const Rows& rows, Step step) {
  const uint32_t first = group_first_tile(g);
  const uint32_t last = group_last_tile(geo, g);
  const uint64_t pixel_bytes = static_cast<uint64_t>(geo.channels) * geo.bytes_per_sample;
  for (uint32_t t = first; t <= last; ++t) {
    const uint32_t y0 = strip_first_row(geo, tile_strip(geo, t));
    const uint32_t height = tile_height(geo, t);
    const uint64_t offset = tile_x0(geo, t) * pixel_bytes;
    const size_t segment = static_cast<size_t>(tile_width(geo, t) * pixel_bytes);
    for (uint32_t y = y0; y < y0 + height; ++y) step(rows.row(y) + offset, segment);
  }
}

uint64_t group_checksum(const CodingGeometry& geo, uint32_t g, const RowSource& rows) {
  XXH3_state_t state;
  std::memset(&state, 0, sizeof state);
  (void)XXH3_64bits_reset(&state);
  for_each_segment(geo, g, rows, [&](const uint8_t* p, size_t n) {
    (void)XXH3_64bits_update(&state, p, n);
  });
  return XXH3_64bits_digest(&state);
}

void exchange_group_sample_bytes(const CodingGeometry& geo, uint32_t g, const RowSink& rows) {
  if (geo.bytes_per_sample != 2) return;
  for_each_segment(geo, g, rows, [](uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) {
      const uint8_t lo = p[i];
      p[i] = p[i + 1];
      p[i + 1] = lo;
    }
  });
}

}  // namespace kivor
