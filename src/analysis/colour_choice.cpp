// Forward colour transforms and their sampled cost: ten plane kinds costed
// once per sampled pixel, each transform the sum of three kinds.
#include "analysis/colour_choice.h"

#include <bit>
#include <cstring>

#include "analysis/kernels.h"
#include "analysis/level_plan.h"
#include "platform/bytes.h"

namespace kivor {

namespace {

// Plane kinds: G, R, B, dif(R,G), dif(B,G), dif(G,B), dif(R,B), Y,
// B - avg(R,G) + half, R - avg(G,B) + half.
constexpr int kKinds = 10;
// Row i names the three plane kinds whose costs add up to transform i, so each row has to match
// case i of forward_colour and forward_colour_row. Row 5, {0, 2, 9}, is G, B and R - avg(G,B) +
// half, as case 5 writes them. A mismatch would not fail, it would only rank the transforms by the
// wrong planes.
constexpr uint8_t kTransformKinds[10][3] = {{0, 3, 4}, {7, 3, 5}, {1, 2, 3}, {0, 1, 2},
                                            {1, 3, 8}, {0, 2, 9}, {1, 0, 5}, {1, 2, 5},
                                            {0, 2, 3}, {0, 3, 6}};

struct Rgb3 {
  uint32_t r, g, b;
};

// Fills all ten kinds for one pixel. Differences are taken in unsigned arithmetic and wrapped by
// the mask with half as the zero point: at 8 bits R = 10, G = 250 gives (10 - 250 + 128) & 255 =
// 144, which sdif reads as 16, the same as -240 modulo 256.
inline void plane_kinds(Rgb3 p, uint32_t half, uint32_t mask, uint32_t k[kKinds]) {
  auto dif = [&](uint32_t a, uint32_t b) { return (a - b + half) & mask; };
  auto sdif = [&](uint32_t a, uint32_t b) {
    return static_cast<int32_t>(dif(a, b)) - static_cast<int32_t>(half);
  };
  // floor((a + b) / 2) as the rounded-up mean minus the odd bit.
  auto avg = [](uint32_t a, uint32_t b) { return ((a + b + 1) >> 1) - ((a ^ b) & 1); };
  k[0] = p.g;
  k[1] = p.r;
  k[2] = p.b;
  k[3] = dif(p.r, p.g);
  k[4] = dif(p.b, p.g);
  k[5] = dif(p.g, p.b);
  k[6] = dif(p.r, p.b);
  // The shift of a negative sum rounds down, so this is G plus the floor of a quarter of both
  // signed differences. R = 100, G = 50, B = 53 gives (50 + 3) >> 2 = 13 and Y = 63; R = 49, G = B
  // = 50 gives -1 >> 2 = -1 and Y = 49.
  k[7] = (p.g + static_cast<uint32_t>((sdif(p.r, p.g) + sdif(p.b, p.g)) >> 2)) & mask;
  k[8] = (p.b - avg(p.r, p.g) + half) & mask;
  k[9] = (p.r - avg(p.g, p.b) + half) & mask;
}

// Branch-free: the zigzag code is 2r, or ~2r below zero.
inline uint32_t residual_bits(uint32_t v, uint32_t p, uint32_t half, uint32_t mask) {
  // The residual wraps into -half .. half - 1, so values near opposite ends of the range count as
  // close: at 8 bits v = 2, p = 250 gives r = 8, not -248.
  const int32_t r = static_cast<int32_t>((v - p + half) & mask) - static_cast<int32_t>(half);
  const uint32_t z = (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31);
  // The cost is the length of the code: 0 bits for r = 0, 1 for r = -1 (z = 1), 5 for r = 8 (z =
  // 16).
  return static_cast<uint32_t>(std::bit_width(z));
}

// MED as a clamp: a + b - c falls at or below min(a, b) exactly when c is at
// or above max(a, b), and at or above max(a, b) when c is at or below the min.
inline uint32_t med(uint32_t a, uint32_t b, uint32_t c) {
  const int32_t lo = static_cast<int32_t>(a < b ? a : b), hi = static_cast<int32_t>(a < b ? b : a);
  // Signed, because a + b - c can drop below zero. With a = 10 and b = 20, c = 12 gives 18
  // unchanged, c = 25 gives 5 and is raised to 10, and c = 5 gives 25 and is lowered to 20.
  const int32_t g = static_cast<int32_t>(a + b) - static_cast<int32_t>(c);
  return static_cast<uint32_t>(g < lo ? lo : (g > hi ? hi : g));
}

// Reads the first three interleaved samples of a pixel as r, g, b, with two-byte samples in
// little-endian order. It keeps a reference to the row source, which must outlive it.
struct Pixels {
  const RowSource& rows;
  uint32_t ch, bps;
  Rgb3 at(uint32_t x, uint32_t y) const {
    const uint8_t* row = rows.row(y);
    const uint64_t i = static_cast<uint64_t>(x) * ch;
    if (bps == 1) return {row[i], row[i + 1], row[i + 2]};
    return {load_u16le(row + 2 * i), load_u16le(row + 2 * i + 2), load_u16le(row + 2 * i + 4)};
  }
};

}  // namespace

// The transform of a single pixel. Its cases must stay in step with forward_colour_row and
// kTransformKinds, or the transform costed is no longer the one applied. bit_depth must be at
// least 1, since half shifts by bit_depth - 1.
void forward_colour(uint32_t index, uint32_t r, uint32_t g, uint32_t b, uint32_t bit_depth,
                    uint32_t planes[3]) {
  const uint32_t mask = (1u << bit_depth) - 1, half = 1u << (bit_depth - 1);
  auto dif = [&](uint32_t a, uint32_t c) { return (a - c + half) & mask; };
  auto avg = [](uint32_t a, uint32_t c) { return ((a + c + 1) >> 1) - ((a ^ c) & 1); };
  uint32_t p0, p1, p2;
  switch (index) {
    case 0: p0 = g, p1 = dif(r, g), p2 = dif(b, g); break;
    case 1: {
      const int32_t h = static_cast<int32_t>(half);
      // Each wrapped difference has half taken off before the sum, because the shift must act on
      // signed values; adding q to G modulo 2^depth then brings the plane back into range.
      const int32_t q = ((static_cast<int32_t>(dif(r, g)) - h) + (static_cast<int32_t>(dif(b, g)) - h)) >> 2;
      p0 = (g + static_cast<uint32_t>(q)) & mask, p1 = dif(r, g), p2 = dif(g, b);
      break;
    }
    case 2: p0 = r, p1 = b, p2 = dif(r, g); break;
    case 3: p0 = g, p1 = r, p2 = b; break;
    case 4: p0 = r, p1 = dif(r, g), p2 = (b - avg(r, g) + half) & mask; break;
    case 5: p0 = g, p1 = b, p2 = (r - avg(g, b) + half) & mask; break;
    case 6: p0 = r, p1 = g, p2 = dif(g, b); break;
    case 7: p0 = r, p1 = b, p2 = dif(g, b); break;
    case 8: p0 = g, p1 = b, p2 = dif(r, g); break;
    // Any index above 8 lands here, so the caller has to keep it within 0 .. 9.
    default: p0 = g, p1 = dif(r, g), p2 = dif(r, b); break;  // 9
  }
  planes[0] = p0;
  planes[1] = p1;
  planes[2] = p2;
}

// One loop per transform, so that the compiler can keep each in vectors.
template <typename T>
void forward_colour_row(uint32_t index, const T* r, const T* g, const T* b, uint32_t n,
                        uint32_t bit_depth, T* p0, T* p1, T* p2) {
  const uint32_t mask = (1u << bit_depth) - 1, half = 1u << (bit_depth - 1);
  auto dif = [=](uint32_t a, uint32_t c) { return static_cast<T>((a - c + half) & mask); };
  auto avg = [](uint32_t a, uint32_t c) { return ((a + c + 1) >> 1) - ((a ^ c) & 1); };
  // The signed value of a wrapped difference, -half .. half - 1.
  auto sdif = [=](uint32_t a, uint32_t c) {
    return static_cast<int32_t>((a - c + half) & mask) - static_cast<int32_t>(half);
  };
  switch (index) {
    case 0:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = G, p1[i] = dif(R, G), p2[i] = dif(B, G);
      }
      break;
    case 1:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        const int32_t q = (sdif(R, G) + sdif(B, G)) >> 2;
        p0[i] = static_cast<T>((G + static_cast<uint32_t>(q)) & mask), p1[i] = dif(R, G),
        p2[i] = dif(G, B);
      }
      break;
    case 2:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = R, p1[i] = B, p2[i] = dif(R, G);
      }
      break;
    case 3:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = G, p1[i] = R, p2[i] = B;
      }
      break;
    case 4:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = R, p1[i] = dif(R, G), p2[i] = static_cast<T>((B - avg(R, G) + half) & mask);
      }
      break;
    case 5:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = G, p1[i] = B, p2[i] = static_cast<T>((R - avg(G, B) + half) & mask);
      }
      break;
    case 6:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = R, p1[i] = G, p2[i] = dif(G, B);
      }
      break;
    case 7:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = R, p1[i] = B, p2[i] = dif(G, B);
      }
      break;
    case 8:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = G, p1[i] = B, p2[i] = dif(R, G);
      }
      break;
    default:
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t R = r[i], G = g[i], B = b[i];
        p0[i] = G, p1[i] = dif(R, G), p2[i] = dif(R, B);
      }
      break;
  }
}

