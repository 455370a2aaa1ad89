// Group checksum over the streaming XXH3-64 interface; the state lives on the
// stack, so several groups can be hashed at once on different threads.
#include "container/group_checksum.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

namespace kivor {

// Row pointers are to the start of a full image row; the tile's own offset is added here.
// Streaming gives the same hash as one contiguous buffer, so the result depends on sample order
// and not on where rows are stored.
uint64_t group_checksum(const CodingGeometry& geo, uint32_t g, uint32_t bytes_per_sample,
                        RowPointerFn row_pointer, const void* ctx) {
  XXH3_state_t state;
  std::memset(&state, 0, sizeof state);
  (void)XXH3_64bits_reset(&state);
  const uint32_t first = group_first_tile(g);
  // Inclusive, hence the <= in the loop.
  const uint32_t last = group_last_tile(geo, g);
  const uint64_t pixel_bytes = static_cast<uint64_t>(geo.channels) * bytes_per_sample;
  for (uint32_t t = first; t <= last; ++t) {
    const uint32_t y0 = strip_first_row(geo, tile_strip(geo, t));
    const uint32_t rows = tile_height(geo, t);
    // With 3 channels of 2 bytes a pixel takes 6 bytes, so a tile starting at column 256 begins
    // 1536 bytes into the row.
    const uint64_t offset = tile_x0(geo, t) * pixel_bytes;
    const size_t segment = static_cast<size_t>(tile_width(geo, t) * pixel_bytes);
    for (uint32_t y = y0; y < y0 + rows; ++y)
      (void)XXH3_64bits_update(&state, row_pointer(ctx, y) + offset, segment);
  }
  return XXH3_64bits_digest(&state);
}

static const uint8_t* image_row(const void* ctx, uint32_t row) {
  return static_cast<const Image*>(ctx)->row_pointer(row);
}

uint64_t group_checksum_of_image(const CodingGeometry& geo, uint32_t g, const Image& image) {
  return group_checksum(geo, g, geo.bytes_per_sample, image_row, &image);
}

// Here ctx is the geometry itself, which carries the ring's base and sizes. Strips wrap, so with 4
// ring strips, strip 5 lies in slot 1; the group must be hashed before later strips overwrite its
// rows.
static const uint8_t* output_ring_row(const void* ctx, uint32_t row) {
  return ring_row(*static_cast<const CodingGeometry*>(ctx), row);
}

uint64_t group_checksum_of_ring(const CodingGeometry& geo, uint32_t g) {
  return group_checksum(geo, g, geo.bytes_per_sample, output_ring_row, &geo);
}

}  // namespace kivor
