// Side information writing. The models, contexts and running predictions
// mirror the decoder's exactly; all start fresh for every group.
#include "encoder/enc_side_info.h"

#include "bitstream/dec_palette.h"
#include "bitstream/dec_side_info.h"
#include "bitstream/predict.h"
#include "bitstream/range_coder.h"
#include "bitstream/rans.h"
#include "platform/bytes.h"

namespace kivor {

namespace {

// Modes are stored flat as 4 quarters of 4 channels of 16 lanes per band: r = 1, q = 2, c = 1, j =
// 5 reads entry 256 + 128 + 16 + 5 = 405.
inline uint32_t mode_at(const GroupAnalysis& a, uint32_t r, uint32_t q, uint32_t c, uint32_t j) {
  return a.modes[r * 256 + q * 64 + c * 16 + j];
}

// A region carries the weight sets of an adaptive mode only when one of its
// two bands' blocks of that channel uses the mode.
bool adaptive_mode_used(const GroupAnalysis& a, uint32_t region, uint32_t c, uint32_t k) {
  for (uint32_t r = 2 * region; r < 2 * region + 2; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t j = 0; j < 16; ++j)
        if (mode_at(a, r, q, c, j) == kModeAdaptiveFirst + k) return true;
  return false;
}

}  // namespace

// Starts a range-coded section after its 4-byte length.
static bool start_section(RangeEncoder* rc, uint8_t* out, uint64_t capacity, uint64_t pos) {
  // Testing pos first keeps the unsigned difference from wrapping when pos already lies past
  // capacity.
  if (pos > capacity || capacity - pos < 4) return false;
  rc->start(out + pos + 4, capacity - pos - 4);
  return true;
}

// Fills in the length that start_section left room for. *pos moves only on success, so a failed
// section leaves the caller's position where it was, though bytes past it may have been written.
static int close_section(RangeEncoder* rc, uint8_t* out, uint64_t* pos) {
  const uint64_t n = rc->finish();
  if (rc->overflowed() || n > UINT32_MAX) return kFail;
  store_u32le(out + *pos, static_cast<uint32_t>(n));
  *pos += 4 + n;
  return kOk;
}

// Codes one bit per block, either the zero-block bit or, with flat set, whether the mode is
// kModeConstant. The model is picked per channel by the same lane's flags in the quarter to the
// left and the band above, so left 1 and up 1 use model 3.
static void write_block_flags(RangeEncoder& rc, BitModel (*models)[4], uint32_t bands, uint32_t ch,
                              const GroupAnalysis& a, bool flat) {
  auto flag = [&](uint32_t r, uint32_t q, uint32_t c, uint32_t j) -> uint32_t {
    if (flat) return mode_at(a, r, q, c, j) == kModeConstant ? 1 : 0;
    return (a.zero_masks[r][q][c] >> j) & 1;
  };
  for (uint32_t r = 0; r < bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < ch; ++c)
        for (uint32_t j = 0; j < 16; ++j) {
          // Neighbours outside the group count as 0, so the first block of a channel and lane uses
          // model 0.
          const uint32_t left = q > 0 ? flag(r, q - 1, c, j) : 0;
          const uint32_t up = r > 0 ? flag(r - 1, q, c, j) : 0;
          rc.encode_bit(&models[c][left + 2 * up], flag(r, q, c, j));
        }
}

// Sends weights as differences from the set last sent for the same mode and channel. Weight 0 is
// left out because weights_valid ties it to the sum of the other base weights. The analysis must
// have passed that check, or the sets rebuilt from the stream would differ from those held here.
static void write_weight_sets(RangeEncoder& rc, SideModels& m, const SideInfoLayout& f,
                              const GroupAnalysis& a) {
  // Delta references per [class][channel][set], all zero for every group.
  int16_t ref[4][4][4][kMaxWeights] = {};
  const uint32_t ch = f.channels;
  const uint32_t n_base = base_weight_count(f.level, ch);
  for (uint32_t i = 0; i < side_info_regions(f); ++i) {
    for (uint32_t c = 0; c < ch; ++c) {
      const uint32_t n = n_base + 4 * inter_channel_count(f.level, ch, c);
      for (uint32_t k = 0; k < 4; ++k) {
        // A skipped mode leaves its reference alone, so the next region that uses it predicts from
        // the last region that did.
        if (!adaptive_mode_used(a, i, c, k)) continue;
        const WeightSets& ws = a.weights[i][c][k];
        const uint32_t sets = ws.count == 4 ? 4 : 1;
        rc.encode_bit(&m.four_set[c], sets == 4 ? 1 : 0);
        for (uint32_t s = 0; s < sets; ++s) {
          for (uint32_t w = 1; w < n; ++w) {
            // The inter-channel weights come in fours after the base weights. This test hits b[3]
            // of weights_valid only while n_base is a multiple of 4.
            if (w >= n_base && w % 4 == 3) continue;  // derived from the other three
            const int32_t d = static_cast<int32_t>(ws.w[s][w]) - ref[k][c][s][w];
            const uint32_t z = zigzag_encode(d);
            // z goes out as its bit length, then the bits below the leading one: z = 5 gives len 3
            // and the two bits 01. Zero is handled apart because __builtin_clz(0) is undefined.
            // Weights within 2037 keep z at or below 8148, so len stays at 13 or less and fits the
            // 4-bit tree.
            const uint32_t len = z == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(z));
            rc.encode_tree(m.gamma_trees[w], 4, len);
            if (len >= 2) rc.encode_direct_bits(len - 1, z & ((1u << (len - 1)) - 1));
          }
        }
        // A single set is copied to the references of all four, so a later region that switches to
        // four sets has a prediction for each.
        for (uint32_t s = 0; s < 4; ++s)
          for (uint32_t w = 0; w < kMaxWeights; ++w) ref[k][c][s][w] = ws.w[sets == 4 ? s : 0][w];
      }
    }
  }
}