// The template body is in this source file, so other sources can link only against the two sample
// types instantiated here.
template void forward_colour_row<uint8_t>(uint32_t, const uint8_t*, const uint8_t*,
                                          const uint8_t*, uint32_t, uint32_t, uint8_t*, uint8_t*,
                                          uint8_t*);
template void forward_colour_row<uint16_t>(uint32_t, const uint16_t*, const uint16_t*,
                                           const uint16_t*, uint32_t, uint32_t, uint16_t*,
                                           uint16_t*, uint16_t*);

// The per-sample rule of colour_costs at 8 bits (half 128, mask 255).
void colour_kind_costs8_scalar(const ColourSamples8* s, uint32_t n, bool left_only,
                               uint64_t kind[10]) {
  // Position p of a sample is 0 for the pixel itself, 1 for W, 2 for N and 3 for NW, the order med
  // expects. Costs are added to kind without clearing it, so a tile can be summed over several
  // batches.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k[4][kKinds];
    // With left_only, positions 2 and 3 are neither filled by colour_costs nor read here; W alone
    // is the prediction.
    for (uint32_t p = 0; p < (left_only ? 2u : 4u); ++p)
      plane_kinds({s->r[p][i], s->g[p][i], s->b[p][i]}, 128, 255, k[p]);
    for (int m = 0; m < kKinds; ++m)
      kind[m] += residual_bits(k[0][m], left_only ? k[1][m] : med(k[1][m], k[2][m], k[3][m]), 128,
                               255);
  }
}

