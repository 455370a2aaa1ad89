// Frequency table planning. Every comparison is in a fixed order and a later
// candidate wins only when strictly cheaper, so the tables of a group never
// depend on anything but its counts.
#include "encoder/table_planning.h"

#include <cmath>
#include <cstring>

#include "analysis/group_analysis.h"
#include "bitstream/dec_record.h"
#include "encoder/enc_rans.h"
#include "encoder/frequency_tables.h"
#include "format/tables.h"
#include "platform/bytes.h"

namespace kivor {

// Share index i gives one table to 1, 2, 4 or 16 neighbouring lanes. The candidates of a channel
// lie one after another, 16 + 8 + 4 + 1 slots, so lane 9 at index 2 uses slot 24 + (9 >> 2) = 26.
static constexpr uint32_t kShareShift[4] = {0, 1, 2, 4};
static constexpr uint32_t kShareSlotBase[4] = {0, 16, 24, 28};

// The result is in bits: the serialised table plus the estimated code length of the symbols.
// `weight` scales counts taken from a sample of the columns up to the whole. Every counted symbol
// should have a non-zero frequency, which normalize_counts ensures.
double table_cost(const uint32_t counts[256], const uint16_t freq[256], uint32_t bytes,
                  uint32_t weight) {
  double cost = 8.0 * bytes;
  for (uint32_t s = 0; s < 256; ++s) {
    if (counts[s] == 0) continue;
    cost += static_cast<double>(weight) * static_cast<double>(counts[s]) *
            static_cast<double>(ProbabilityCost[freq[s]]);
  }
  return cost;
}

// Normalises, serialises into `bytes` and returns the cost of coding `counts`.
static double normalised_cost(const uint32_t counts[256], uint32_t weight, uint16_t freq[256],
                              uint8_t* bytes, uint32_t* size) {
  normalize_counts(counts, freq);
  *size = write_frequency_table(freq, bytes);
  return table_cost(counts, freq, *size, weight);
}

// Testing pos first keeps capacity - pos from wrapping, and comparing n with the difference avoids
// an overflow in pos + n.
static bool reserve(uint64_t capacity, uint64_t pos, uint64_t n) {
  return pos <= capacity && n <= capacity - pos;
}

// ---------------------------------------------------------------- levels 0 and 1

static int plan_lane_tables(const TablePlanInputs& in, const TablePlanScratch& sc, uint8_t* out,
                            uint64_t capacity, uint64_t* pos, TablePlan* plan) {
  const uint32_t ch = in.channels;
  // The scaling is done in place, so the caller's symbol_counts are changed and a second run on
  // the same counts would scale them again.
  if (in.level == 0) {
    // The counts sample one column in four.
    for (uint32_t t = 0; t < 16 * ch; ++t) {
      const int32_t ms = in.max_symbol[t];
      for (int32_t s = 0; s <= ms; ++s) in.symbol_counts[t * 256 + s] *= 4;
    }
  }
  // Lanes from `tiles` on are absent: no counts, largest symbol 0. Every
  // candidate of absent lanes alone is then the same table, made once.
  const uint32_t tiles = plane_layout(ch, in.edges.existing_mask).lanes;
  // Points at a slot in sc.candidates and is kept across share indices and channels. That works
  // because each slot is filled once and not rewritten afterwards.
  const CandidateTable* absent = nullptr;
  for (uint32_t c = 0; c < ch; ++c) {
    double best_cost = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t lanes = 1u << kShareShift[i];
      double cost = 0;
      for (uint32_t j0 = 0; j0 < 16; j0 += lanes) {
        CandidateTable& slot =
            sc.candidates[c * kCandidateSlots + kShareSlotBase[i] + (j0 >> kShareShift[i])];
        // Only a run of lanes that starts at or past `tiles` is wholly absent. With 5 tiles the
        // pair 4, 5 still holds a present lane and is computed normally, while the pair 6, 7 takes
        // the copy.
        if (j0 >= tiles && absent != nullptr) {
          std::memcpy(slot.freq, absent->freq, sizeof slot.freq);
          std::memcpy(slot.bytes, absent->bytes, absent->size);
          slot.size = absent->size;
          cost += 8.0 * slot.size;  // as below: no counts, no symbol bits
          continue;
        }
        uint32_t sum[256] = {};
        int32_t top = 0;
        for (uint32_t j = j0; j < j0 + lanes; ++j) {
          const uint32_t t = j * ch + c;
          const int32_t ms = in.max_symbol[t];
          // Counts above a lane's largest symbol are 0, so the sum may run
          // to the next multiple of 8 and stay a plain vector loop.
          const uint32_t end = static_cast<uint32_t>(ms + 8) & ~7u;
          const uint32_t* counts = in.symbol_counts + t * 256;
          // Rounding up stays inside the 256 counts: a largest symbol of 12 gives an end of 16,
          // and 255 gives 256.
          for (uint32_t s = 0; s < end; ++s) sum[s] += counts[s];
          if (ms > top) top = ms;
        }
        // The filler count is 1 while a sampled symbol has at least 4 after the scaling above, so
        // unseen symbols take little of the frequency range.
        if (in.level == 0) {
          // Symbols of uncounted columns must still be codable.
          for (int32_t s = 0; s <= top; ++s)
            if (sum[s] == 0) sum[s] = 1;
        }
        normalize_counts(sum, slot.freq);
        slot.size = write_frequency_table(slot.freq, slot.bytes);
        // Each lane's own counts, not the filled sum, estimate the bits.
        double table = 8.0 * slot.size;
        for (uint32_t j = j0; j < j0 + lanes; ++j) {
          const uint32_t t = j * ch + c;
          const int32_t ms = in.max_symbol[t];
          const uint32_t* counts = in.symbol_counts + t * 256;
          for (int32_t s = 0; s <= ms; ++s) {
            if (counts[s] == 0) continue;
            table +=
                static_cast<double>(counts[s]) * static_cast<double>(ProbabilityCost[slot.freq[s]]);
          }
        }
        cost += table;
        if (j0 >= tiles) absent = &slot;
      }
      // The first index sets the starting cost. On a tie the smaller index stays, which is the one
      // with fewer lanes per table.
      if (i == 0 || cost < best_cost) {
        best_cost = cost;
        plan->share_index[c] = i;
      }
    }
  }

