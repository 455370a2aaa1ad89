// Encoder level 6: a level-5 pass whose record is the bound, a trial of the
// next colour transform when the estimate calls it close, then a second pass
// that chooses block modes by their cost under the better pass's tables and
// refits the weight sets on the blocks that used them. A later record
// replaces the best only when strictly shorter.
#include "encoder/enc_search.h"

#include <cmath>
#include <cstring>

#include "analysis/colour_choice.h"
#include "encoder/enc_rans.h"
#include "format/group_checksum.h"

namespace kivor {

namespace {

// A symbol the earlier tables cannot code would get a small frequency in
// the new ones; about as dear as the rarest symbols.
constexpr uint16_t kMissingSymbolCost = 16 * 256;
// The next best colour transform by the sampled estimate is coded for real
// when its estimate is within this many percent of the first choice's:
// closer calls win often enough to pay for a pass, others rarely do.
constexpr uint64_t kColourTrialPercent = 1;
// Denser least-squares statistics than level 5's every ninth row.
constexpr uint8_t kSearchLsStep = 3;  // odd, so every pixel phase is sampled

// Costs in 1/256 bit of every symbol under the EncodeTables of `pass`.
void symbol_costs(const CodingGeometry& geo, const EncodeWorkspace& ws, const CodedPass& pass,
                  uint16_t* costs, PassHints* h) {
  const uint32_t ch = geo.channels, E = geo.context_count;
  h->tables_per_channel = 36;
  for (uint32_t c = 0; c < ch; ++c) {
    const bool per_lane = pass.plan.per_tile[c];
    h->per_lane[c] = per_lane;
    const uint32_t n = per_lane ? 16 : E;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t* entries = per_lane ? ws.scratch2.as<uint32_t>() + lane_table_index(k, c) * 256
                                         : ws.scratch1.as<uint32_t>() + (c * E + k) * 256;
      uint16_t* out = costs + (c * 36 + k) * 256;
      for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t f = entries[s] & 0xFFFF;
        uint32_t cost = f == 0 ? kMissingSymbolCost
                               : static_cast<uint32_t>(std::lround(256.0 * std::log2(4096.0 / f)));
        if (geo.bytes_per_sample == 2 && s >= 64) cost += 256 * ((s >> 4) - 2);  // extra bits
        out[s] = static_cast<uint16_t>(cost);
      }
    }
  }
}

// The colour transform worth coding for real besides the first pass's: the
// next best by the sampled estimate, when that estimate is close. Fills
// trial (one byte per lane) and returns whether there is one.
bool colour_trial(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                  const uint8_t chosen[16], uint8_t trial[16]) {
  if (geo.channels < 3) return false;
  uint64_t total[10];
  colour_costs(geo, rows, g, total, nullptr);
  // The cheapest other than the first choice, lowest index on ties.
  uint32_t next = chosen[0] == 0 ? 1 : 0;
  for (uint32_t t = 0; t < 10; ++t)
    if (t != chosen[0] && total[t] < total[next]) next = t;
  const uint64_t first = total[chosen[0]];
  if (total[next] * 100 > first * (100 + kColourTrialPercent) + 100) return false;
  std::memset(trial, static_cast<int>(next), 16);
  return true;
}

}  // namespace

void encode_group_searched(const CodingGeometry& geo, const RowSource& rows, EncodeWorkspace* ws,
                           uint32_t g) {
  const uint64_t capacity = max_record_length(geo);
  const uint64_t stored = stored_record_length(geo, g);
  uint8_t* best = ws->search_record.data();
  uint16_t* costs = ws->search_hints.as<uint16_t>();
  uint8_t* modes = ws->search_hints.data() + kSearchCostEntries * 2;
  int8_t* inter = reinterpret_cast<int8_t*>(modes + sizeof(GroupAnalysis::modes));
  uint8_t* contexts[2] = {ws->sample_b.data(), ws->search_contexts.data()};

  // The level-5 record, exactly as level 5 chooses it: the bound.
  CodedPass pass;
  uint64_t length = 0;
  const bool first = write_coded_pass(geo, rows, ws, g, capacity, nullptr, contexts[0], &length,
                                      &pass) == kOk;
  uint64_t best_length;
  if (first && length <= stored) {
    best_length = length;
    std::memcpy(best, ws->record, length);
  } else {
    best_length = write_stored_record(geo, rows, g, best);
  }

  if (first) {
    // The pass the second one learns from: the first, or a colour trial
    // whose record came out shorter.
    PassHints h;
    uint8_t transforms[16];
    std::memcpy(transforms, pass.analysis->transforms, 16);
    std::memcpy(modes, pass.analysis->modes, sizeof(pass.analysis->modes));
    std::memcpy(inter, pass.analysis->inter_channel, sizeof(pass.analysis->inter_channel));
    symbol_costs(geo, *ws, pass, costs, &h);
    uint32_t base = 0;  // contexts[base] holds the base pass's ContextPlane
    uint64_t base_length = length;

    uint8_t trial[16];
    PassHints forced;
    forced.transforms = trial;
    if (colour_trial(geo, rows, g, transforms, trial) &&
        write_coded_pass(geo, rows, ws, g, capacity, &forced, contexts[1], &length, &pass) == kOk &&
        length < base_length) {
      base = 1;
      std::memcpy(transforms, trial, 16);
      std::memcpy(modes, pass.analysis->modes, sizeof(pass.analysis->modes));
      std::memcpy(inter, pass.analysis->inter_channel, sizeof(pass.analysis->inter_channel));
      symbol_costs(geo, *ws, pass, costs, &h);
      if (length < best_length) {
        best_length = length;
        std::memcpy(best, ws->record, length);
      }
    }

    h.transforms = transforms;
    h.modes = modes;
    h.contexts = contexts[base];
    h.costs = costs;
    h.inter_channel = inter;
    h.ls_step = kSearchLsStep;
    if (write_coded_pass(geo, rows, ws, g, capacity, &h, contexts[1 - base], &length, &pass) ==
            kOk &&
        length < best_length) {
      best_length = length;
      std::memcpy(best, ws->record, length);
    }
  }

  std::memcpy(ws->record, best, best_length);
  ws->record_length = best_length;
  ws->checksum = group_checksum(geo, g, rows);
}

}  // namespace kivor
