// The group decoder: record parsing, then all 16 tiles row by row in
// lockstep (x, then channel, then lane), each finished row turned back from
// planes to channels and stored in the output ring.
#include "bitstream/dec_group.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "bitstream/colour.h"
#include "bitstream/contexts.h"
#include "bitstream/dec_palette.h"
#include "bitstream/dec_record.h"
#include "bitstream/dec_side_info.h"
#include "bitstream/predict.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/range_coder.h"
#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"
#include "platform/bytes.h"

namespace kivor {

namespace {

// Row buffers hold columns -3 .. 130; column x lives at index x + kPad.
constexpr uint32_t kPad = 3;
constexpr uint32_t kRowStride = 136;
constexpr uint32_t kRowSlots = 4;  // the current row and three above
constexpr uint32_t kMagStride = 132;

template <typename T>
struct RowState {
  T rows[kRowSlots][4][16][kRowStride];          // [slot][channel][lane][column]
  uint16_t mags[2][4][16][kMagStride];            // [row parity][channel][lane][column]
  // The same rows lane-contiguous, for the 16-lane predictor.
  alignas(32) T lanes[kRowSlots][4][kRowStride][16];  // [slot][channel][column][lane]
};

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

uint8_t* ring_row(const CodingGeometry& geo, uint32_t image_row) {
  const uint64_t row_bytes = static_cast<uint64_t>(geo.width) * geo.channels * geo.bytes_per_sample;
  return geo.ring_base + (image_row / geo.strip_height) % geo.ring_strips * geo.strip_bytes +
         static_cast<uint64_t>(image_row % geo.strip_height) * row_bytes;
}

int decode_stored(const CodingGeometry& geo, const uint8_t* rec, uint64_t length, uint32_t g) {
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
      std::memcpy(ring_row(geo, y0 + y) + offset, src, bytes);
    }
  }
  return remaining(in) == 0 ? kOk : kFail;
}

// Everything a row loop needs about the group.
struct GroupPlan {
  const CodingGeometry* geo;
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
inline void store_left_copies(T* row, T v) {
  row[-1] = v;
  row[-2] = v;
  row[-3] = v;
}

template <typename T>
void output_row(const GroupPlan& p, const GroupScratch& s, const RowState<T>& st, uint32_t slot,
                uint32_t y) {
  const CodingGeometry& geo = *p.geo;
  for (uint32_t j = 0; j < 16; ++j) {
    if (!((p.edges.existing_mask >> j) & 1)) continue;
    const uint32_t tile = 16 * p.g + j;
    const uint64_t image_row = static_cast<uint64_t>(tile_strip(geo, tile)) * p.strip_height + y;
    if (image_row >= geo.height) continue;
    const uint32_t w = tile_width(geo, tile);
    uint8_t* out = ring_row(geo, static_cast<uint32_t>(image_row)) +
                   static_cast<uint64_t>(tile_x0(geo, tile)) * p.ch * p.bps;
    const T* planes[4];
    for (uint32_t c = 0; c < p.ch; ++c) planes[c] = st.rows[slot][c][j] + kPad;
    const uint32_t ci = s.side.colour_index[j];
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t v[4];
      for (uint32_t c = 0; c < p.ch; ++c) v[c] = planes[c][x];
      if (p.ch >= 3) {
        const Rgb rgb = inverse_colour(ci, v[0], v[1], v[2], p.depth);
        v[0] = rgb.r;
        v[1] = rgb.g;
        v[2] = rgb.b;
      }
      for (uint32_t c = 0; c < p.ch; ++c) {
        if constexpr (sizeof(T) == 1) {
          *out++ = static_cast<uint8_t>(v[c]);
        } else {
          store_u16le(out, static_cast<uint16_t>(v[c]));
          out += 2;
        }
      }
    }
  }
}

