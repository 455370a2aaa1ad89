// Side information syntax: the flag, mode, weight and colour loops with their
// models and contexts, and every range check on the values they produce.
#include "bitstream/dec_side_info.h"

#include <cstring>

#include "bitstream/rans.h"

namespace kivor {

namespace {

// Flags of one kind with the left/up context rule.
void decode_block_flags(const SideInfoLayout& l, RangeDecoder& rd, BitModel (*models)[4],
                        uint8_t (*flags)[4][4][16]) {
  // Decoding order is band, column block, channel, lane, so the left and upper blocks of the same
  // channel and lane are already decoded when they serve as context.
  for (uint32_t r = 0; r < l.bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < l.channels; ++c)
        for (uint32_t j = 0; j < 16; ++j) {
          const uint32_t left = q > 0 ? flags[r][q - 1][c][j] : 0;
          const uint32_t up = r > 0 ? flags[r - 1][q][c][j] : 0;
          // A set left flag and a clear upper one pick model 1, both set pick model 3; outside the
          // group a neighbour counts as 0.
          flags[r][q][c][j] = static_cast<uint8_t>(rd.decode_bit(&models[c][left + 2 * up]));
        }
}

int decode_modes(const SideInfoLayout& l, RangeDecoder& rd, SideModels& m, SideInfo* s) {
  // Mode-7 parameters are deltas against the channel's previous mode-7 block in decoding order,
  // whichever lane that was in; the first is relative to 128.
  uint8_t running[4] = {128, 128, 128, 128};
  for (uint32_t r = 0; r < l.bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < l.channels; ++c)
        for (uint32_t j = 0; j < 16; ++j) {
          uint32_t ctx = 0;
          // The context is the left block's mode, or in column block 0 the mode of the block
          // above.
          if (q > 0) ctx = s->mode[r][q - 1][c][j];
          else if (r > 0) ctx = s->mode[r - 1][0][c][j];
          const uint32_t v = rd.decode_tree(m.mode_trees[ctx], 4);
          // Checked before storing: the mode later indexes mode_trees, which has 15 entries, while
          // a 4-bit tree can yield 15.
          if (!block_mode_valid(l, v)) return kFail;
          s->mode[r][q][c][j] = static_cast<uint8_t>(v);
          s->param[r][q][c][j] = 0;
          if (v == kModeParameter) {
            const uint32_t b = rd.decode_tree(m.param_tree, 8);
            // Wraps modulo 256: 250 with a delta of 10 becomes 4.
            running[c] = static_cast<uint8_t>(running[c] + zigzag_decode(b));
            s->param[r][q][c][j] = running[c];
          }
        }
  return kOk;
}

bool in_range(int32_t v, int32_t limit) { return v >= -limit && v <= limit; }

int decode_weights(const SideInfoLayout& l, RangeDecoder& rd, SideModels& m, SideInfo* s) {
  const uint32_t regions = side_info_regions(l);
  const uint32_t n_base = base_weight_count(l.level, l.channels);
  // The base weights of a set sum to this, matching the shifts by 6 and 10 that turn a linear sum
  // into a prediction.
  const int32_t scale = l.bytes_per_sample == 1 ? 64 : 1024;
  const int32_t limit = l.bytes_per_sample == 1 ? 127 : 2037;
  // Running weights, the base of every delta; they carry across regions.
  int32_t w[4][kAdaptiveModes][kWeightPhases][kMaxWeights];
  std::memset(w, 0, sizeof(w));
  for (uint32_t i = 0; i < regions; ++i) {
    for (uint32_t c = 0; c < l.channels; ++c) {
      const uint32_t inter = inter_channel_count(l.level, l.channels, c);
      const uint32_t n = n_base + 4 * inter;
      for (uint32_t mi = 0; mi < kAdaptiveModes; ++mi) {
        const uint32_t mode = kModeAdaptiveFirst + mi;
        bool used = false;
        // Region i covers bands 2i and 2i + 1. A mode that none of their blocks uses has no
        // weights in the stream, so the modes must be decoded first.
        for (uint32_t r = 2 * i; r < 2 * i + 2 && !used; ++r)
          for (uint32_t q = 0; q < 4 && !used; ++q)
            for (uint32_t j = 0; j < 16; ++j)
              if (s->mode[r][q][c][j] == mode) {
                used = true;
                break;
              }
        if (used) {
          const uint32_t four = rd.decode_bit(&m.four_set[c]);
          const uint32_t sets = four ? 4 : 1;
          for (uint32_t ph = 0; ph < sets; ++ph) {
            int32_t* ws = w[c][mi][ph];
            // Weight 0 is not coded; it follows from the other base weights below.
            for (uint32_t j = 1; j < n; ++j) {
              // n_base is a multiple of 4, so this skips the last weight of each earlier plane's
              // group of four, which is derived too.
              if (j >= n_base && j % 4 == 3) continue;
              const uint32_t t = rd.decode_tree(m.gamma_trees[j], 4);
              // t of 0 or 1 is the value itself; a larger t gives the leading one bit, and t - 1
              // raw bits follow. So t = 4 covers 8 + 0..7, that is 8..15.
              const uint32_t g = t < 2 ? t : (1u << (t - 1)) + rd.decode_direct_bits(t - 1);
              ws[j] += zigzag_decode(g);
              if (!in_range(ws[j], 2037)) return kFail;
            }
            int32_t sum = 0;
            for (uint32_t j = 1; j < n_base; ++j) {
              if (!in_range(ws[j], limit)) return kFail;
              sum += ws[j];
            }
            for (uint32_t p = 0; p < inter; ++p) {
              const uint32_t b = n_base + 4 * p;
              for (uint32_t k = 0; k < 3; ++k)
                if (!in_range(ws[b + k], limit)) return kFail;
              // Each group sums to zero, so a constant offset in the earlier plane cancels out:
              // 10, -4 and 3 give -9.
              ws[b + 3] = -(ws[b] + ws[b + 1] + ws[b + 2]);
              if (!in_range(ws[b + 3], limit)) return kFail;
            }
            // In an 8-bit set whose other base weights sum to 20, W gets 44. Weights that each
            // pass their own check can still push this one out of range.
            ws[0] = scale - sum;
            if (!in_range(ws[0], limit)) return kFail;
          }
          // A single set serves all four phases. Copying it also makes it the base of the deltas
          // should a later region send four sets.
          if (!four)
            for (uint32_t ph = 1; ph < 4; ++ph)
              std::memcpy(w[c][mi][ph], w[c][mi][0], sizeof(w[c][mi][0]));
        }
        // Runs for unused modes as well, storing the weights carried over from earlier regions, or
        // zeros if none were sent yet.
        for (uint32_t ph = 0; ph < 4; ++ph)
          for (uint32_t j = 0; j < kMaxWeights; ++j)
            s->weights[i][c][mi][ph][j] = static_cast<int16_t>(w[c][mi][ph][j]);
      }
    }
  }
  return kOk;
}

int decode_colour(const SideInfoLayout& l, RangeDecoder& rd, SideModels& m, SideInfo* s) {
  uint32_t prev = 0;
  for (uint32_t j = 0; j < 16; ++j) {
    const uint32_t v = rd.decode_tree(m.colour_index_trees[prev], 4);
    // The tree can yield up to 15, but the value also selects the next of only 10 trees.
    if (v > 9) return kFail;
    s->colour_index[j] = static_cast<uint8_t>(v);
    prev = v;
  }
  const uint32_t regions = side_info_regions(l);
  for (uint32_t i = 0; i < regions; ++i)
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t t = 0; t < 3; ++t)
        for (uint32_t j = 0; j < 16; ++j) {
          // Context 2 means no predecessor: first half of region 0. A second half looks at its own
          // region's first half, a later region's first half at the previous region's first half.
          uint32_t ctx = 2;
          if (h == 1) ctx = s->colour_weight[i][0][t][j] != 0 ? 1 : 0;
          else if (i > 0) ctx = s->colour_weight[i - 1][0][t][j] != 0 ? 1 : 0;
          const int32_t v = zigzag_decode(rd.decode_tree(m.colour_weight_trees[t][ctx], 6));
          if (!in_range(v, 16)) return kFail;
          s->colour_weight[i][h][t][j] = static_cast<int8_t>(v);
        }
  s->has_colour_weights = true;
  return kOk;
}

}  // namespace