  // One byte carries the share indices of all channels, two bits each with channel 0 lowest:
  // indices 1, 0, 3 give 1 + 0 + 48 = 49.
  if (!reserve(capacity, *pos, 1)) return kFail;
  uint8_t codes = 0;
  for (uint32_t c = 0; c < ch; ++c) codes |= static_cast<uint8_t>(plan->share_index[c] << (2 * c));
  out[(*pos)++] = codes;
  // Tables go out lane by lane with the channels inside, so channels with different share indices
  // interleave. If channel 0 shares all 16 lanes and channel 1 shares none, lane 0 writes two
  // tables and each later lane writes one.
  for (uint32_t n = 0; n < 16 * ch; ++n) {
    const uint32_t j = n / ch;
    const uint32_t c = n % ch;
    const uint32_t i = plan->share_index[c];
    const uint32_t shift = kShareShift[i];
    const CandidateTable& slot =
        sc.candidates[c * kCandidateSlots + kShareSlotBase[i] + (j >> shift)];
    // Only the first lane of a sharing run writes the table. Runs of absent lanes are written too,
    // since this test comes before the one on `tiles`.
    if ((j & ((1u << shift) - 1)) == 0) {
      if (!reserve(capacity, *pos, slot.size)) return kFail;
      std::memcpy(out + *pos, slot.bytes, slot.size);
      *pos += slot.size;
    }
    // Absent lanes code nothing: the residual coder never reads their tables.
    if (j < tiles)
      build_encode_table(slot.freq,
                         sc.lane_tables + static_cast<uint64_t>(lane_table_index(j, c)) * 256);
  }
  return kOk;
}

