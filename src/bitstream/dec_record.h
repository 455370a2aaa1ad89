// Record sections of a coded group ahead of the side information: the
// TableSection (share codes at levels 0-1, context masks at levels 2-5) with
// the RansTables it builds, and the plain colour bytes of 16-bit colour images.
#pragma once

#include <cstdint>

#include "bitstream/contexts.h"
#include "bitstream/dec_side_info.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace kivor {

inline constexpr uint32_t kRecordCoded = 0;
inline constexpr uint32_t kRecordStored = 1;

// Which table each lane and channel decodes with, as entry offsets into the
// table area. Channel c owns (E + 16) tables from (E + 16) * 4096 * c:
// context tables k < E first, then up to 16 lane tables.
struct GroupTables {
  uint32_t context_count = 12;
  bool per_lane[4] = {};                 // shared-table mode for the channel
  uint32_t lane_offset[4][16] = {};      // per-lane mode
  uint32_t context_offset[4][kMaxContexts] = {};  // context mode, after the fallback
  uint32_t certainty_offset = 0;
};

// Bytes of one channel's context mask at levels 2..5: E context bits, the
// share index, a zero bit and the per-lane bit, E + 4 bits in whole bytes.
inline uint32_t context_mask_bytes(uint32_t context_count) { return (context_count + 4) / 8; }

inline uint64_t table_area_entries(uint32_t context_count, uint32_t channels) {
  return (static_cast<uint64_t>(context_count) + 16) * channels * 4096 + 32 + 4096;
}
inline uint32_t certainty_table_offset(uint32_t context_count, uint32_t channels) {
  return (context_count + 16) * channels * 4096 + 32;
}

// Parses the TableSection at `in` and builds its tables into `area`.
[[nodiscard]] int read_table_section(ByteCursor& in, uint32_t channels, uint32_t bytes_per_sample,
                                     uint32_t level, uint32_t* area, GroupTables* out);

// Reads a u32 length and takes that many bytes as one section.
[[nodiscard]] int read_length_prefixed(ByteCursor& in, const uint8_t** bytes, uint32_t* length);

// Colour bytes of 16-bit images with 3 or 4 channels: one index for all lanes
// at level 0, else 16 indices and the ColourWeights of every region.
[[nodiscard]] int read_colour_bytes(ByteCursor& in, uint32_t level, uint32_t strip_height,
                                    SideInfo* s);

}  // namespace kivor