int decode_side_info(const SideInfoLayout& l, RangeDecoder& rd, SideInfo* s) {
  SideModels m;
  reset_side_models(&m);
  // Level 0 of 16-bit images reads no modes and relies on this: zero is kModeMed.
  std::memset(s, 0, sizeof(*s));

  decode_block_flags(l, rd, m.zero, s->zero);
  if (l.level == 0) {
    if (l.bytes_per_sample == 1) {
      uint8_t flat[kMaxBands][4][4][16];
      decode_block_flags(l, rd, m.flat, flat);
      for (uint32_t r = 0; r < l.bands; ++r)
        for (uint32_t q = 0; q < 4; ++q)
          for (uint32_t c = 0; c < l.channels; ++c)
            for (uint32_t j = 0; j < 16; ++j)
              s->mode[r][q][c][j] = flat[r][q][c][j] ? kModeConstant : kModeMed;
    }
  } else {
    // Modes come first because decode_weights scans them to learn which sets are present. On
    // failure *s stays partly filled.
    if (decode_modes(l, rd, m, s) != kOk) return kFail;
    if (decode_weights(l, rd, m, s) != kOk) return kFail;
  }
  if (l.bytes_per_sample == 1 && l.channels >= 3) {
    if (decode_colour(l, rd, m, s) != kOk) return kFail;
  }
  return kOk;
}

}  // namespace kivor