// ---------------------------------------------------------------- levels 2..5

static float log2_of_count(uint64_t v) {
  // Log2Table is read up to and including 4096; larger counts are computed and rounded to float.
  if (v <= 4096) return Log2Table[v];
  return static_cast<float>(std::log2(static_cast<double>(v)));
}

// Context merging: consecutive contexts share a table while merging is
// strictly cheaper. Returns the context cost Q and the mask.
static double merge_contexts(const TablePlanInputs& in, uint32_t c, uint64_t* mask_out) {
  // A greedy pass from left to right: `acc` holds the summed counts of the open run, `a` its cost,
  // and `total` the cost of the runs already closed. Only neighbours are compared, so a closed run
  // is not reopened.
  const uint32_t E = in.context_count;
  uint32_t acc[256];
  double a = 0;
  bool acc_has = false;
  double total = 0;
  // Bit k set means a new table starts at context k. Context 0 always starts one, so bit 0 is set
  // from the outset.
  uint64_t mask = 1;
  uint16_t freq[256];
  uint8_t bytes[640];
  uint32_t size = 0;
  for (uint32_t k = 0; k < E; ++k) {
    const uint32_t t = c * E + k;
    const uint32_t* counts = in.symbol_counts + static_cast<uint64_t>(t) * 256;
    const bool empty = in.max_symbol[t] < 0;
    const double own = empty ? 0.0 : normalised_cost(counts, 1, freq, bytes, &size);
    if (k == 0) {
      std::memcpy(acc, counts, sizeof(acc));
      a = own;
      acc_has = !empty;
      continue;
    }
    // An empty context leaves its bit clear and falls into the open run at no cost.
    if (empty) continue;
    if (!acc_has) {
      // Context k joins the run that starts at context 0.
      std::memcpy(acc, counts, sizeof(acc));
      a = own;
      acc_has = true;
      continue;
    }
    uint32_t merged[256];
    for (uint32_t s = 0; s < 256; ++s) merged[s] = acc[s] + counts[s];
    const double m = normalised_cost(merged, 1, freq, bytes, &size);
    // With a = 900, own = 400 and a merged cost of 1250, the run grows and now costs 1250. At a
    // merged cost of 1300 the two stay apart.
    if (a + own > m) {
      std::memcpy(acc, merged, sizeof(acc));
      a = m;
    } else {
      mask |= 1ull << k;
      total += a;
      std::memcpy(acc, counts, sizeof(acc));
      a = own;
    }
  }
  *mask_out = mask;
  // The last run is still open here, so its cost is added now. With no counts at all the result is
  // 0.
  return total + a;
}