template <typename T, uint32_t kBase>
int decode_rows(const GroupPlan& p, GroupScratch& s, const uint32_t* tables, RowState<T>& st) {
  const uint32_t ch = p.ch;
  const uint32_t wl = p.edges.last_column_width;
  const uint32_t hl = p.edges.last_strip_height;
  const SideInfo& side = s.side;
  const GroupTables& gt = s.tables;
  const bool colour_weights = ch >= 3 && side.has_colour_weights;

  uint32_t offsets[16];
  uint32_t preds[16];
  int32_t sums[16];
  uint8_t adaptive_inner[16];
  int32_t residual[16];
  int32_t used_residual[3][16];  // residuals entering reconstruction, for the correction
  PlaneRows<T> plane_rows[4][16];
  BlockPredictor predictors[4][16];
  const int16_t* weight_sets[4][16][2] = {};
  uint16_t zero_mask[4] = {};
  uint32_t inter_count[4];
  for (uint32_t c = 0; c < ch; ++c) inter_count[c] = inter_channel_count(p.level, ch, c);
  constexpr bool kLaneKernel = kBase != 0;
  // Per column block: the adaptive lanes of each plane and their weights by
  // column phase, lane-contiguous (0 for other lanes).
  uint16_t adaptive_lanes[4] = {};
  using LaneWeight = std::conditional_t<sizeof(T) == 1, int8_t, int16_t>;
  alignas(32) LaneWeight lane_weights[4][2][kMaxWeights][16];
  alignas(32) int32_t lane_sums[16];

  for (uint32_t y = 0; y < p.rows; ++y) {
    const uint32_t band = y / 32;
    const uint32_t region = y / 64;
    const uint32_t slot = y % kRowSlots;
    uint16_t bottom = 0;
    if (y >= hl && band == hl / 32) bottom = p.edges.bottom_mask;
    const uint32_t mag_cur = y & 1, mag_prev = mag_cur ^ 1;
    // Rows y-1 .. y-3, rows above the first repeating row 0 (slot 0).
    uint32_t above[4];
    for (uint32_t k = 0; k < 4; ++k) above[k] = y >= k ? (y - k) % kRowSlots : 0;

    // Row pointers of every plane and lane, fixed for the row.
    for (uint32_t c = 0; c < ch; ++c)
      for (uint32_t j = 0; j < 16; ++j) {
        PlaneRows<T>& pr = plane_rows[c][j];
        for (uint32_t k = 0; k < 4; ++k) pr.rows[k] = st.rows[above[k]][c][j] + kPad;
        for (uint32_t q = 0; q < inter_count[c]; ++q) {
          pr.inter[q][0] = st.rows[above[0]][q][j] + kPad;
          pr.inter[q][1] = st.rows[above[1]][q][j] + kPad;
        }
      }

    for (uint32_t x = 0; x < 128; ++x) {
      const uint32_t qb = x / 32;
      const uint16_t silent_mask = static_cast<uint16_t>((x >= wl ? p.edges.right_mask : 0) | bottom);
      if (x % 32 == 0) {
        // Block predictors of the column block, with both column phases' weights.
        for (uint32_t c = 0; c < ch; ++c) {
          zero_mask[c] = 0;
          for (uint32_t j = 0; j < 16; ++j) {
            if (side.zero[band][qb][c][j]) zero_mask[c] |= static_cast<uint16_t>(1u << j);
            BlockPredictor& bp = predictors[c][j];
            bp = BlockPredictor{};
            bp.mode = side.mode[band][qb][c][j];
            if (bp.mode == kModeConstant) {
              bp.constant = mode6_constant(side.colour_index[j], c, ch, p.depth);
            } else if (bp.mode == kModeParameter) {
              bp.constant = parameter_prediction(side.param[band][qb][c][j], p.depth);
            } else if (is_adaptive_mode(bp.mode)) {
              const auto& sets = side.weights[region][c][bp.mode - kModeAdaptiveFirst];
              weight_sets[c][j][0] = sets[weight_phase(0, y)];
              weight_sets[c][j][1] = sets[weight_phase(1, y)];
              bp.n_base = p.n_base;
              bp.inter_channels = inter_count[c];
            }
          }
          if constexpr (kLaneKernel) {
            adaptive_lanes[c] = 0;
            const uint32_t n = kBase + 4 * inter_count[c];
            for (uint32_t j = 0; j < 16; ++j) {
              const bool adaptive = is_adaptive_mode(predictors[c][j].mode);
              if (adaptive) adaptive_lanes[c] |= static_cast<uint16_t>(1u << j);
              for (uint32_t ph = 0; ph < 2; ++ph)
                for (uint32_t k = 0; k < n; ++k)
                  lane_weights[c][ph][k][j] =
                      adaptive ? static_cast<LaneWeight>(weight_sets[c][j][ph][k]) : LaneWeight{0};
            }
          }
        }
      }
      for (uint32_t c = 0; c < ch; ++c) {
        const uint16_t silent = static_cast<uint16_t>(silent_mask | zero_mask[c]);
        bool lane_sums_ready = false;
        if constexpr (kLaneKernel) {
          if (adaptive_lanes[c] != 0 && x > 0 && y > 0) {
            const T* taps[kMaxWeights];
            for (uint32_t k = 0; k < kBase; ++k)
              taps[k] = st.lanes[above[kNeighbourDy[k]]][c][x + kPad + kNeighbourDx[k]];
            for (uint32_t q = 0; q < inter_count[c]; ++q) {
              const T** t = taps + kBase + 4 * q;
              t[0] = st.lanes[above[0]][q][x + kPad];
              t[1] = st.lanes[above[1]][q][x + kPad];
              t[2] = st.lanes[above[1]][q][x + kPad - 1];
              t[3] = st.lanes[above[0]][q][x + kPad - 1];
            }
            if constexpr (sizeof(T) == 1) {
              int16_t s16[16];
              g_predict_kernels.adaptive_sums_u8(taps, lane_weights[c][x & 1], kBase,
                                                 inter_count[c], s16);
              for (uint32_t j = 0; j < 16; ++j) lane_sums[j] = s16[j];
            } else {
              g_predict_kernels.adaptive_sums_u16(taps, lane_weights[c][x & 1],
                                                  kBase + 4 * inter_count[c], p.half, lane_sums);
            }
            lane_sums_ready = true;
          }
        }
        for (uint32_t j = 0; j < 16; ++j) {
          BlockPredictor& bp = predictors[c][j];
          const bool adaptive = is_adaptive_mode(bp.mode);
          if (adaptive) bp.weights = weight_sets[c][j][x & 1];
          const PlaneRows<T>& pr = plane_rows[c][j];
          if (lane_sums_ready && adaptive) {
            sums[j] = lane_sums[j];
            if constexpr (sizeof(T) == 1) {
              preds[j] = linear_prediction_u8(lane_sums[j]);
            } else {
              preds[j] = linear_prediction_u16(lane_sums[j], p.half);
            }
          } else if constexpr (sizeof(T) == 1) {
            preds[j] = predict_u8_base<kBase>(bp, pr, static_cast<int>(x), static_cast<int>(y),
                                              &sums[j]);
          } else {
            preds[j] = predict_u16_base<kBase>(bp, pr, static_cast<int>(x), static_cast<int>(y),
                                               p.half, &sums[j]);
          }
          adaptive_inner[j] = adaptive && x > 0 && y > 0;
          if ((silent >> j) & 1) {
            offsets[j] = gt.certainty_offset;
          } else if (gt.per_lane[c]) {
            offsets[j] = gt.lane_offset[c][j];
          } else {
            uint32_t q = kFirstRowClass;
            if (y > 0) {
              const T* prev = pr.rows[1];
              const uint16_t* em = st.mags[mag_prev][c][j];
              const uint16_t* ec = st.mags[mag_cur][c][j];
              const uint32_t n = prev[x];
              const uint32_t ne = prev[x + 1];
              const uint32_t en = em[x];
              const uint32_t ene = em[x + 1];
              uint32_t nw, enw, ew;
              if (x == 0) {
                nw = n;
                enw = en;
                ew = en;
              } else {
                nw = prev[x - 1];
                enw = em[x - 1];
                ew = ec[x - 1];
              }
              q = activity_class(activity(n, nw, ne, en, enw, ene, ew, p.depth));
            }
            const uint32_t sc = p.context_count == 36 ? sub_class(adaptive_inner[j], sums[j]) : 0;
            offsets[j] = gt.context_offset[c][context_index(p.context_count, q, sc)];
          }
        }

        const uint32_t sb = ch <= 2 ? c + ch * (x & 1) : c;
        for (uint32_t h = 0; h < 2; ++h) {
          if (((silent >> (8 * h)) & 0xFF) == 0xFF) {
            for (uint32_t k = 0; k < 8; ++k) residual[8 * h + k] = 0;
            continue;
          }
          if constexpr (sizeof(T) == 1) {
            uint8_t sym[8];
            g_rans_kernels.decode_half(&s.rans, sb, h, tables, offsets + 8 * h, sym);
            for (uint32_t k = 0; k < 8; ++k) residual[8 * h + k] = static_cast<int8_t>(sym[k]);
          } else {
            if (rans_decode_residuals16_half(&s.rans, sb, h, tables, offsets + 8 * h,
                                             residual + 8 * h) != kOk)
              return kFail;
          }
        }

        const bool pal_block = p.palette && c < 3 && s.palette.any[band][qb];
        for (uint32_t j = 0; j < 16; ++j) {
          int32_t r = residual[j];
          if (p.keep_mags) st.mags[mag_cur][c][j][x] = static_cast<uint16_t>(residual_magnitude(r));
          if (p.sign_adjust && adaptive_inner[j] && sign_adjusted(sums[j]))
            r = static_cast<int8_t>(static_cast<uint8_t>(-r));
          if (colour_weights && (c == 1 || c == 2)) {
            const uint32_t hh = x >> 6;
            if (c == 1) {
              const int32_t c10 = side.colour_weight[region][hh][0][j];
              r = sizeof(T) == 1 ? correct_plane1_u8(used_residual[0][j], r, c10)
                                 : correct_plane1_u16(used_residual[0][j], r, c10, p.half);
            } else {
              const int32_t c20 = side.colour_weight[region][hh][1][j];
              const int32_t c21 = side.colour_weight[region][hh][2][j];
              r = sizeof(T) == 1
                      ? correct_plane2_u8(used_residual[0][j], used_residual[1][j], r, c20, c21)
                      : correct_plane2_u16(used_residual[0][j], used_residual[1][j], r, c20, c21,
                                           p.half);
            }
          }
          if (c < 3) used_residual[c][j] = r;
          T v;
          if constexpr (sizeof(T) == 1) {
            v = reconstruct_u8(preds[j], r);
          } else {
            v = reconstruct_u16(preds[j], r, p.mask);
          }
          if (pal_block && s.palette.flag[band][qb][j]) v = palette_sample(s.palette, c, j, y)[x];
          T* row = st.rows[slot][c][j] + kPad;
          row[x] = v;
          if (x == 0) store_left_copies(row, v);
          st.lanes[slot][c][x + kPad][j] = v;
          if (x == 0)
            for (uint32_t k = 1; k <= kPad; ++k) st.lanes[slot][c][kPad - k][j] = v;
        }
      }
    }
    if (rans_overrun(s.rans)) return kFail;

    // Row-end copies: the border rule for the rows below.
    for (uint32_t c = 0; c < ch; ++c)
      for (uint32_t j = 0; j < 16; ++j) {
        T* row = st.rows[slot][c][j] + kPad;
        uint16_t* mg = st.mags[mag_cur][c][j];
        row[128] = row[129] = row[130] = row[127];
        mg[128] = mg[127];
        if ((p.edges.right_mask >> j) & 1) {
          row[wl] = row[wl + 1] = row[wl + 2] = row[wl - 1];
          mg[wl] = mg[wl - 1];
        }
        for (uint32_t k = 128; k <= 130; ++k) st.lanes[slot][c][k + kPad][j] = row[k];
        if ((p.edges.right_mask >> j) & 1)
          for (uint32_t k = wl; k <= wl + 2; ++k) st.lanes[slot][c][k + kPad][j] = row[k];
      }
    output_row(p, s, st, slot, y);
  }
  return kOk;
}

