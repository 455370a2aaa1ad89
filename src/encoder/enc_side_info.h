// Side information writing: the range-coded SideInfoSection (zero flags, flat
// flags or block modes, weight sets, colour information), the plain colour
// bytes of 16-bit colour images, and the range-coded PaletteSection.
#pragma once

#include <cstdint>

#include "analysis/group_analysis.h"
#include "bitstream/dec_side_info.h"
#include "platform/result.h"

namespace kivor {

// Every writer takes the reader's SideInfoLayout (side_info_layout).

// True when every value the group's record would carry lies in the range the
// decoder accepts and every derived weight is the one the decoder derives.
// A group that fails is stored rather than written undecodable.
bool side_information_valid(const SideInfoLayout& f, const GroupAnalysis& a);

// Each appends at out[*pos] and fails (the group is then stored), with *pos
// unchanged, only when its bytes would not fit below capacity.

// u32 length, then the SideInfoSection.
[[nodiscard]] int write_side_information(const SideInfoLayout& f, const GroupAnalysis& a,
                                         uint8_t* out, uint64_t capacity, uint64_t* pos);

// 16-bit images with 3 or 4 channels: one ColourIndex at level 0; the 16
// indices and every region's ColourWeights at levels 1..5.
[[nodiscard]] int write_colour_bytes(const SideInfoLayout& f, const GroupAnalysis& a, uint8_t* out,
                                     uint64_t capacity, uint64_t* pos);

// 8-bit images with exactly 3 channels at levels 3..5: u32 length (0 when the
// group has no palette block), then the PaletteSection.
[[nodiscard]] int write_palette_section(const SideInfoLayout& f, const GroupAnalysis& a,
                                        uint8_t* out, uint64_t capacity, uint64_t* pos);

}  // namespace kivor
