// Group encoder throughput: one 16-tile group of photo-like content per
// iteration (bench_content.h), per level, image kind and kernel level.
// Records are checked to be coded (not stored) before timing.
#include <benchmark/benchmark.h>

#include "analysis/kernels.h"
#include "bench_content.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "encoder/enc_group.h"
#include "encoder/kernels.h"
#include "imageio/image.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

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

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
