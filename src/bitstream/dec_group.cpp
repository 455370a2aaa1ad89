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

template <typename T>
const DecodeKernelsOf<T>& kernels_of() {
  if constexpr (sizeof(T) == 1) {
    return g_decode_kernels.u8;
  } else {
    return g_decode_kernels.u16;
  }
}

template <typename T>
void output_row(const GroupPlan& p, const GroupScratch& s, RowState<T>& st, uint32_t slot,
                uint32_t y) {
  const CodingGeometry& geo = *p.geo;
  const DecodeKernelsOf<T>& k = kernels_of<T>();
  bool transposed = false;
  for (uint32_t j = 0; j < 16; ++j) {
    if (!((p.edges.existing_mask >> j) & 1)) continue;
    const uint32_t tile = 16 * p.g + j;
    const uint64_t image_row = static_cast<uint64_t>(tile_strip(geo, tile)) * p.strip_height + y;
    if (image_row >= geo.height) continue;
    if (!transposed) {
      for (uint32_t c = 0; c < p.ch; ++c) k.transpose(&st.lanes[slot][c][kPad][0], st.planar[c][0]);
      transposed = true;
    }
    uint8_t* out = p.out->row(static_cast<uint32_t>(image_row)) +
                   static_cast<uint64_t>(tile_x0(geo, tile)) * p.ch * p.bps;
    const T* planes[4];
    for (uint32_t c = 0; c < p.ch; ++c) planes[c] = st.planar[c][j];
    k.write_pixels(planes, p.ch, s.side.colour_index[j], p.depth, tile_width(geo, tile), out);
  }
}

