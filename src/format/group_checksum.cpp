// Group checksum over the streaming XXH3-64 interface; the state lives on the
// stack, so several groups can be hashed at once on different threads.
#include "format/group_checksum.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

namespace kivor {

uint64_t group_checksum(const CodingGeometry& geo, uint32_t g, const RowSource& rows) {
  XXH3_state_t state;
  std::memset(&state, 0, sizeof state);
  (void)XXH3_64bits_reset(&state);
  const uint32_t first = group_first_tile(g);
  const uint32_t last = group_last_tile(geo, g);
  const uint64_t pixel_bytes = static_cast<uint64_t>(geo.channels) * geo.bytes_per_sample;
  for (uint32_t t = first; t <= last; ++t) {
    const uint32_t y0 = strip_first_row(geo, tile_strip(geo, t));
    const uint32_t height = tile_height(geo, t);
    const uint64_t offset = tile_x0(geo, t) * pixel_bytes;
    const size_t segment = static_cast<size_t>(tile_width(geo, t) * pixel_bytes);
    for (uint32_t y = y0; y < y0 + height; ++y)
      (void)XXH3_64bits_update(&state, rows.row(y) + offset, segment);
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace kivor
