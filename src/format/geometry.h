// Coding geometry: tiles of 128 columns by one strip, groups of 16 tiles and
// the per-group edge masks. Pure numbers: where the rows are kept is the
// business of a RowSource or RowSink (format/rows.h).
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace kivor {

inline constexpr uint32_t kTileWidth = 128;
inline constexpr uint32_t kTilesPerGroup = 16;
inline constexpr uint32_t kMaxDimension = 1u << 24;

struct CodingGeometry {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  uint32_t maxval = 0;
  uint32_t sample_mask = 0;   // 2^bit_depth - 1
  uint32_t sample_half = 0;   // 2^(bit_depth - 1)
  uint32_t padded_width = 0;  // tile_columns * 128
  uint32_t padded_height = 0; // strips * strip_height
  uint32_t tile_columns = 0;
  uint32_t strips = 0;
  uint32_t tiles = 0;
  uint32_t groups = 0;
  uint32_t strip_height = 0;  // 128 or 256
  uint32_t strip_unit = 0;    // 4 or 8
  uint32_t bytes_per_sample = 0;
  uint32_t level = 0;          // as coded in the header, 0..5
  // What the encoder was asked for: level, or 6 for level 5's format chosen
  // by coded size (a second pass per group). Decoders never read it.
  uint32_t encoder_level = 0;
  uint32_t state_blocks_per_channel = 0;  // 2 when channels < 3, else 1
  uint32_t state_blocks = 0;              // StateBlocks
  uint32_t context_count = 0;  // ContextCount: context_count_for(level, bytes_per_sample)
  uint64_t row_bytes = 0;      // width * channels * bytes_per_sample
};

// ContextCount E of residual contexts: 36 for 1-byte samples at level 5,
// else 12. The one definition both coders use.
inline uint32_t context_count_for(uint32_t level, uint32_t bytes_per_sample) {
  return bytes_per_sample == 1 && level == 5 ? 36u : 12u;
}

// Fills every field. strip_unit 4 or 8; fails on values outside the format.
[[nodiscard]] int make_geometry(uint32_t width, uint32_t height, uint32_t channels,
                                uint32_t bit_depth, uint32_t maxval, uint32_t level,
                                uint32_t strip_unit, CodingGeometry* out);
// Rows of a row ring that holds every 256-row strip `groups` groups in flight
// can touch, plus one strip: the encoder's ring rule, whoever allocates it.
inline uint64_t ring_rows_for_groups(uint32_t tile_columns, uint64_t groups) {
  return 256 * ((16 * groups + tile_columns - 1) / tile_columns) + 256;
}
// The same for an image of this size, never more than its height;
// `groups` >= 1 (a streamed encode on T threads keeps 2T in flight).
inline uint32_t row_ring_rows(uint32_t width, uint32_t height, uint64_t groups) {
  const uint64_t rows = ring_rows_for_groups((width + 127) / 128, groups < 1 ? 1 : groups);
  return rows >= height ? height : static_cast<uint32_t>(rows);
}
// Groups in flight when coding on `threads` threads.
inline uint32_t ring_groups_for_threads(int threads) {
  return threads < 2 ? 1u : 2u * static_cast<uint32_t>(threads);
}

// Encoding: strip unit 4 for levels 0..2, 8 for levels 3..5 (and 6).
inline uint32_t strip_unit_for_level(uint32_t level) { return level < 3 ? 4u : 8u; }

// Encoder levels are 0..6; level 6 writes level 5's format, so decoders,
// which accept 0..5, read its files unchanged.
inline constexpr uint32_t kMaxEncoderLevel = 6;
inline uint32_t coded_level_for(uint32_t encoder_level) {
  return encoder_level > 5 ? 5u : encoder_level;
}

// Group and strip relations used by the pipelines.
inline uint32_t group_first_tile(uint32_t g) { return 16 * g; }
inline uint32_t group_last_tile(const CodingGeometry& geo, uint32_t g) {
  const uint32_t last = 16 * g + 15;
  return last < geo.tiles ? last : geo.tiles - 1;
}
inline uint32_t group_first_strip(const CodingGeometry& geo, uint32_t g) {
  return 16 * g / geo.tile_columns;
}
inline uint32_t group_last_strip(const CodingGeometry& geo, uint32_t g) {
  return group_last_tile(geo, g) / geo.tile_columns;
}
// Rows that must be present to code group g.
inline uint32_t group_rows_needed(const CodingGeometry& geo, uint32_t g) {
  const uint64_t rows = static_cast<uint64_t>(group_last_strip(geo, g) + 1) * geo.strip_height;
  return rows < geo.height ? static_cast<uint32_t>(rows) : geo.height;
}
// The group that holds the first tile of strip s.
inline uint32_t group_of_strip(const CodingGeometry& geo, uint32_t s) {
  return static_cast<uint32_t>(static_cast<uint64_t>(geo.tile_columns) * s / 16);
}
// After groups 0 .. k-1 are done, strip s is complete.
inline bool strip_complete(const CodingGeometry& geo, uint32_t s, uint32_t k) {
  return static_cast<uint64_t>(16) * k >= static_cast<uint64_t>(geo.tile_columns) * (s + 1) ||
         k == geo.groups;
}
inline uint32_t strip_first_row(const CodingGeometry& geo, uint32_t s) {
  return s * geo.strip_height;
}
inline uint32_t strip_row_count(const CodingGeometry& geo, uint32_t s) {
  const uint32_t left = geo.height - s * geo.strip_height;
  return left < geo.strip_height ? left : geo.strip_height;
}
// Tile t: strip, column, first pixel column, width and height inside the image.
inline uint32_t tile_strip(const CodingGeometry& geo, uint32_t t) { return t / geo.tile_columns; }
inline uint32_t tile_column(const CodingGeometry& geo, uint32_t t) { return t % geo.tile_columns; }
inline uint32_t tile_x0(const CodingGeometry& geo, uint32_t t) { return 128 * tile_column(geo, t); }
inline uint32_t tile_width(const CodingGeometry& geo, uint32_t t) {
  const uint32_t left = geo.width - tile_x0(geo, t);
  return left < 128 ? left : 128;
}
inline uint32_t tile_height(const CodingGeometry& geo, uint32_t t) {
  return strip_row_count(geo, tile_strip(geo, t));
}

// The longest record a decoder accepts and an encoder may write.
inline uint64_t max_record_length(uint32_t channels, uint32_t bytes_per_sample) {
  return static_cast<uint64_t>(channels) * bytes_per_sample * (1u << 20) +
         static_cast<uint64_t>(channels) * 11200 + 4096;
}
inline uint64_t max_record_length(const CodingGeometry& geo) {
  return max_record_length(geo.channels, geo.bytes_per_sample);
}

// Edge facts of one group, shared by the analysis, the encoder and the decoder.
struct GroupEdges {
  uint32_t last_column_width = 0;  // Wl, 1..128
  uint32_t last_strip_height = 0;  // Hl, 1..H
  uint16_t existing_mask = 0;      // lanes whose tile exists
  uint16_t right_mask = 0;         // existing lanes in the last tile column, when Wl < 128
  uint16_t bottom_mask = 0;        // existing lanes in the last strip, when Hl < H
};
GroupEdges group_edges(const CodingGeometry& geo, uint32_t g);
// Rows a group codes: Hl rounded up to 64 when every existing lane lies in a
// short last strip, else H.
uint32_t group_rows(const CodingGeometry& geo, uint32_t g, uint16_t bottom_mask,
                    uint32_t last_strip_height);


}  // namespace kivor
