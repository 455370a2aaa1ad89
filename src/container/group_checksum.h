// Group checksum: XXH3-64 (seed 0, default secret) of the real samples of one
// group, tile by tile in lane order, each tile's rows top to bottom, one
// streaming update per row segment. A leaf: platform, geometry and Image only.
#pragma once

#include <cstdint>

#include "container/geometry.h"
#include "imageio/image.h"

namespace kivor {

// Address of image row `row` (width * channels * bytes_per_sample bytes,
// the Image sample layout) wherever the caller keeps it.
using RowPointerFn = const uint8_t* (*)(const void* ctx, uint32_t row);

// Hashes group g of geo; bytes_per_sample is 1 or 2 and must be the
// geometry's, so both sides hash 2-byte samples as they lie in memory.
uint64_t group_checksum(const CodingGeometry& geo, uint32_t g, uint32_t bytes_per_sample,
                        RowPointerFn row_pointer, const void* ctx);

// Rows through Image::row_pointer (whole image or its row ring).
uint64_t group_checksum_of_image(const CodingGeometry& geo, uint32_t g, const Image& image);

// Rows through the output ring that geo.ring_base, ring_strips and
// strip_bytes describe.
uint64_t group_checksum_of_ring(const CodingGeometry& geo, uint32_t g);

// Address of image row `row` in that output ring.
inline uint8_t* ring_row(const CodingGeometry& geo, uint32_t row) {
  const uint64_t strip = row / geo.strip_height;
  const uint64_t stride =
      static_cast<uint64_t>(geo.width) * geo.channels * geo.bytes_per_sample;
  return geo.ring_base + (strip % geo.ring_strips) * geo.strip_bytes +
         static_cast<uint64_t>(row % geo.strip_height) * stride;
}

}  // namespace kivor