static bool in_range(int32_t v, int32_t limit) { return v >= -limit && v <= limit; }

// Checks the sets that write_weight_sets would send, using the same usage test and the same
// reading of count, where anything but 4 means one set. The two must change together.
static bool weights_valid(const SideInfoLayout& f, const GroupAnalysis& a) {
  const uint32_t ch = f.channels;
  const uint32_t n_base = base_weight_count(f.level, ch);
  const int32_t scale = f.bytes_per_sample == 1 ? 64 : 1024;
  const int32_t limit = f.bytes_per_sample == 1 ? 127 : 2037;
  for (uint32_t i = 0; i < side_info_regions(f); ++i)
    for (uint32_t c = 0; c < ch; ++c) {
      const uint32_t inter = inter_channel_count(f.level, ch, c);
      for (uint32_t k = 0; k < 4; ++k) {
        if (!adaptive_mode_used(a, i, c, k)) continue;
        const WeightSets& ws = a.weights[i][c][k];
        for (uint32_t s = 0; s < (ws.count == 4 ? 4u : 1u); ++s) {
          const int16_t* w = ws.w[s];
          int32_t sum = 0;
          for (uint32_t j = 1; j < n_base; ++j) {
            if (!in_range(w[j], limit)) return false;
            sum += w[j];
          }
          // The base weights must add up to scale, since w[0] is not sent: for 8-bit samples,
          // others summing to 20 require w[0] = 44. A sum of -70 would need 134, which is over the
          // limit of 127, and fails.
          if (w[0] != scale - sum || !in_range(w[0], limit)) return false;
          for (uint32_t p = 0; p < inter; ++p) {
            const int16_t* b = w + n_base + 4 * p;
            if (!in_range(b[0], limit) || !in_range(b[1], limit) || !in_range(b[2], limit) ||
                !in_range(b[3], limit) || b[3] != -(b[0] + b[1] + b[2]))
              return false;
          }
        }
      }
    }
  return true;
}

// Tests the ranges and derived values that the writers below rely on without testing them again. A
// palette of size 1, for instance, would make the k - 2 of the palette writer wrap around.
bool side_information_valid(const SideInfoLayout& f, const GroupAnalysis& a) {
  const uint32_t bands = f.bands;
  const bool wide = f.bytes_per_sample == 2;
  for (uint32_t r = 0; r < bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < f.channels; ++c)
        for (uint32_t j = 0; j < 16; ++j)
          if (!block_mode_valid(f, mode_at(a, r, q, c, j))) return false;
  if (f.level > 0 && !weights_valid(f, a)) return false;
  if (f.channels >= 3 && (!wide || f.level > 0)) {
    for (uint32_t j = 0; j < 16; ++j)
      if (a.transforms[j] > 9) return false;
    // Weights of -16 to 16 zigzag to at most 32, which the 6-bit trees of write_side_information
    // can hold.
    for (uint32_t i = 0; i < side_info_regions(f); ++i)
      for (uint32_t b = 0; b < 96; ++b)
        if (!in_range(a.inter_channel[i][b], 16)) return false;
  } else if (f.channels >= 3 && a.transforms[0] > 9) {
    return false;
  }
  if (!wide && f.channels == 3 && f.level >= 3) {
    // Palettes: sizes 2..64, indexes inside the palette, a reused palette
    // equal to the one before it.
    const uint32_t* group = nullptr;
    // Zero means that no palette has been met yet. A reuse mark on the first palette is then
    // ignored, just as the palette writer ignores it.
    uint32_t group_size = 0;
    for (uint32_t b = 0; b < bands * 64; ++b) {
      const uint32_t k = a.palette_size[b];
      if (k == 0) continue;
      if (k < 2 || k > kMaxPaletteColours) return false;
      const uint32_t* colours = a.palette_colours + static_cast<uint64_t>(b) * kMaxPaletteColours;
      if (group_size > 0 && a.palette_reuse[b]) {
        if (k != group_size) return false;
        for (uint32_t i = 0; i < k; ++i)
          if (colours[i] != group[i]) return false;
      }
      // Blocks are walked in the order in which they are written, so this is the palette that the
      // next reuse mark refers to.
      group = colours;
      group_size = k;
      const uint8_t* index = a.palette_index + static_cast<uint64_t>(b) * 1024;
      for (uint32_t p = 0; p < 1024; ++p)
        if (index[p] >= k) return false;
    }
  }
  return true;
}

