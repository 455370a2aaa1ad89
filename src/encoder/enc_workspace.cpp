// Allocation of the group encoder's per-thread memory.
#include "analysis/group_analysis.h"
#include "encoder/enc_group.h"
#include "encoder/enc_search.h"

namespace kivor {

static uint64_t group_rows(const CodingGeometry& geo) {
  return geo.height < geo.strip_height ? geo.height : geo.strip_height;
}

// Samples of the largest group.
static uint64_t group_samples(const CodingGeometry& geo) {
  const uint64_t tiles = geo.tiles < kTilesPerGroup ? geo.tiles : kTilesPerGroup;
  return geo.channels * tiles * kTileWidth * group_rows(geo);
}

// The analysis part at the front of the work area is written through, in
// proportion to the samples of a group. From 2^18 of them on, that is most
// of its huge pages, which then cost one clearing each instead of 512
// faults; below, a huge page would be cleared for a few of its small pages.
// The encoder's arrays after it are touched here and there: small pages.
static bool work_area_written_through(const CodingGeometry& geo) {
  return group_samples(geo) >= (1u << 18);
}

int init_encode_workspace(const CodingGeometry& geo, EncodeWorkspace* ws) {
  const uint64_t ch = geo.channels;
  // Not all of the analysis area is written through: huge pages for the
  // whole number of them nearest its size.
  constexpr uint64_t kHugePage = 2u << 20;
  const uint64_t front = (analysis_area_size(geo) + kHugePage / 2) & ~(kHugePage - 1);
  if (!(work_area_written_through(geo) && front > 0
            ? ws->work_area.allocate_dense_front(kEncodeWorkAreaBytes, front)
            : ws->work_area.allocate(kEncodeWorkAreaBytes, 32)))
    return kFail;
  // Rows of the symbol plane hold the lanes of the group's tiles alone
  // (plane_layout), so the rows of the largest group are written through.
  const uint64_t symbols = ch * (1u << 19) + 64;
  const uint64_t tiles = geo.tiles < kTilesPerGroup ? geo.tiles : kTilesPerGroup;
  const uint64_t symbol_rows = ch * tiles * kTileWidth * group_rows(geo);
  if (!ws->sample_a.allocate_dense_front(symbols, symbol_rows)) return kFail;
  if (!ws->sample_b.allocate(ch * (1u << 19) + 64, 32, true)) return kFail;
  if (geo.bit_depth > 8) {
    if (!ws->wide_a.allocate(ch * (1u << 20) + 64, 32)) return kFail;
    if (geo.level > 0 && !ws->wide_b.allocate(ch * (1u << 20) + 64, 32)) return kFail;
  }
  if (!ws->record_storage.allocate(max_record_length(geo), 64)) return kFail;
  ws->record = ws->record_storage.data();
  if (!ws->streams.allocate(2ull * geo.state_blocks * 524416, 32)) return kFail;
  if (!ws->scratch1.allocate(ch * 36864, 32)) return kFail;
  if (!ws->scratch2.allocate(ch * 16384, 32)) return kFail;
  if (!ws->scratch3.allocate(1572864, 32)) return kFail;
  if (geo.encoder_level > 5) {
    if (!ws->search_record.allocate(max_record_length(geo), 64)) return kFail;
    if (!ws->search_contexts.allocate(ch * (1u << 19) + 64, 32, true)) return kFail;
    if (!ws->search_hints.allocate(kSearchHintBytes, 32)) return kFail;
  }
  ws->record_length = 0;
  ws->checksum = 0;
  return kOk;
}

}  // namespace kivor
