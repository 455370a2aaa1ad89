// The side information of a recorded group in plain arrays, so that a test
// can hand the decoder's view of a record to the encoder's writers. (The
// analysis and bitstream headers cannot meet in one file.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/geometry.h"

namespace kivor::test {

struct PlainSideInfo {
  uint16_t zero_masks[8][4][4] = {};
  uint8_t modes[8 * 256] = {};  // band * 256 + q * 64 + c * 16 + lane
  uint8_t params[8 * 256] = {};
  uint8_t weight_count[4][4][4] = {};  // [region][channel][class]
  int16_t weights[4][4][4][4][24] = {};
  uint8_t transforms[16] = {};
  int8_t inter_channel[4][96] = {};
  std::vector<uint8_t> section;  // u32 length and the SideInfoSection, as recorded
};

// Parses a coded record up to its side information; false for a stored record.
bool extract_side_info(const uint8_t* record, size_t length, const CodingGeometry& geo,
                       PlainSideInfo* out);

}  // namespace kivor::test

namespace kivor::test {

// Decodes a PaletteSection (without its length) of a strip of strip_height
// rows; samples [plane][lane][row][column] of palette pixels, flags
// [band][q][lane]. False when the decoder rejects it.
bool decode_palette_plain(const uint8_t* bytes, size_t length, uint32_t strip_height,
                          std::vector<uint8_t>* samples, std::vector<uint8_t>* flags);

}  // namespace kivor::test