// One specialisation per base weight count, so the taps unroll.
template <typename T>
int decode_rows_for_level(const GroupPlan& p, GroupScratch& s, const uint32_t* tables,
                          RowState<T>& st) {
  switch (p.n_base) {
    case 4: return decode_rows<T, 4>(p, s, tables, st);
    case 8: return decode_rows<T, 8>(p, s, tables, st);
    case 12: return decode_rows<T, 12>(p, s, tables, st);
    case 16: return decode_rows<T, 16>(p, s, tables, st);
    case 20: return decode_rows<T, 20>(p, s, tables, st);
    default: return decode_rows<T, 0>(p, s, tables, st);
  }
}

}  // namespace

int decode_group(const CodingGeometry& geo, DecodeWorkspace* ws, uint32_t g,
                 uint64_t record_length) {
  if (record_length == 0 || record_length > max_record_length(geo)) return kFail;
  const uint8_t* rec = ws->record;
  if (rec[0] > kRecordStored) return kFail;
  if (rec[0] == kRecordStored) return decode_stored(geo, rec, record_length, g);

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
  SideInfoLayout layout;
  layout.channels = ch;
  layout.bytes_per_sample = bps;
  layout.level = level;
  layout.bands = h / 32;
  if (decode_side_info(layout, rd, &s.side) != kOk) return kFail;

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
    std::memset(&s.rows8, 0, sizeof(s.rows8));
    return decode_rows_for_level(p, s, tables, s.rows8);
  }
  std::memset(&s.rows16, 0, sizeof(s.rows16));
  return decode_rows_for_level(p, s, tables, s.rows16);
}

}  // namespace kivor