// Predictors of every column block and plane for the band that starts at row y.
template <typename T>
void setup_band(const GroupPlan& p, const SideInfo& side, uint32_t y, RowState<T>& st) {
  using Weight = typename LaneTypes<T>::Weight;
  const uint32_t band = y / 32, region = y / 64;
  const bool wide = sizeof(T) == 2;
  for (uint32_t qb = 0; qb < 4; ++qb)
    for (uint32_t c = 0; c < p.ch; ++c) {
      PredictBlock<T>& b = st.blocks[qb][c];
      uint16_t zero = 0, adaptive = 0, linear = 0;
      for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t mode = side.mode[band][qb][c][j];
        if (side.zero[band][qb][c][j]) zero |= static_cast<uint16_t>(1u << j);
        b.constant[j] = 0;
        b.constant_mask[j] = 0;
        b.med_mask[j] = 0;
        b.start[j] = 0;
        if (mode == kModeConstant) {
          b.constant_mask[j] = static_cast<T>(~0u);
          b.constant[j] = static_cast<T>(mode6_constant(side.colour_index[j], c, p.ch, p.depth));
        } else if (mode == kModeParameter) {
          b.constant_mask[j] = static_cast<T>(~0u);
          b.constant[j] = static_cast<T>(parameter_prediction(side.param[band][qb][c][j], p.depth));
        } else if (mode == kModeMed) {
          b.med_mask[j] = static_cast<T>(~0u);
        } else {
          linear |= static_cast<uint16_t>(1u << j);
          if (is_adaptive_mode(mode)) adaptive |= static_cast<uint16_t>(1u << j);
        }
      }
      const uint32_t inter = inter_channel_count(p.level, p.ch, c);
      b.linear_lanes = linear;
      b.n_base = adaptive != 0 ? p.n_base : 4;
      b.inter_channels = adaptive != 0 ? inter : 0;
      b.half = p.half;
      const uint32_t n = b.n_base + 4 * b.inter_channels;
      for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t mode = side.mode[band][qb][c][j];
        const bool lin = (linear >> j) & 1;
        const bool adapt = (adaptive >> j) & 1;
        const FixedWeights& f = wide ? kFixedWeights16[mode <= 8 ? mode : 0]
                                     : kFixedWeights8[mode <= 8 ? mode : 0];
        if (lin) b.start[j] = static_cast<typename LaneTypes<T>::Sum>(
                     adapt ? (wide ? kAdaptiveStart16 : kAdaptiveStart8) : f.start);
        for (uint32_t ph = 0; ph < 4; ++ph) {
          const int16_t* set =
              adapt ? side.weights[region][c][mode - kModeAdaptiveFirst][ph] : nullptr;
          for (uint32_t k = 0; k < n; ++k) {
            int32_t w = 0;
            if (adapt) {
              w = set[k];
            } else if (lin && k < 4) {
              w = f.w[k];
            }
            b.weights[ph][k][j] = static_cast<Weight>(w);
          }
        }
      }
      st.zero[qb][c] = zero;
      st.adaptive[qb][c] = adaptive;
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
  uint16_t palette_lanes = 0;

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

  for (uint32_t y = 0; y < rows; ++y) {
    const uint32_t band = y / 32;
    const uint32_t region = y / 64;
    const uint32_t slot = y % kRowSlots;
    if (y % 32 == 0) setup_band(p, side, y, st);
    uint16_t bottom = 0;
    if (y >= hl && band == hl / 32) bottom = p.edges.bottom_mask;
    const uint32_t mag_cur = y & 1, mag_prev = mag_cur ^ 1;
    // Rows y-1 .. y-3, rows above the first repeating row 0 (slot 0).
    uint32_t above[4];
    for (uint32_t i = 0; i < 4; ++i) above[i] = y >= i ? (y - i) % kRowSlots : 0;

    ColumnJob<T> jobs[4];
    for (uint32_t c = 0; c < ch; ++c) {
      ColumnJob<T>& job = jobs[c];
      for (uint32_t i = 0; i < 4; ++i) job.rows.rows[i] = &st.lanes[above[i]][c][kPad][0];
      for (uint32_t q = 0; q < 2; ++q) {
        const uint32_t pl = q < ch ? q : 0;
        job.rows.inter[q][0] = &st.lanes[above[0]][pl][kPad][0];
        job.rows.inter[q][1] = &st.lanes[above[1]][pl][kPad][0];
      }
      job.contexts = &ctx[c];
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
      if (p.palette && c < 3)
        for (uint32_t j = 0; j < 16; ++j) rp.palette[j] = palette_sample(s.palette, c, j, y);
      rp.mask = p.mask;
      rp.half = p.half;
    }

    // Runs of columns over which no job or lane mask changes: each 32-column
    // block, cut at column 1 (inner lanes begin) and at the right edge.
    const bool side_by_side = separate_planes || tables_first;
    for (uint32_t qb = 0; qb < 4; ++qb) {
      palette_lanes = 0;
      if (p.palette && s.palette.any[band][qb])
        for (uint32_t j = 0; j < 16; ++j)
          if (s.palette.flag[band][qb][j]) palette_lanes |= static_cast<uint16_t>(1u << j);
      for (uint32_t c = 0; c < ch; ++c) jobs[c].block = &st.blocks[qb][c];
      const uint32_t end = 32 * qb + 32;
      for (uint32_t x = 32 * qb; x < end;) {
        uint32_t stop = x == 0 ? 1 : end;
        if (x < wl && wl < stop) stop = wl;
        const uint16_t silent_mask =
            static_cast<uint16_t>((x >= wl ? p.edges.right_mask : 0) | bottom);
        if (skip_right && x >= wl) break;
        const bool inner = x > 0 && y > 0;
        ColumnLanes<T> lanes[2];  // even and odd columns
        for (uint32_t odd = 0; odd < 2; ++odd) {
          ColumnLanes<T>& l = lanes[odd];
          l.tables_first = !separate_planes;
          for (uint32_t c = 0; c < ch; ++c) {
            l.state_block[c] = ch <= 2 ? c + ch * odd : c;
            l.silent[c] = silent_mask | st.zero[qb][c];
            l.adaptive_inner[c] = inner ? st.adaptive[qb][c] : 0;
            l.negate[c] = p.sign_adjust ? l.adaptive_inner[c] : 0;
            l.palette[c] = c < 3 ? palette_lanes : 0;
          }
        }
        if (k.run(jobs, ch, x, stop, y, lanes, side_by_side) != kOk) return kFail;
        x = stop;
      }
    }
    if (rans_overrun(s.rans)) return kFail;

    // Row-end copies: the border rule for the rows below.
    for (uint32_t c = 0; c < ch; ++c) {
      T(*row)[16] = st.lanes[slot][c] + kPad;
      uint16_t(*mg)[16] = st.mags[mag_cur][c];
      for (uint32_t i = 128; i <= 130; ++i) std::memcpy(row[i], row[127], sizeof(row[0]));
      std::memcpy(mg[128], mg[127], sizeof(mg[0]));
      for (uint32_t j = 0; j < 16; ++j) {
        if (!((p.edges.right_mask >> j) & 1)) continue;
        row[wl][j] = row[wl + 1][j] = row[wl + 2][j] = row[wl - 1][j];
        mg[wl][j] = mg[wl - 1][j];
      }
    }
    output_row(p, s, st, slot, y);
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