int write_side_information(const SideInfoLayout& f, const GroupAnalysis& a, uint8_t* out,
                           uint64_t capacity, uint64_t* pos) {
  RangeEncoder rc;
  if (!start_section(&rc, out, capacity, *pos)) return kFail;
  SideModels m;
  reset_side_models(&m);
  const uint32_t ch = f.channels;
  const uint32_t bands = f.bands;

  write_block_flags(rc, m.zero, bands, ch, a, false);

  if (f.level == 0) {
    if (f.bytes_per_sample == 1) write_block_flags(rc, m.flat, bands, ch, a, true);
  } else {
    uint8_t param[4] = {128, 128, 128, 128};
    for (uint32_t r = 0; r < bands; ++r)
      for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t c = 0; c < ch; ++c)
          for (uint32_t j = 0; j < 16; ++j) {
            // The context is the mode to the left. The first quarter takes the mode of the band
            // above instead, and band 0 starts from 0.
            const uint32_t ctx =
                q > 0 ? mode_at(a, r, q - 1, c, j) : (r > 0 ? mode_at(a, r - 1, 0, c, j) : 0);
            const uint32_t mode = mode_at(a, r, q, c, j);
            rc.encode_tree(m.mode_trees[ctx], 4, mode);
            if (mode == kModeParameter) {
              const uint8_t p = a.params[r * 256 + q * 64 + c * 16 + j];
              // The difference from the channel's last parameter wraps modulo 256, so going from
              // 250 to 2 is coded as 8 and going back as -8. It therefore fits the 8-bit tree for
              // any pair of values.
              const int8_t d = static_cast<int8_t>(static_cast<uint8_t>(p - param[c]));
              rc.encode_tree(m.param_tree, 8, zigzag_encode(d));
              param[c] = p;
            }
          }
    write_weight_sets(rc, m, f, a);
  }

  if (f.bytes_per_sample == 1 && ch >= 3) {
    // Each lane's transform is coded under the one before it, with lane 0 coded as if it followed
    // transform 0.
    uint32_t prev = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      rc.encode_tree(m.colour_index_trees[prev], 4, a.transforms[j]);
      prev = a.transforms[j];
    }
    for (uint32_t i = 0; i < side_info_regions(f); ++i)
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t t = 0; t < 3; ++t)
          for (uint32_t j = 0; j < 16; ++j) {
            // The second half of the weights looks at whether its partner in the first half is
            // nonzero, which is why h = 0 must be coded first. The first half looks at the same
            // weight one region earlier, and region 0 has context 2 to itself.
            uint32_t ctx = 2;
            if (h == 1)
              ctx = a.inter_channel[i][t * 16 + j] != 0;
            else if (i > 0)
              ctx = a.inter_channel[i - 1][t * 16 + j] != 0;
            const int32_t v = a.inter_channel[i][h * 48 + t * 16 + j];
            rc.encode_tree(m.colour_weight_trees[t][ctx], 6, zigzag_encode(v) & 63);
          }
  }
  return close_section(&rc, out, pos);
}

int write_colour_bytes(const SideInfoLayout& f, const GroupAnalysis& a, uint8_t* out,
                       uint64_t capacity, uint64_t* pos) {
  const uint64_t regions = side_info_regions(f);
  // These bytes are raw, with no length in front, so the size follows from the level and region
  // count alone: 4 regions take 16 + 384 = 400 bytes.
  const uint64_t n = f.level == 0 ? 1 : 16 + regions * 96;
  if (*pos > capacity || capacity - *pos < n) return kFail;
  uint8_t* o = out + *pos;
  if (f.level == 0) {
    o[0] = a.transforms[0];
  } else {
    for (uint32_t j = 0; j < 16; ++j) o[j] = a.transforms[j];
    for (uint64_t i = 0; i < regions; ++i)
      for (uint32_t b = 0; b < 96; ++b)
        o[16 + i * 96 + b] = static_cast<uint8_t>(a.inter_channel[i][b]);
  }
  *pos += n;
  return kOk;
}