// Per-lane tables from the quarter-column TileCounts: a cheap lower bound
// first, the candidate tables only when the bound stays below Q. Returns
// true with the share index when per-tile mode is strictly cheaper.
static bool choose_per_tile(const TablePlanInputs& in, uint32_t c, double q_cost,
                            uint32_t* share_index) {
  const uint32_t ch = in.channels;
  // The bound sums each lane's own entropy and leaves out table bytes; sharing a table between
  // lanes cannot bring the symbol bits below that sum. The factor 4 makes up for the quarter
  // columns: two symbols counted 8 times each cost 1 bit apiece, so the lane adds 4 * 16 = 64
  // bits.
  double bound = 0;
  for (uint32_t j = 0; j < 16; ++j) {
    const uint32_t* counts = in.tile_counts + (static_cast<uint64_t>(j) * ch + c) * 256;
    uint64_t total = 0;
    for (uint32_t s = 0; s < 256; ++s) total += counts[s];
    // A lane with a single counted sample has entropy 0 and can be skipped.
    if (total >= 2) {
      const float log_total = log2_of_count(total);
      double lane = 0;
      for (uint32_t s = 0; s < 256; ++s) {
        if (counts[s] == 0) continue;
        const float diff = log_total - log2_of_count(counts[s]);
        lane += 4.0 * static_cast<double>(counts[s]) * static_cast<double>(diff);
      }
      bound += lane;
    }
    // Lanes only add to the bound, so the search can stop as soon as it reaches Q.
    if (bound >= q_cost) return false;
  }

  double best_cost = 0;
  uint32_t best = 0;
  uint16_t freq[256];
  uint8_t bytes[640];
  uint32_t size = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t lanes = 1u << kShareShift[i];
    double cost = 0;
    for (uint32_t j0 = 0; j0 < 16; j0 += lanes) {
      uint32_t sum[256] = {};
      bool any = false;
      for (uint32_t j = j0; j < j0 + lanes; ++j) {
        const uint32_t* counts = in.tile_counts + (static_cast<uint64_t>(j) * ch + c) * 256;
        for (uint32_t s = 0; s < 256; ++s) sum[s] += counts[s];
      }
      for (uint32_t s = 0; s < 256 && !any; ++s) any = sum[s] != 0;
      if (!any) continue;
      // Weight 4 puts these quarter-column costs on the same scale as the context cost they are
      // compared with.
      cost += normalised_cost(sum, 4, freq, bytes, &size);
    }
    if (i == 0 || cost < best_cost) {
      best_cost = cost;
      best = i;
    }
  }
  *share_index = best;
  return q_cost > best_cost;
}

// Exact counts of channel c of lanes j0 .. j0 + lanes - 1: every coded sample
// (inside the image, outside zero blocks).
static void recount_lanes(const TablePlanInputs& in, uint32_t c, uint32_t j0, uint32_t lanes,
                          uint32_t counts[256]) {
  // The choice above rests on sampled columns, so a symbol may occur only in columns that were not
  // counted. The tables actually written need every coded symbol present, hence this full pass
  // over the symbol plane.
  const PlaneLayout plane = plane_layout(in.channels, in.edges.existing_mask);
  std::memset(counts, 0, 256 * sizeof(uint32_t));
  for (uint32_t j = j0; j < j0 + lanes; ++j) {
    if (!(in.edges.existing_mask & (1u << j))) continue;
    const uint32_t width = (in.edges.right_mask & (1u << j)) ? in.edges.last_column_width : 128;
    const bool bottom = (in.edges.bottom_mask & (1u << j)) != 0;
    for (uint32_t y = 0; y < in.rows; ++y) {
      if (bottom && y >= in.edges.last_strip_height) break;
      const uint8_t* row = in.symbols + plane.at(y, c, j);
      for (uint32_t q = 0; q < 4; ++q) {
        // The masks are indexed by 32-row block, column quarter and channel, with one bit per
        // lane: y = 40, q = 2, c = 1 reads entry (1 * 4 + 2) * 4 + 1 = 25.
        if (in.zero_masks[((y / 32) * 4 + q) * 4 + c] & (1u << j)) continue;
        // With a width of 50, quarter 1 covers columns 32 .. 49, and quarters 2 and 3 start past
        // x_end and count nothing.
        const uint32_t x_end = width < 32 * (q + 1) ? width : 32 * (q + 1);
        for (uint32_t x = 32 * q; x < x_end; ++x) ++counts[row[x]];
      }
    }
  }
}

