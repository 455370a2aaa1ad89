// The group decoder: record parsing, then all 16 tiles row by row in
// lockstep (x, then channel, then lane), each finished row turned back from
// planes to channels and stored in the output ring.
#include "bitstream/dec_group.h"

#include <cstring>
#include <new>

#include "bitstream/colour.h"
#include "bitstream/contexts.h"
#include "bitstream/dec_kernels.h"
#include "bitstream/dec_palette.h"
#include "bitstream/dec_record.h"
#include "bitstream/dec_side_info.h"
#include "bitstream/predict.h"
#include "bitstream/range_coder.h"
#include "bitstream/rans.h"
#include "platform/bytes.h"

namespace kivor {

namespace {

// Row buffers hold columns -3 .. 130; column x lives at index x + kPad. Rows
// are lane-major: the 16 lanes of one column are contiguous.
constexpr uint32_t kPad = 3;
constexpr uint32_t kRowStride = 136;
constexpr uint32_t kRowSlots = 4;  // the current row and three above
constexpr uint32_t kMagStride = 132;

template <typename T>
struct RowState {
  alignas(32) T lanes[kRowSlots][4][kRowStride][16];        // [slot][plane][column][lane]
  alignas(32) uint16_t mags[2][4][kMagStride][16];          // [row parity][plane][column][lane]
  PredictBlock<T> blocks[4][4];                             // [column block][plane], per band
  uint16_t zero[4][4];                                      // [column block][plane]
  uint16_t adaptive[4][4];
  alignas(32) T planar[4][16][128];                         // an output row: [plane][lane][column]
};

// Rows and magnitudes start at zero; the band set-up and the output rows
// write the rest before reading it.
template <typename T>
void clear_rows(RowState<T>* st) {
  std::memset(st->lanes, 0, sizeof(st->lanes));
  std::memset(st->mags, 0, sizeof(st->mags));
}

}  // namespace

struct GroupScratch {
  SideInfo side;
  GroupTables tables;
  RansDecoder rans;
  PaletteBlocks palette;
  union {
    RowState<uint8_t> rows8;
    RowState<uint16_t> rows16;
  };
};

uint64_t group_scratch_bytes() { return sizeof(GroupScratch); }

void construct_group_scratch(void* bytes) { new (bytes) GroupScratch; }

namespace {

int decode_stored(const CodingGeometry& geo, const RowSink& out, const uint8_t* rec,
                  uint64_t length, uint32_t g) {
  ByteCursor in{rec + 1, rec + length};
  const uint64_t pixel_bytes = static_cast<uint64_t>(geo.channels) * geo.bytes_per_sample;
  for (uint32_t j = 0; j < 16; ++j) {
    const uint64_t t = 16ull * g + j;
    if (t >= geo.tiles) break;
    const uint32_t tile = static_cast<uint32_t>(t);
    const uint32_t y0 = tile_strip(geo, tile) * geo.strip_height;
    const uint32_t rows = tile_height(geo, tile);
    const uint64_t bytes = tile_width(geo, tile) * pixel_bytes;
    const uint64_t offset = tile_x0(geo, tile) * pixel_bytes;
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* src = nullptr;
      if (take(in, bytes, &src) != kOk) return kFail;
      std::memcpy(out.row(y0 + y) + offset, src, bytes);
    }
  }
  return remaining(in) == 0 ? kOk : kFail;
}

// Everything a row loop needs about the group.
struct GroupPlan {
  const CodingGeometry* geo;
  const RowSink* out;
  uint32_t g;
  uint32_t ch, bps, level, depth, half, mask, strip_height, context_count;
  uint32_t n_base;
  GroupEdges edges;
  uint32_t rows;  // decoded rows R
  bool keep_mags;
  bool sign_adjust;
  bool palette;
};

// Where the planes' lanes sit in the row state: lane j of plane c is lane
// first[c] + j of row plane row_plane[c], and row plane v holds plane
// lower[v] in lanes 0..7 and plane upper[v] (or none) in lanes 8..15. Normally
// each plane is a row plane of its own, in all 16 lanes. When `paired`, the
// group has at most 8 tiles and its lanes 8..15 are zero blocks throughout
// (silent: they take no word and nothing reads them), so two planes can share
// one 16-lane column step:
// - planes 2k and 2k + 1 share row plane k when no prediction reads another
//   plane (no inter-channel taps) and colour weights, if any, are 8-bit:
//   plane 1 is corrected from plane 0 in the same row plane
//   (ReconPlane::correct 3), plane 2 from row plane 0's residuals;
// - otherwise, with four planes, alpha shares row plane 0 with plane 0 and
//   planes 1 and 2 keep theirs, lanes 0..7, where their inter-channel taps
//   and corrections find planes 0 and 1 at the same lanes.
struct LaneMap {
  static constexpr uint32_t kNone = ~0u;
  uint32_t planes = 0;  // row planes
  uint32_t row_plane[4] = {};
  uint32_t first[4] = {};
  uint32_t lower[4] = {};
  uint32_t upper[4] = {kNone, kNone, kNone, kNone};
  bool paired = false;
  bool by_twos = false;  // planes 2k and 2k + 1 (else alpha with plane 0)
  uint32_t upper_plane(uint32_t v) const { return upper[v]; }
  uint32_t lower_plane(uint32_t v) const { return lower[v]; }
  // A mask of tile lanes (lanes 0..7 when paired) spread over row plane v.
  uint16_t spread(uint32_t v, uint32_t lanes) const {
    if (!paired) return static_cast<uint16_t>(lanes);
    const uint32_t lo = lanes & 0xFF;
    return static_cast<uint16_t>(lo | (upper[v] != kNone ? lo << 8 : 0xFF00u));
  }
};

// by_twos_allowed: no inter-channel taps, and no colour weights on 16-bit samples.
LaneMap lane_map(const GroupPlan& p, const SideInfo& side, uint32_t rows, bool by_twos_allowed) {
  LaneMap m;
  m.paired = p.ch >= 2 && (by_twos_allowed || p.ch == 4) && (p.edges.existing_mask & 0xFF00) == 0;
  for (uint32_t band = 0; m.paired && band < (rows + 31) / 32; ++band)
    for (uint32_t qb = 0; qb < 4; ++qb)
      for (uint32_t c = 0; c < p.ch; ++c)
        for (uint32_t j = 8; j < 16; ++j)
          if (!side.zero[band][qb][c][j]) m.paired = false;
  m.by_twos = m.paired && by_twos_allowed;
  if (!m.paired) {
    m.planes = p.ch;
    for (uint32_t c = 0; c < p.ch; ++c) m.row_plane[c] = m.lower[c] = c;
  } else if (m.by_twos) {
    m.planes = (p.ch + 1) / 2;
    for (uint32_t c = 0; c < p.ch; ++c) {
      m.row_plane[c] = c / 2;
      m.first[c] = 8 * (c % 2);
      if (c % 2 == 0) m.lower[c / 2] = c; else m.upper[c / 2] = c;
    }
  } else {
    m.planes = 3;
    for (uint32_t c = 0; c < 3; ++c) m.row_plane[c] = m.lower[c] = c;
    m.row_plane[3] = 0;
    m.first[3] = 8;
    m.upper[0] = 3;
  }
  return m;
}

template <typename T>
const DecodeKernelsOf<T>& kernels_of() {
  if constexpr (sizeof(T) == 1) {
    return g_decode_kernels.u8;
  } else {
    return g_decode_kernels.u16;
  }
}

template <typename T>
void output_row(const GroupPlan& p, const GroupScratch& s, const LaneMap& m, RowState<T>& st,
                uint32_t slot, uint32_t y) {
  const CodingGeometry& geo = *p.geo;
  const DecodeKernelsOf<T>& k = kernels_of<T>();
  bool transposed = false;
  const T* plane_lanes[4];  // lane 0 of each plane; lane j at + 128 j
  for (uint32_t c = 0; c < p.ch; ++c) plane_lanes[c] = st.planar[m.row_plane[c]][m.first[c]];
  for (uint32_t j = 0; j < 16; ++j) {
    if (!((p.edges.existing_mask >> j) & 1)) continue;
    const uint32_t tile = 16 * p.g + j;
    const uint64_t image_row = static_cast<uint64_t>(tile_strip(geo, tile)) * p.strip_height + y;
    if (image_row >= geo.height) continue;
    if (!transposed) {
      for (uint32_t v = 0; v < m.planes; ++v)
        k.transpose(&st.lanes[slot][v][kPad][0], st.planar[v][0]);
      transposed = true;
    }
    uint8_t* out = p.out->row(static_cast<uint32_t>(image_row)) +
                   static_cast<uint64_t>(tile_x0(geo, tile)) * p.ch * p.bps;
    const T* planes[4];
    for (uint32_t c = 0; c < p.ch; ++c) planes[c] = plane_lanes[c] + 128 * j;
    k.write_pixels(planes, p.ch, s.side.colour_index[j], p.depth, tile_width(geo, tile), out);
  }
}

// Predictors of every column block and row plane for the band that starts at
// row y. Lanes of a row plane that no plane fills (lanes 8..15 of a paired
// row plane with one plane) are silent zero blocks with constant 0.
template <typename T>
void setup_band(const GroupPlan& p, const SideInfo& side, const LaneMap& m, uint32_t y,
                RowState<T>& st) {
  using Weight = typename LaneTypes<T>::Weight;
  const uint32_t band = y / 32, region = y / 64;
  const bool wide = sizeof(T) == 2;
  const uint32_t lanes = m.paired ? 8 : 16;
  for (uint32_t qb = 0; qb < 4; ++qb) {
    // The adaptive lanes of a row plane set its weight count, so they come first.
    uint16_t adaptive[4] = {};
    for (uint32_t c = 0; c < p.ch; ++c)
      for (uint32_t j = 0; j < lanes; ++j)
        if (is_adaptive_mode(side.mode[band][qb][c][j]))
          adaptive[m.row_plane[c]] |= static_cast<uint16_t>(1u << (m.first[c] + j));
    uint32_t n[4];
    for (uint32_t v = 0; v < m.planes; ++v) {
      PredictBlock<T>& b = st.blocks[qb][v];
      // Only a lower plane may have inter-channel taps (alpha has none).
      const uint32_t inter = inter_channel_count(p.level, p.ch, m.lower_plane(v));
      b.linear_lanes = 0;
      b.n_base = adaptive[v] != 0 ? p.n_base : 4;
      b.inter_channels = adaptive[v] != 0 ? inter : 0;
      b.half = p.half;
      n[v] = b.n_base + 4 * b.inter_channels;
      st.zero[qb][v] = m.paired && m.upper_plane(v) == LaneMap::kNone ? 0xFF00 : 0;
      st.adaptive[qb][v] = adaptive[v];
      for (uint32_t j = 0; j < 16; ++j) {
        b.constant[j] = 0;
        b.constant_mask[j] = 0;
        b.med_mask[j] = 0;
        b.start[j] = 0;
      }
      if (m.paired)
        for (uint32_t ph = 0; ph < 4; ++ph)
          for (uint32_t k = 0; k < n[v]; ++k)
            for (uint32_t j = 0; j < 16; ++j) b.weights[ph][k][j] = 0;
    }
    uint32_t linear[4] = {};
    for (uint32_t c = 0; c < p.ch; ++c) {
      const uint32_t v = m.row_plane[c];
      PredictBlock<T>& b = st.blocks[qb][v];
      const uint32_t nv = n[v];
      const uint32_t adapt_lanes = adaptive[v];
      uint32_t zero = 0;
      for (uint32_t j = 0; j < lanes; ++j) {
        const uint32_t l = m.first[c] + j;
        const uint32_t mode = side.mode[band][qb][c][j];
        if (side.zero[band][qb][c][j]) zero |= 1u << l;
        bool lin = false;
        if (mode == kModeConstant) {
          b.constant_mask[l] = static_cast<T>(~0u);
          b.constant[l] = static_cast<T>(mode6_constant(side.colour_index[j], c, p.ch, p.depth));
        } else if (mode == kModeParameter) {
          b.constant_mask[l] = static_cast<T>(~0u);
          b.constant[l] = static_cast<T>(parameter_prediction(side.param[band][qb][c][j], p.depth));
        } else if (mode == kModeMed) {
          b.med_mask[l] = static_cast<T>(~0u);
        } else {
          lin = true;
          linear[v] |= 1u << l;
        }
        const bool adapt = (adapt_lanes >> l) & 1;
        const FixedWeights& f = wide ? kFixedWeights16[mode <= 8 ? mode : 0]
                                     : kFixedWeights8[mode <= 8 ? mode : 0];
        if (lin) b.start[l] = static_cast<typename LaneTypes<T>::Sum>(
                     adapt ? (wide ? kAdaptiveStart16 : kAdaptiveStart8) : f.start);
        for (uint32_t ph = 0; ph < 4; ++ph) {
          const int16_t* set =
              adapt ? side.weights[region][c][mode - kModeAdaptiveFirst][ph] : nullptr;
          for (uint32_t k = 0; k < nv; ++k) {
            int32_t w = 0;
            if (adapt) {
              w = set[k];
            } else if (lin && k < 4) {
              w = f.w[k];
            }
            b.weights[ph][k][l] = static_cast<Weight>(w);
          }
        }
      }
      st.zero[qb][v] = static_cast<uint16_t>(st.zero[qb][v] | zero);
    }
    for (uint32_t v = 0; v < m.planes; ++v) st.blocks[qb][v].linear_lanes = linear[v];
  }
}

template <typename T>
int decode_rows(const GroupPlan& p, GroupScratch& s, const uint32_t* tables, RowState<T>& st) {
  using Residual = typename LaneTypes<T>::Residual;
  const DecodeKernelsOf<T> k = kernels_of<T>();
  const uint32_t ch = p.ch;
  const uint32_t wl = p.edges.last_column_width;
  const uint32_t hl = p.edges.last_strip_height;
  const SideInfo& side = s.side;
  const GroupTables& gt = s.tables;
  const bool colour_weights = ch >= 3 && side.has_colour_weights;

  ContextSetup ctx[4];
  for (uint32_t c = 0; c < ch; ++c) {
    ContextSetup& cs = ctx[c];
    for (uint32_t j = 0; j < 16; ++j) cs.lane_offset[j] = gt.lane_offset[c][j];
    for (uint32_t i = 0; i < kMaxContexts; ++i) cs.context_offset[i] = gt.context_offset[c][i];
    cs.certainty_offset = gt.certainty_offset;
    cs.context_count = p.context_count;
    cs.shift = p.depth - 8;
    cs.per_lane = gt.per_lane[c];
    index_context_offsets(&cs);
  }

  // Without inter-channel taps no plane's prediction reads another plane.
  bool separate_planes = true;
  for (uint32_t c = 0; c < ch; ++c)
    if (inter_channel_count(p.level, ch, c) != 0) separate_planes = false;
  // With E = 12 no table choice reads a prediction sum.
  const bool tables_first = !has_sub_classes(p.context_count);
  alignas(32) Residual used[3][16];  // residuals entering reconstruction, for the correction

  // When every tile of the group ends at the image's bottom edge, its rows
  // from Hl on are never written out, and no later row is decoded that could
  // read them or depend on the words they take: the group ends there (the
  // checksum covers only rows inside the image).
  const uint16_t existing = p.edges.existing_mask;
  const uint32_t rows =
      existing != 0 && (existing & ~p.edges.bottom_mask) == 0 && hl < p.rows ? hl : p.rows;
  // When every tile ends at the right edge and the absent lanes are zero
  // blocks throughout, every lane is silent past Wl in every row: those
  // columns change no state and take no word, and only the row-end copies
  // read their samples, so they are not decoded at all.
  bool skip_right = wl < 128 && existing != 0 && (existing & ~p.edges.right_mask) == 0;
  for (uint32_t band = 0; skip_right && band < (rows + 31) / 32; ++band)
    for (uint32_t qb = 0; qb < 4; ++qb)
      for (uint32_t c = 0; c < ch; ++c)
        for (uint32_t j = 0; j < 16; ++j)
          if (!((existing >> j) & 1) && !side.zero[band][qb][c][j]) skip_right = false;

  const LaneMap m = lane_map(p, side, rows, separate_planes && (!colour_weights || p.bps == 1));
  const bool by_twos = m.by_twos;
  const uint32_t planes = m.planes;  // in registers across the row loop
  const bool paired = m.paired;
  const bool sign_adjust = p.sign_adjust;
  // A paired row plane takes its lower plane's tables for lanes 0..7 and its
  // upper plane's for lanes 8..15; the per-lane offsets of both in one table.
  ContextSetup row_ctx[4];
  for (uint32_t v = 0; v < m.planes; ++v) {
    row_ctx[v] = ctx[m.lower_plane(v)];
    const uint32_t u = m.upper_plane(v);
    if (u == LaneMap::kNone) continue;
    for (uint32_t j = 0; j < 8; ++j) row_ctx[v].lane_offset[8 + j] = ctx[u].lane_offset[j];
    row_ctx[v].upper = &ctx[u];
    row_ctx[v].half_per_lane[0] = ctx[m.lower_plane(v)].per_lane;
    row_ctx[v].half_per_lane[1] = ctx[u].per_lane;
    row_ctx[v].per_lane = ctx[m.lower_plane(v)].per_lane && ctx[u].per_lane;
  }
  // The streams of row plane v at column parity odd: plane c steps on state
  // block c (ch >= 3) or c + ch * odd; paired, each plane's lanes 0..7 on
  // half 0 of its own block.
  uint32_t halves[2][4];
  for (uint32_t odd = 0; odd < 2; ++odd)
    for (uint32_t v = 0; v < m.planes; ++v) {
      auto block_of = [&](uint32_t c) { return ch <= 2 ? c + ch * odd : c; };
      const uint32_t lo = m.lower_plane(v), up = m.upper_plane(v);
      halves[odd][v] = up == LaneMap::kNone ? block_halves(block_of(lo))
                                            : 2 * block_of(lo) | 2 * block_of(up) << 8;
    }

  // Paired 8-bit colour weights of the region, by row plane and column half:
  // row plane 0 corrects lanes 8..15 (plane 1, c10), row plane 1 lanes 0..7
  // (plane 2, c20 and c21); the other lanes' coefficients are 0.
  alignas(32) int8_t pair_coeff[2][2][2][16] = {};  // [row plane][half][term][lane]

  for (uint32_t y = 0; y < rows; ++y) {
    const uint32_t band = y / 32;
    const uint32_t region = y / 64;
    const uint32_t slot = y % kRowSlots;
    if (y % 32 == 0) setup_band(p, side, m, y, st);
    uint16_t bottom = 0;
    if (y >= hl && band == hl / 32) bottom = p.edges.bottom_mask;
    const uint32_t mag_cur = y & 1, mag_prev = mag_cur ^ 1;
    // Rows y-1 .. y-3, rows above the first repeating row 0 (slot 0).
    uint32_t above[4];
    for (uint32_t i = 0; i < 4; ++i) above[i] = y >= i ? (y - i) % kRowSlots : 0;

    if (by_twos && colour_weights && y % 64 == 0)
      for (uint32_t hh = 0; hh < 2; ++hh)
        for (uint32_t j = 0; j < 8; ++j) {
          pair_coeff[0][hh][0][8 + j] = side.colour_weight[region][hh][0][j];
          pair_coeff[1][hh][0][j] = side.colour_weight[region][hh][1][j];
          pair_coeff[1][hh][1][j] = side.colour_weight[region][hh][2][j];
        }
    ColumnJob<T> jobs[4];
    for (uint32_t c = 0; c < m.planes; ++c) {  // row planes (planes unless paired)
      ColumnJob<T>& job = jobs[c];
      for (uint32_t i = 0; i < 4; ++i) job.rows.rows[i] = &st.lanes[above[i]][c][kPad][0];
      for (uint32_t q = 0; q < 2; ++q) {
        const uint32_t pl = q < ch ? q : 0;
        job.rows.inter[q][0] = &st.lanes[above[0]][pl][kPad][0];
        job.rows.inter[q][1] = &st.lanes[above[1]][pl][kPad][0];
      }
      job.contexts = &row_ctx[c];
      job.mag_prev = &st.mags[mag_prev][c][0][0];
      job.mag_cur = &st.mags[mag_cur][c][0][0];
      job.rans = &s.rans;
      job.tables = tables;
      ReconPlane<T>& rp = job.recon;
      rp.row = &st.lanes[slot][c][kPad][0];
      rp.mags = p.keep_mags ? &st.mags[mag_cur][c][0][0] : nullptr;
      rp.correct = colour_weights && (c == 1 || c == 2) ? c : 0;
      for (uint32_t hh = 0; hh < 2; ++hh) {
        rp.coeff[hh][0] = side.colour_weight[region][hh][c == 2 ? 1 : 0];
        rp.coeff[hh][1] = side.colour_weight[region][hh][2];
      }
      rp.r0 = used[0];
      rp.r1 = used[1];
      rp.r_out = c < 3 ? used[c] : nullptr;
      if (by_twos) {
        rp.correct = colour_weights && c < 2 ? 3 - c : 0;
        for (uint32_t hh = 0; hh < 2 && c < 2; ++hh)
          for (uint32_t t = 0; t < 2; ++t) rp.coeff[hh][t] = pair_coeff[c][hh][t];
        // Row plane 0's residuals: plane 0 in lanes 0..7, plane 1 in 8..15.
        rp.r0 = used[0];
        rp.r1 = used[0] + 8;
        rp.r_out = c == 0 ? used[0] : nullptr;
      }
      if (p.palette)
        for (uint32_t pc = 0; pc < 3 && pc < ch; ++pc)
          if (m.row_plane[pc] == c)
            for (uint32_t j = 0; j < (m.paired ? 8u : 16u); ++j)
              rp.palette[m.first[pc] + j] = palette_sample(s.palette, pc, j, y);
      rp.mask = p.mask;
      rp.half = p.half;
    }

    // Runs of columns over which no job or lane mask changes: each 32-column
    // block, cut at column 1 (inner lanes begin) and at the right edge.
    const bool side_by_side = separate_planes || tables_first;
    for (uint32_t qb = 0; qb < 4; ++qb) {
      uint16_t palette_lanes = 0;  // of planes 0..2
      if (p.palette && s.palette.any[band][qb])
        for (uint32_t j = 0; j < 16; ++j)
          if (s.palette.flag[band][qb][j]) palette_lanes |= static_cast<uint16_t>(1u << j);
      // Per row plane: its palette lanes, zero blocks and adaptive lanes here.
      uint32_t palette_of[4] = {}, zero_of[4], adaptive_of[4];
      for (uint32_t v = 0; v < planes; ++v) {
        jobs[v].block = &st.blocks[qb][v];
        zero_of[v] = st.zero[qb][v];
        adaptive_of[v] = st.adaptive[qb][v];
        if (palette_lanes == 0) continue;
        const uint32_t lo = m.lower_plane(v), up = m.upper_plane(v);
        if (lo < 3) palette_of[v] = paired ? palette_lanes & 0xFF : palette_lanes;
        if (up != LaneMap::kNone && up < 3) palette_of[v] |= (palette_lanes & 0xFF) << 8;
      }
      const uint32_t end = 32 * qb + 32;
      ColumnLanes<T> lanes[2];  // even and odd columns, for runs of the same masks
      uint32_t lanes_key = ~0u;
      for (uint32_t x = 32 * qb; x < end;) {
        uint32_t stop = x == 0 ? 1 : end;
        if (x < wl && wl < stop) stop = wl;
        const uint16_t silent_mask =
            static_cast<uint16_t>((x >= wl ? p.edges.right_mask : 0) | bottom);
        if (skip_right && x >= wl) break;
        const bool inner = x > 0 && y > 0;
        const uint32_t key = silent_mask | (inner ? 1u << 16 : 0u);
        if (key != lanes_key) {
          for (uint32_t v = 0; v < planes; ++v) {
            const uint32_t silent =
                (paired ? m.spread(v, silent_mask) : silent_mask) | zero_of[v];
            const uint32_t adaptive_inner = inner ? adaptive_of[v] : 0;
            for (uint32_t odd = 0; odd < 2; ++odd) {
              ColumnLanes<T>& l = lanes[odd];
              l.halves[v] = halves[odd][v];
              l.silent[v] = silent;
              l.adaptive_inner[v] = adaptive_inner;
              l.negate[v] = sign_adjust ? adaptive_inner : 0;
              l.palette[v] = palette_of[v];
            }
          }
          lanes[0].tables_first = lanes[1].tables_first = !separate_planes;
          lanes_key = key;
        }
        if (k.run(jobs, planes, x, stop, y, lanes, side_by_side) != kOk) return kFail;
        x = stop;
      }
    }
    if (rans_overrun(s.rans)) return kFail;

    // Row-end copies: the border rule for the rows below.
    for (uint32_t v = 0; v < m.planes; ++v) {
      T(*row)[16] = st.lanes[slot][v] + kPad;
      uint16_t(*mg)[16] = st.mags[mag_cur][v];
      for (uint32_t i = 128; i <= 130; ++i) std::memcpy(row[i], row[127], sizeof(row[0]));
      std::memcpy(mg[128], mg[127], sizeof(mg[0]));
      const uint32_t right = m.spread(v, p.edges.right_mask);
      for (uint32_t j = 0; j < 16; ++j) {
        if (!((right >> j) & 1)) continue;
        row[wl][j] = row[wl + 1][j] = row[wl + 2][j] = row[wl - 1][j];
        mg[wl][j] = mg[wl - 1][j];
      }
    }
    output_row(p, s, m, st, slot, y);
  }
  return kOk;
}

}  // namespace