// Position of index v in the candidate list: the left index, the index above
// when it differs, then every other index in increasing order.
static uint32_t palette_rank(uint32_t v, int32_t left, int32_t above) {
  // A negative left or above means that there is no such neighbour. The two must not be equal, or
  // the steps at the end would take the same index off twice, so the caller passes above as -1 in
  // that case.
  if (left >= 0 && v == static_cast<uint32_t>(left)) return 0;
  uint32_t rank = left >= 0 ? 1 : 0;
  if (above >= 0) {
    if (v == static_cast<uint32_t>(above)) return rank;
    ++rank;
  }
  // Smaller indexes already listed as neighbours are not counted again. With left 5 and above 2
  // the list runs 5, 2, 0, 1, 3, and v = 3 gives 2 + 3 - 1 = 4.
  rank += v;
  if (left >= 0 && static_cast<uint32_t>(left) < v) --rank;
  if (above >= 0 && static_cast<uint32_t>(above) < v) --rank;
  return rank;
}

int write_palette_section(const SideInfoLayout& f, const GroupAnalysis& a, uint8_t* out,
                          uint64_t capacity, uint64_t* pos) {
  const uint32_t bands = f.bands;
  bool any = false;
  for (uint32_t b = 0; b < bands * 64 && !any; ++b) any = a.palette_size[b] != 0;
  // A group without palettes costs just a zero length, with no flags coded.
  if (!any) {
    if (*pos > capacity || capacity - *pos < 4) return kFail;
    store_u32le(out + *pos, 0);
    *pos += 4;
    return kOk;
  }
  RangeEncoder rc;
  if (!start_section(&rc, out, capacity, *pos)) return kFail;
  PaletteModels m;
  reset_palette_models(&m);
  bool first = true;
  for (uint32_t r = 0; r < bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t b = r * 64 + q * 16 + j;
        const uint32_t k = a.palette_size[b];
        rc.encode_bit(&m.flag, k != 0);
        if (k == 0) continue;
        // The first palette has nothing to reuse, so no reuse bit is written for it.
        const bool reuse = !first && a.palette_reuse[b];
        if (!first) rc.encode_bit(&m.reuse, reuse ? 1 : 0);
        first = false;
        const uint32_t* colours = a.palette_colours + static_cast<uint64_t>(b) * kMaxPaletteColours;
        if (!reuse) {
          // Sizes 2 to 64 become 0 to 62 to fit the 6-bit tree.
          rc.encode_tree(m.size_tree, 6, k - 2);
          for (uint32_t i = 0; i < k; ++i)
            for (uint32_t p = 0; p < 3; ++p)
              rc.encode_tree(m.entry_trees[p], 8, (colours[i] >> (8 * p)) & 0xFF);
        }
        const uint8_t* index = a.palette_index + static_cast<uint64_t>(b) * 1024;
        for (uint32_t y = 0; y < 32; ++y)
          for (uint32_t x = 0; x < 32; ++x) {
            const int32_t left = x > 0 ? index[y * 32 + x - 1] : -1;
            const int32_t up = y > 0 ? index[(y - 1) * 32 + x] : -1;
            const int32_t above = up == left ? -1 : up;  // A' is none when A equals L
            uint32_t ctx;
            if (left < 0 && up < 0)
              ctx = 3;
            else if (left < 0 || up < 0)
              ctx = 2;
            else if (left == up)
              ctx = 0;
            else {
              // Both neighbours exist here, so x and y are above 0 and the diagonal lies inside
              // the block. With left 1 and up 2, a diagonal of 1 gives context 1, of 2 gives 4,
              // and another value gives 5.
              const int32_t diag = index[(y - 1) * 32 + x - 1];
              ctx = left == diag ? 1 : (up == diag ? 4 : 5);
            }
            // Ranks 0 and 1 end after one or two flags. Rank 4 sends two set flags and then 2
            // through the tree, and the highest rank, 63, sends 61.
            const uint32_t rank = palette_rank(index[y * 32 + x], left, above);
            rc.encode_bit(&m.rank_first[ctx], rank != 0);
            if (rank == 0) continue;
            rc.encode_bit(&m.rank_second[ctx], rank != 1);
            if (rank == 1) continue;
            rc.encode_tree(m.rank_trees[ctx], 6, rank - 2);
          }
      }
  return close_section(&rc, out, pos);
}

}  // namespace kivor