static int plan_context_tables(const TablePlanInputs& in, const TablePlanScratch& sc, uint8_t* out,
                               uint64_t capacity, uint64_t* pos, TablePlan* plan) {
  const uint32_t ch = in.channels;
  const uint32_t E = in.context_count;
  const bool may_use_lanes = in.bytes_per_sample == 1 && in.level >= 3 && in.tile_counts;
  for (uint32_t c = 0; c < ch; ++c) {
    uint64_t mask = 1;
    const double q_cost = merge_contexts(in, c, &mask);
    plan->per_tile[c] = false;
    uint32_t share = 0;
    if (may_use_lanes && q_cost > 0 && choose_per_tile(in, c, q_cost, &share)) {
      plan->per_tile[c] = true;
      plan->share_index[c] = share;
      // Context masks use bits below E only, so the marker bit E + 3 tells the modes apart, and
      // the share index sits in bits E and E + 1. Share index 2 gives the value 10 << E.
      mask = static_cast<uint64_t>(8 + share) << E;
    }
    plan->context_mask[c] = mask;
  }

  const uint32_t mask_bytes = context_mask_bytes(E);
  // The masks of all channels come before the first table, lowest byte first.
  if (!reserve(capacity, *pos, static_cast<uint64_t>(ch) * mask_bytes)) return kFail;
  for (uint32_t c = 0; c < ch; ++c)
    for (uint32_t b = 0; b < mask_bytes; ++b)
      out[(*pos)++] = static_cast<uint8_t>(plan->context_mask[c] >> (8 * b));

  uint32_t counts[256];
  uint16_t freq[256];
  for (uint32_t c = 0; c < ch; ++c) {
    if (plan->per_tile[c]) {
      const uint32_t lanes = 1u << kShareShift[plan->share_index[c]];
      for (uint32_t j0 = 0; j0 < 16; j0 += lanes) {
        recount_lanes(in, c, j0, lanes, counts);
        bool any = false;
        for (uint32_t s = 0; s < 256 && !any; ++s) any = counts[s] != 0;
        // A run without coded samples still gets its table in the stream; symbol 0 then takes the
        // whole frequency range.
        if (!any) counts[0] = 1;
        normalize_counts(counts, freq);
        // The table is serialised straight into the output and its size is not known beforehand,
        // so room for the largest one is required even when the actual table is shorter.
        if (!reserve(capacity, *pos, kMaxFrequencyTableBytes)) return kFail;
        *pos += write_frequency_table(freq, out + *pos);
        for (uint32_t j = j0; j < j0 + lanes; ++j)
          build_encode_table(freq, sc.lane_tables + static_cast<uint64_t>(lane_table_index(j, c)) * 256);
      }
      continue;
    }
    const uint64_t mask = plan->context_mask[c];
    // Each pass handles one run of contexts. With E = 8 and mask 9 (bits 0 and 3) the runs are 0
    // .. 2 and 3 .. 7.
    for (uint32_t k0 = 0; k0 < E;) {
      uint32_t k1 = k0 + 1;
      while (k1 < E && !(mask & (1ull << k1))) ++k1;
      std::memset(counts, 0, sizeof(counts));
      for (uint32_t k = k0; k < k1; ++k) {
        const uint32_t* ck = in.symbol_counts + (static_cast<uint64_t>(c) * E + k) * 256;
        for (uint32_t s = 0; s < 256; ++s) counts[s] += ck[s];
      }
      bool any = false;
      for (uint32_t s = 0; s < 256 && !any; ++s) any = counts[s] != 0;
      if (!any) counts[0] = 1;
      normalize_counts(counts, freq);
      if (!reserve(capacity, *pos, kMaxFrequencyTableBytes)) return kFail;
      *pos += write_frequency_table(freq, out + *pos);
      // Each context of the run gets its own copy of the table, so the entry builders can index by
      // context without knowing the mask.
      for (uint32_t k = k0; k < k1; ++k)
        build_encode_table(freq, sc.context_tables + (static_cast<uint64_t>(c) * E + k) * 256);
      k0 = k1;
    }
  }
  return kOk;
}

// On kFail, *pos and *plan may already have changed, because masks and tables are appended as they
// are made.
int plan_and_write_tables(const TablePlanInputs& in, const TablePlanScratch& scratch, uint8_t* out,
                          uint64_t capacity, uint64_t* pos, TablePlan* plan) {
  if (in.level <= 1) return plan_lane_tables(in, scratch, out, capacity, pos, plan);
  return plan_context_tables(in, scratch, out, capacity, pos, plan);
}

}  // namespace kivor
