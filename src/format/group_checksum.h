// Group checksum: XXH3-64 (seed 0, default secret) of the real samples of one
// group, tile by tile in lane order, each tile's rows top to bottom, one
// streaming update per row segment.
#pragma once

#include <cstdint>

#include "format/geometry.h"
#include "format/rows.h"

namespace kivor {

// Hashes group g of geo from rows that hold the geometry's sample layout, so
// both sides hash 2-byte samples as they lie in memory.
uint64_t group_checksum(const CodingGeometry& geo, uint32_t g, const RowSource& rows);

// Exchanges the two bytes of every 2-byte sample of group g's real pixels in
// place (nothing for 1-byte samples): the same bytes the checksum reads, so
// once group g is hashed its rows may leave in the other byte order without
// touching a sample another group still has to hash.
void exchange_group_sample_bytes(const CodingGeometry& geo, uint32_t g, const RowSink& rows);

}  // namespace kivor