// The per-sample rule of colour_costs at 16 bits.
void colour_kind_costs16_scalar(const ColourSamples16* s, uint32_t n, uint32_t bit_depth,
                                uint64_t kind[10]) {
  const uint32_t mask = (1u << bit_depth) - 1, half = 1u << (bit_depth - 1);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k[4][kKinds];
    for (uint32_t p = 0; p < 4; ++p) plane_kinds({s->r[p][i], s->g[p][i], s->b[p][i]}, half, mask, k[p]);
    for (int m = 0; m < kKinds; ++m)
      kind[m] += residual_bits(k[0][m], med(k[1][m], k[2][m], k[3][m]), half, mask);
  }
}

// Visits the group's tiles lane by lane, gathers a sparse grid of pixels with their neighbours
// into batches, lets the kernel add up the bits per plane kind, and then forms the ten transform
// costs from those sums.
void colour_costs(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                  uint64_t sum_group[10], uint64_t (*per_lane)[10]) {
  for (int i = 0; i < 10; ++i) sum_group[i] = 0;
  if (per_lane) std::memset(per_lane, 0, 16 * sizeof(per_lane[0]));
  // The outputs are cleared before this return, so images with fewer than three channels get
  // all-zero costs.
  if (geo.channels < 3) return;
  const bool wide = geo.bytes_per_sample == 2;
  const LevelPlan& plan = level_plan(geo.level);
  const bool left_only = !wide && plan.colour_left_only8;
  const Pixels px{rows, geo.channels, geo.bytes_per_sample};
  for (uint32_t j = 0; j < 16; ++j) {
    const uint64_t t64 = 16ull * g + j;
    // Tiles are numbered through the groups, so the first missing one ends the group: with 20
    // tiles, group 1 has lanes 0 .. 3 and stops at j = 4.
    if (t64 >= geo.tiles) break;
    // Skipped lanes keep a cost of 0 for every transform in per_lane, which means not sampled
    // rather than cheap.
    if (wide && j % plan.colour_lane_step16 != 0) continue;
    const uint32_t t = static_cast<uint32_t>(t64);
    const uint32_t x0 = tile_x0(geo, t), w = tile_width(geo, t);
    const uint32_t y0 = tile_strip(geo, t) * geo.strip_height, n = tile_height(geo, t);
    // The remainder keeps the first sampled row inside a short strip. For n of 1, 2 or 4, 4 % n is
    // 0, so the row above belongs to the previous strip; in the first strip that row does not
    // exist and such a tile yields no samples.
    const uint32_t row_first = left_only ? 8 % n : 4 % n;
    const uint32_t row_step = left_only ? 16 : 8;
    // Starting past column 0 keeps the left neighbour inside the tile. An 8-bit tile of 4 columns
    // or fewer, or a 16-bit one of 2 or fewer, yields no samples and costs 0 throughout.
    const uint32_t col_first = wide ? 2 : 4, col_step = wide ? 4 : 8;
    uint64_t kind_cost[kKinds] = {};
    if (!wide) {
      // Samples in batches of 32 for the kernel; their sums commute.
      ColourSamples8 batch;
      uint32_t filled = 0;
      const uint32_t positions = left_only ? 2 : 4;
      for (uint32_t dy = row_first; dy < n; dy += row_step) {
        const uint32_t y = y0 + dy;
        if (!left_only && y == 0) continue;
        const uint8_t* rows_at[4] = {rows.row(y), rows.row(y), nullptr, nullptr};
        if (!left_only) rows_at[2] = rows_at[3] = rows.row(y - 1);
        for (uint32_t dx = col_first; dx < w; dx += col_step) {
          const uint64_t x = x0 + dx;
          for (uint32_t p = 0; p < positions; ++p) {
            // Bit 0 of p steps one pixel left, while rows_at has already picked the row.
            const uint8_t* q = rows_at[p] + (x - (p & 1)) * geo.channels;
            batch.r[p][filled] = q[0];
            batch.g[p][filled] = q[1];
            batch.b[p][filled] = q[2];
          }
          if (++filled == 32) {
            g_analysis_kernels.colour_kind_costs8(&batch, filled, left_only, kind_cost);
            filled = 0;
          }
        }
      }
      // The last batch is usually partial; without this call its samples would be lost.
      if (filled) g_analysis_kernels.colour_kind_costs8(&batch, filled, left_only, kind_cost);
    }
    if (wide) {
      // 16-bit samples in batches of 16 (never W alone: left_only is 8-bit).
      ColourSamples16 batch;
      uint32_t filled = 0;
      for (uint32_t dy = row_first; dy < n; dy += row_step) {
        const uint32_t y = y0 + dy;
        if (y == 0) continue;  // MED needs a row above
        for (uint32_t dx = col_first; dx < w; dx += col_step) {
          const uint32_t x = x0 + dx;
          for (uint32_t p = 0; p < 4; ++p) {
            // Bit 0 of p moves left and bit 1 moves up, so p = 3 is NW.
            const Rgb3 q = px.at(x - (p & 1), y - (p >> 1));
            batch.r[p][filled] = static_cast<uint16_t>(q.r);
            batch.g[p][filled] = static_cast<uint16_t>(q.g);
            batch.b[p][filled] = static_cast<uint16_t>(q.b);
          }
          if (++filled == 16) {
            g_analysis_kernels.colour_kind_costs16(&batch, filled, geo.bit_depth, kind_cost);
            filled = 0;
          }
        }
      }
      if (filled) g_analysis_kernels.colour_kind_costs16(&batch, filled, geo.bit_depth, kind_cost);
    }
    for (int i = 0; i < 10; ++i) {
      const uint64_t c = kind_cost[kTransformKinds[i][0]] + kind_cost[kTransformKinds[i][1]] +
                         kind_cost[kTransformKinds[i][2]];
      sum_group[i] += c;
      if (per_lane) per_lane[j][i] = c;
    }
  }
}

// Ties keep the lower index, so a tile without samples, where all costs are 0, gets transform 0.
static uint8_t cheapest(const uint64_t cost[10]) {
  uint8_t best = 0;  // a later transform wins only when strictly cheaper
  for (uint8_t i = 1; i < 10; ++i)
    if (cost[i] < cost[best]) best = i;
  return best;
}

void choose_transforms(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                       uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (geo.channels < 3) return;
  uint64_t total[10];
  uint64_t lane[16][10];
  colour_costs(geo, rows, g, total, lane);
  // Only 8-bit images can choose per tile: at 16 bits lanes may be skipped, and their zero costs
  // would always pick transform 0.
  if (geo.bytes_per_sample == 1 && level_plan(geo.level).colour_per_tile8) {
    // Lanes past the last tile keep the 0 set above.
    for (uint32_t j = 0; j < 16 && 16ull * g + j < geo.tiles; ++j) out[j] = cheapest(lane[j]);
  } else {
    std::memset(out, cheapest(total), 16);
  }
}

}  // namespace kivor