int decode_group(const CodingGeometry& geo, const RowSink& out, DecodeWorkspace* ws, uint32_t g,
                 uint64_t record_length) {
  if (record_length == 0 || record_length > max_record_length(geo)) return kFail;
  const uint8_t* rec = ws->record;
  if (rec[0] > kRecordStored) return kFail;
  if (rec[0] == kRecordStored) return decode_stored(geo, out, rec, record_length, g);

  GroupScratch& s = *ws->extra.as<GroupScratch>();
  uint32_t* tables = ws->tables.as<uint32_t>();
  ByteCursor in{rec + 1, rec + record_length};
  const uint32_t ch = geo.channels, bps = geo.bytes_per_sample, level = geo.level;
  const uint32_t h = geo.strip_height;

  if (read_table_section(in, ch, bps, level, tables, &s.tables) != kOk) return kFail;

  const uint8_t* side_bytes = nullptr;
  uint32_t side_length = 0;
  if (read_length_prefixed(in, &side_bytes, &side_length) != kOk) return kFail;
  RangeDecoder rd;
  rd.start(side_bytes, side_length);
  if (decode_side_info(side_info_layout(geo), rd, &s.side) != kOk) return kFail;

  if (bps == 2 && ch >= 3) {
    if (read_colour_bytes(in, level, h, &s.side) != kOk) return kFail;
  }
  const bool palette = bps == 1 && ch == 3 && level >= 3;
  s.palette.samples = ws->work.data();
  s.palette.strip_height = h;
  clear_palette_blocks(&s.palette);
  if (palette) {
    const uint8_t* pal_bytes = nullptr;
    uint32_t pal_length = 0;
    if (read_length_prefixed(in, &pal_bytes, &pal_length) != kOk) return kFail;
    if (pal_length > 0 && decode_palette_section(pal_bytes, pal_length, &s.palette) != kOk)
      return kFail;
  }
  if (read_rans_section(in, geo.state_blocks, &s.rans) != kOk) return kFail;

  GroupPlan p;
  p.geo = &geo;
  p.out = &out;
  p.g = g;
  p.ch = ch;
  p.bps = bps;
  p.level = level;
  p.depth = geo.bit_depth;
  p.half = geo.sample_half;
  p.mask = geo.sample_mask;
  p.strip_height = h;
  p.context_count = s.tables.context_count;
  p.n_base = level > 0 ? base_weight_count(level, ch) : 0;
  p.edges = group_edges(geo, g);
  p.rows = group_rows(geo, g, p.edges.bottom_mask, p.edges.last_strip_height);
  p.keep_mags = level >= 2;
  p.sign_adjust = bps == 1 && level >= 4;
  p.palette = palette;
  if (bps == 1) {
    clear_rows(&s.rows8);
    return decode_rows(p, s, tables, s.rows8);
  }
  clear_rows(&s.rows16);
  return decode_rows(p, s, tables, s.rows16);
}

}  // namespace kivor
