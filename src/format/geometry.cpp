// Geometry derivation.
#include "format/geometry.h"

namespace kivor {

// Derives the tile, strip and group layout of an image, then answers per group which of its 16
// lanes hold a tile and how many rows to code. make_geometry has to succeed first, because the
// other two read its tile and strip counts. group_rows takes the bottom mask and last strip height
// that group_edges computes.
int make_geometry(uint32_t width, uint32_t height, uint32_t channels, uint32_t bit_depth,
                  uint32_t maxval, uint32_t level, uint32_t strip_unit, CodingGeometry* out) {
  if (width < 1 || width > kMaxDimension || height < 1 || height > kMaxDimension) return kFail;
  if (channels < 1 || channels > 4 || bit_depth < 8 || bit_depth > 16 || level > 5) return kFail;
  if (strip_unit != 4 && strip_unit != 8) return kFail;
  CodingGeometry g;
  g.width = width;
  g.height = height;
  g.channels = channels;
  g.bit_depth = bit_depth;
  g.maxval = maxval;
  g.sample_mask = (1u << bit_depth) - 1;
  g.sample_half = 1u << (bit_depth - 1);
  g.strip_unit = strip_unit;
  g.strip_height = 32 * strip_unit;
  // Rounds up: width 300 gives 427 / 128 = 3 columns and a padded width of 384.
  g.tile_columns = (width + 127) / 128;
  g.strips = (height + g.strip_height - 1) / g.strip_height;
  g.padded_width = g.tile_columns * 128;
  g.padded_height = g.strips * g.strip_height;
  // Group and tile indexes are 32-bit, and 16 * g + 15 must not wrap.
  const uint64_t tiles = static_cast<uint64_t>(g.tile_columns) * g.strips;
  // Both factors can reach 2^17 with 128-row strips, so the product is formed in 64 bits before
  // this limit.
  if (tiles > (1ull << 31)) return kFail;
  g.tiles = static_cast<uint32_t>(tiles);
  g.groups = (g.tiles + 15) / 16;
  g.bytes_per_sample = bit_depth <= 8 ? 1 : 2;
  g.level = level;
  g.encoder_level = level;
  g.state_blocks_per_channel = channels < 3 ? 2 : 1;
  g.state_blocks = channels * g.state_blocks_per_channel * g.bytes_per_sample;
  g.context_count = context_count_for(level, g.bytes_per_sample);
  g.row_bytes = static_cast<uint64_t>(width) * channels * g.bytes_per_sample;
  *out = g;
  return kOk;
}

GroupEdges group_edges(const CodingGeometry& geo, uint32_t g) {
  GroupEdges e;
  // Width 300 in 3 columns leaves 300 - 256 = 44; an exact multiple leaves 128, and right_mask
  // then stays 0.
  e.last_column_width = geo.width - (geo.tile_columns - 1) * 128;
  e.last_strip_height = geo.height - (geo.strips - 1) * geo.strip_height;
  for (uint32_t j = 0; j < 16; ++j) {
    const uint64_t t = 16ull * g + j;
    if (t >= geo.tiles) break;
    const uint16_t bit = static_cast<uint16_t>(1u << j);
    e.existing_mask |= bit;
    const uint32_t tt = static_cast<uint32_t>(t);
    if (e.last_column_width < 128 && tt % geo.tile_columns == geo.tile_columns - 1)
      e.right_mask |= bit;
    if (e.last_strip_height < geo.strip_height && tt / geo.tile_columns == geo.strips - 1)
      e.bottom_mask |= bit;
  }
  return e;
}

uint32_t group_rows(const CodingGeometry& geo, uint32_t g, uint16_t bottom_mask,
                    uint32_t last_strip_height) {
  uint16_t existing = 0;
  for (uint32_t j = 0; j < 16; ++j)
    if (16ull * g + j < geo.tiles) existing |= static_cast<uint16_t>(1u << j);
  // One lane in a full-height strip forces the full height for the group. Otherwise a last strip
  // of 70 rows codes (70 + 63) / 64 * 64 = 128. The test for 0 keeps a group without tiles out of
  // this branch.
  if (existing != 0 && (existing & ~bottom_mask) == 0)
    return (last_strip_height + 63) / 64 * 64;
  return geo.strip_height;
}

}  // namespace kivor
