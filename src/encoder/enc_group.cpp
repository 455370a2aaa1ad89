// Group encoder: analysis, then the record sections in format order, then the
// stored fallback when coding does not pay or a section would not fit.
#include "encoder/enc_group.h"

#include <cassert>
#include <cstring>
#include <new>

#include "analysis/group_analysis.h"
#include "bitstream/contexts.h"
#include "format/group_checksum.h"
#include "encoder/enc_rans.h"
#include "encoder/enc_search.h"
#include "encoder/enc_side_info.h"
#include "encoder/table_planning.h"
#include "platform/bytes.h"

namespace kivor {

namespace {

// Work area layout, every part 32-byte aligned.
constexpr uint64_t align32(uint64_t v) { return (v + 31) / 32 * 32; }
// Each part begins where the one before it ends, so growing one moves all that follow. The
// analysis area comes first because write_coded_pass hands over the start of the work area as its
// scratch space.
constexpr uint64_t kCountsOffset = kMaxAnalysisAreaBytes;
constexpr uint64_t kCountsBytes = 4ull * kMaxContexts * 256 * 4;  // ch x max(16, E) tables
constexpr uint64_t kTileCountsOffset = kCountsOffset + kCountsBytes;
// Four channels, 16 tiles, 256 symbols and 4 bytes per count: 65536 bytes.
constexpr uint64_t kTileCountsBytes = 4ull * 16 * 256 * 4;
constexpr uint64_t kCandidatesOffset = kTileCountsOffset + kTileCountsBytes;
constexpr uint64_t kCandidatesBytes = align32(4ull * kCandidateSlots * sizeof(CandidateTable));
constexpr uint64_t kAnalysisOffset = kCandidatesOffset + kCandidatesBytes;
constexpr uint64_t kWorkAreaUsed = kAnalysisOffset + align32(sizeof(GroupAnalysis));
// The size in the header is a fixed number, so a part that outgrows it stops the build here
// instead of writing past the buffer.
static_assert(kWorkAreaUsed <= kEncodeWorkAreaBytes, "work area too small");

}  // namespace

// One tile of 10 x 10 pixels with 3 one-byte channels gives 300 sample bytes plus the mode byte,
// 301.
uint64_t stored_record_length(const CodingGeometry& geo, uint32_t g) {
  uint64_t s = 0;
  const uint64_t pixel = static_cast<uint64_t>(geo.channels) * geo.bytes_per_sample;
  for (uint32_t t = group_first_tile(g); t <= group_last_tile(geo, g); ++t)
    s += pixel * tile_width(geo, t) * tile_height(geo, t);
  return s + 1;
}

// Copies the tiles in order, each row by row, and so writes exactly stored_record_length bytes.
// There is no capacity check: out must have that much room.
uint64_t write_stored_record(const CodingGeometry& geo, const RowSource& rows, uint32_t g,
                             uint8_t* out) {
  const uint64_t pixel = static_cast<uint64_t>(geo.channels) * geo.bytes_per_sample;
  uint64_t pos = 0;
  // Mode byte: 1 marks a stored record, 0 a coded one.
  out[pos++] = 1;
  for (uint32_t t = group_first_tile(g); t <= group_last_tile(geo, g); ++t) {
    const uint32_t y0 = strip_first_row(geo, tile_strip(geo, t));
    const uint64_t offset = tile_x0(geo, t) * pixel;
    const uint64_t n = tile_width(geo, t) * pixel;
    for (uint32_t y = y0; y < y0 + tile_height(geo, t); ++y) {
      std::memcpy(out + pos, rows.row(y) + offset, n);
      pos += n;
    }
  }
  return pos;
}

// A single pass without hints, using the workspace's regular context plane. The pass results are
// dropped.
int write_coded_record(const CodingGeometry& geo, const RowSource& rows, EncodeWorkspace* ws,
                       uint32_t g, uint64_t capacity, uint64_t* length) {
  CodedPass pass;
  return write_coded_pass(geo, rows, ws, g, capacity, nullptr, ws->sample_b.data(), length, &pass);
}

// Runs the analysis once and then appends the sections in turn, with pos carrying the end of the
// record from one writer to the next. On kFail the record buffer holds a partial record and
// *length is not set, so the caller must replace the record.
int write_coded_pass(const CodingGeometry& geo, const RowSource& rows, EncodeWorkspace* ws,
                     uint32_t g, uint64_t capacity, const PassHints* hints, uint8_t* context_plane,
                     uint64_t* length, CodedPass* pass) {
  const uint32_t ch = geo.channels;
  const uint32_t bps = geo.bytes_per_sample;
  const uint32_t E = geo.context_count;
  uint8_t* work = ws->work_area.data();
  uint8_t* out = ws->record;

  out[0] = 0;
  uint64_t pos = 1;

  uint32_t* counts = reinterpret_cast<uint32_t*>(work + kCountsOffset);
  uint32_t* tile_counts = reinterpret_cast<uint32_t*>(work + kTileCountsOffset);
  // No clearing here: the analysis zeroes both count tables before it counts.

  GroupAnalysis* a = new (work + kAnalysisOffset) GroupAnalysis();
  AnalysisBuffers buf;
  buf.symbol_plane = ws->sample_a.data();
  buf.context_plane = context_plane;
  buf.hints = hints;
  // Points into ws->work_area, so it is valid only until the next pass on this workspace
  // overwrites it.
  pass->analysis = a;
  buf.extra_plane = bps == 2 ? ws->wide_a.as<uint16_t>() : nullptr;
  buf.symbol_counts = counts;
  buf.tile_counts = tile_counts;
  buf.area = work;  // kMaxAnalysisAreaBytes, ahead of the encoder's arrays
  assert(analysis_area_size(geo) <= kMaxAnalysisAreaBytes);
  analyse_group(geo, rows, g, buf, a);

  const GroupEdges edges = group_edges(geo, g);
  const uint32_t group_row_count = group_rows(geo, g, edges.bottom_mask, edges.last_strip_height);

  TablePlanInputs tin;
  tin.channels = ch;
  tin.bytes_per_sample = bps;
  tin.level = geo.level;
  tin.context_count = E;
  tin.rows = group_row_count;
  tin.edges = edges;
  tin.symbol_counts = counts;
  tin.max_symbol = a->max_symbol;
  // Per-tile counts are offered to the planner just for one-byte samples from level 3 up; null
  // elsewhere.
  tin.tile_counts = (bps == 1 && geo.level >= 3) ? tile_counts : nullptr;
  tin.symbols = buf.symbol_plane;
  tin.zero_masks = &a->zero_masks[0][0][0];
  TablePlanScratch tsc;
  tsc.candidates = reinterpret_cast<CandidateTable*>(work + kCandidatesOffset);
  // From level 2 up, lane tables and context tables sit in separate buffers, so both can exist at
  // once and each channel can pick either. At levels 0 and 1 both pointers name scratch1.
  tsc.lane_tables = geo.level <= 1 ? ws->scratch1.as<uint32_t>() : ws->scratch2.as<uint32_t>();
  tsc.context_tables = ws->scratch1.as<uint32_t>();
  TablePlan& plan = pass->plan;
  plan = TablePlan{};
  if (plan_and_write_tables(tin, tsc, out, capacity, &pos, &plan) != kOk) return kFail;

  const SideInfoLayout sf = side_info_layout(geo);
  // Checked before anything of it is written; a failure here leads encode_group to the stored
  // record.
  if (!side_information_valid(sf, *a)) return kFail;
  if (write_side_information(sf, *a, out, capacity, &pos) != kOk) return kFail;
  // This section exists for two-byte samples with at least three channels, and the palette section
  // below for one-byte samples with exactly three, so no record has both.
  if (bps == 2 && ch >= 3 && write_colour_bytes(sf, *a, out, capacity, &pos) != kOk) return kFail;
  if (bps == 1 && ch == 3 && geo.level >= 3 &&
      write_palette_section(sf, *a, out, capacity, &pos) != kOk)
    return kFail;

  ResidualInputs rin;
  rin.channels = ch;
  rin.bytes_per_sample = bps;
  rin.context_count = E;
  rin.rows = group_row_count;
  rin.edges = edges;
  rin.symbols = buf.symbol_plane;
  rin.contexts = geo.level >= 2 ? buf.context_plane : nullptr;
  rin.extra_bits = buf.extra_plane;
  rin.zero_masks = &a->zero_masks[0][0][0];
  rin.tables.lane_tables = tsc.lane_tables;
  rin.tables.context_tables = tsc.context_tables;
  // At levels 0 and 1 every channel uses lane tables whatever the plan says; above that the plan
  // decides for each channel.
  for (uint32_t c = 0; c < ch; ++c) rin.tables.per_lane[c] = geo.level <= 1 || plan.per_tile[c];
  if (code_residuals(rin, ws->streams.data(), out, capacity, &pos) != kOk) return kFail;
  *length = pos;
  return kOk;
}

void encode_group(const CodingGeometry& geo, const RowSource& rows, EncodeWorkspace* ws,
                  uint32_t g) {
  // This path returns before the assignments at the end, so the searched encoder has to leave
  // record_length and checksum itself.
  if (geo.encoder_level > 5) {
    encode_group_searched(geo, rows, ws, g);
    return;
  }
  const uint64_t capacity = max_record_length(geo);
  const uint64_t stored = stored_record_length(geo, g);
  // Compared only after a successful pass. A tie keeps the coded record: with 301 stored bytes, a
  // coded length of 301 stays and 302 gives way.
  uint64_t length = 0;
  // A coded record that is longer than the stored one, or that would not
  // fit in the record buffer at all, gives way to the stored record (which
  // always fits: at most ch x bps x 2^19 sample bytes plus the mode byte).
  if (write_coded_record(geo, rows, ws, g, capacity, &length) != kOk || length > stored)
    length = write_stored_record(geo, rows, g, ws->record);
  ws->record_length = length;
  // Taken from the source rows and not from the record, so it is the same whether the group was
  // coded or stored.
  ws->checksum = group_checksum(geo, g, rows);
}

}  // namespace kivor
