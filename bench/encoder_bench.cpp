// Group encoder throughput: one 16-tile group of photo-like content per
// iteration (bench_content.h), per level, image kind and kernel level.
// Records are checked to be coded (not stored) before timing. Also the
// residual coder's entry builder on one row of one channel, both table modes.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/kernels.h"
#include "bench_content.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "encoder/enc_group.h"
#include "encoder/enc_rans.h"
#include "encoder/kernels.h"
#include "imageio/image.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

// Measures the encoder at two scales: a whole group through encode_group, and the entry builder
// alone on one row of symbols. Both benchmarks first do an untimed pass and check its result, so
// that a stored group or a builder that disagrees with the scalar one is reported and not timed.
// Workspaces and arrays are set up before the loop and reused in it. The group benchmark selects
// the kernels through shared state and returns to scalar after timing, while the builder benchmark
// gets its function as an argument.
void set_kernels(CpuLevel level) {
  init_rans_kernels(level);
  init_predict_kernels(level);
  init_analysis_kernels(level);
  init_encoder_kernels(level);
}

void BM_EncodeGroup(benchmark::State& state, bool avx2) {
  if (avx2 && detect_cpu_level() < CpuLevel::kAvx2) {
    state.SkipWithError("no AVX2");
    return;
  }
  build_lookup_tables();
  set_kernels(avx2 ? CpuLevel::kAvx2 : CpuLevel::kScalar);
  const uint32_t level = static_cast<uint32_t>(state.range(0));
  const uint32_t channels = static_cast<uint32_t>(state.range(1));
  const uint32_t depth = static_cast<uint32_t>(state.range(2));
  Image img;
  CodingGeometry geo;
  EncodeWorkspace ws;
  // The content must come first, as make_geometry reads the width, height and maxval it sets.
  if (!bench::make_content(&img, channels, depth) ||
      make_geometry(img.width, img.height, channels, depth, img.maxval, level,
                    strip_unit_for_level(level), &geo) != kOk) {
    state.SkipWithError("set-up failed");
    return;
  }
  if (init_encode_workspace(geo, &ws) != kOk) {
    state.SkipWithError("set-up failed");
    return;
  }
  encode_group(geo, img.rows(), &ws, 0);
  if (ws.record[0] != 0 || ws.record_length > stored_record_length(geo, 0)) {
    state.SkipWithError("the group was not coded");
    return;
  }
  for (auto _ : state) {
    encode_group(geo, img.rows(), &ws, 0);
    benchmark::DoNotOptimize(ws.record_length);
  }
  // Group 0 is the first strip: 16 tiles of H rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(img.row_stride * geo.strip_height));
  // Below 1 when coding saves space: 0.5 is half the stored length. Each iteration codes the same
  // pixels, so the last record stands for them all.
  state.counters["ratio"] =
      static_cast<double>(ws.record_length) / static_cast<double>(stored_record_length(geo, 0));
  set_kernels(CpuLevel::kScalar);
}

BENCHMARK_CAPTURE(BM_EncodeGroup, avx2, true)
    ->ArgNames({"level", "ch", "depth"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 3, 4}, {8, 16}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeGroup, scalar, false)
    ->ArgNames({"level", "ch", "depth"})
    ->ArgsProduct({{0, 2, 5}, {3}, {8, 16}})
    ->Unit(benchmark::kMillisecond);

// One row of one channel of a 3-channel image: 16 lanes x 128 columns of
// small zigzag symbols, per-lane tables (levels 0, 1) or 12 context tables;
// all 16 lanes, or the 4 a group of a 256 x 256 image codes at levels 0..2.
void BM_BuildEntries(benchmark::State& state, BuildEntries build, bool context,
                     uint32_t lanes) {
  if (build != build_entries_scalar && detect_cpu_level() < CpuLevel::kAvx2) {
    state.SkipWithError("no AVX2");
    return;
  }
  std::mt19937 rng(5);
  std::vector<uint32_t> tables(48 * 256);
  // The entries are random and need not form a real distribution, since both builders only have to
  // agree on the same tables. The second argument stays in 1 to 64, so it is not zero.
  for (auto& e : tables) e = make_encode_entry(rng() & 0xFFF, 1 + rng() % 64);
  std::vector<uint8_t> sym(2048), ctx(2048);
  // The sum of two draws gives symbols 0 to 12, with 6 the most frequent.
  for (auto& v : sym) v = static_cast<uint8_t>(rng() % 7 + rng() % 7);
  for (auto& v : ctx) v = static_cast<uint8_t>(rng() % 12);
  uint32_t lane_base[16] = {};
  // Each lane gets the offset of its own 256-entry table; in context mode the offsets stay zero.
  if (!context)
    for (uint32_t j = 0; j < 16; ++j) lane_base[j] = lane_table_index(j, 1) * 256;
  // A null context plane is what selects the per-lane tables in the builders.
  const uint8_t* ctx_plane = context ? ctx.data() : nullptr;
  alignas(32) static uint32_t want[128][16], got[128][16];
  uint16_t want_bad[128], got_bad[128];
  // The arrays are static and keep the entries of earlier runs. Cleared, they also compare equal
  // in lanes that the mask leaves out, as with 0xF, where only 4 of 16 are built.
  std::memset(want, 0, sizeof want);
  std::memset(got, 0, sizeof got);
  build_entries_scalar(sym.data(), ctx_plane, tables.data(), lane_base, want, want_bad, 128,
                       lanes);
  build(sym.data(), ctx_plane, tables.data(), lane_base, got, got_bad, 128, lanes);
  if (std::memcmp(want, got, sizeof want) != 0 ||
      std::memcmp(want_bad, got_bad, sizeof want_bad) != 0) {
    state.SkipWithError("differs from the scalar builder");
    return;
  }
  for (auto _ : state) {
    build(sym.data(), ctx_plane, tables.data(), lane_base, got, got_bad, 128, lanes);
    benchmark::ClobberMemory();
  }
  // One item per entry of a selected lane: 128 x 16 = 2048 per pass for mask 0xFFFF, 128 x 4 = 512
  // for 0xF.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 128 *
                          std::popcount(lanes));
}

BENCHMARK_CAPTURE(BM_BuildEntries, lanes_scalar, build_entries_scalar, false, 0xFFFFu);
BENCHMARK_CAPTURE(BM_BuildEntries, lanes_avx2, build_entries_avx2, false, 0xFFFFu);
BENCHMARK_CAPTURE(BM_BuildEntries, contexts_scalar, build_entries_scalar, true, 0xFFFFu);
BENCHMARK_CAPTURE(BM_BuildEntries, contexts_avx2, build_entries_avx2, true, 0xFFFFu);
BENCHMARK_CAPTURE(BM_BuildEntries, contexts_four_lanes_scalar, build_entries_scalar, true, 0xFu);
BENCHMARK_CAPTURE(BM_BuildEntries, contexts_four_lanes_avx2, build_entries_avx2, true, 0xFu);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
