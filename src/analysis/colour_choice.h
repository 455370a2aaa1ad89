// Forward colour transforms and the sampled choice of a transform per tile
// or per group. The inverses live with the decoder (bitstream/colour.h).
#pragma once

#include <cstdint>

#include "format/geometry.h"
#include "format/rows.h"

namespace kivor {

// Planes p0..p2 of transform `index` (0..9) of one pixel, every value in
// 0 .. 2^depth - 1.
void forward_colour(uint32_t index, uint32_t r, uint32_t g, uint32_t b, uint32_t bit_depth,
                    uint32_t planes[3]);

// forward_colour of n pixels (uint8_t or uint16_t samples) held as planes:
// p0[i], p1[i], p2[i] from r[i], g[i], b[i]. The outputs must not overlap
// the inputs.
template <typename T>
void forward_colour_row(uint32_t index, const T* r, const T* g, const T* b, uint32_t n,
                        uint32_t bit_depth, T* p0, T* p1, T* p2);

// Sampled cost of each of the ten transforms over the tiles of group g that
// the level samples, summed over those tiles (sum_group) and per lane
// (per_lane[j][i], may be null). Reads the image rows directly.
void colour_costs(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                  uint64_t sum_group[10], uint64_t (*per_lane)[10]);

// TileTransforms of group g: 16 ColourIndex bytes (all 0 below 3 channels).
void choose_transforms(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                       uint8_t out[16]);

}  // namespace kivor
