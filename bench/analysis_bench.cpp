// Throughput of the tile analysis of one group of 16 full tiles of
// photo-like content (bench_content.h), per level and image kind, with the
// scalar and the AVX2 kernels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "analysis/group_analysis.h"
#include "analysis/kernels.h"
#include "bench_content.h"
#include "bitstream/predict_kernels.h"
#include "format/geometry.h"
#include "imageio/image.h"
#include "platform/bytes.h"
#include "platform/cpu.h"
#include "platform/memory.h"

namespace kivor {
namespace {

// Times analyse_group on a single group of generated pixels, and separately a cost kernel that
// takes 32 columns per call. Setup owns the image, the geometry and the scratch buffers, while buf
// only points into those buffers and is valid only as long as they stay allocated. The kernel
// level is selected before the group is analysed and outlives the call, hence the switch back to
// scalar once the timing is done. AVX2 variants are skipped on a CPU that lacks them.
struct Setup {
  Image img;
  CodingGeometry geo;
  AlignedBuffer sym, ctx, extra, counts, tiles, area;
  AnalysisBuffers buf;
  GroupAnalysis out;

  bool init(uint32_t channels, uint32_t depth, uint32_t level) {
    if (!bench::make_content(&img, channels, depth)) return false;
    const uint32_t h = level < 3 ? 128 : 256;
    img.height = h;  // one group: the first strip
    if (make_geometry(img.width, h, channels, depth, img.maxval, level, strip_unit_for_level(level),
                      &geo))
      return false;
    // Sized for the taller group: 2048 x 256 = 2^19 samples per channel, so sym and ctx get one
    // byte per sample and extra, with 2^20 bytes, one uint16_t.
    if (!sym.allocate(channels * (1u << 19) + 64) || !ctx.allocate(channels * (1u << 19) + 64) ||
        !extra.allocate(channels * (1u << 20) + 64) || !counts.allocate(4 * 36 * 1024) ||
        !tiles.allocate(4 * 16 * 1024) || !area.allocate(analysis_area_size(geo)))
      return false;
    // Filled in after the allocations, and again on each init, because allocating may move the
    // buffers.
    buf = {sym.data(), ctx.data(), extra.as<uint16_t>(), counts.as<uint32_t>(),
           tiles.as<uint32_t>(), area.data()};
    return true;
  }
};

void BM_AnalyseGroup(benchmark::State& state, bool avx2) {
  const uint32_t level = static_cast<uint32_t>(state.range(0));
  const uint32_t channels = static_cast<uint32_t>(state.range(1));
  const uint32_t depth = static_cast<uint32_t>(state.range(2));
  if (avx2 && detect_cpu_level() < CpuLevel::kAvx2) {
    state.SkipWithError("no AVX2");
    return;
  }
  init_predict_kernels(avx2 ? CpuLevel::kAvx2 : CpuLevel::kScalar);
  init_analysis_kernels(avx2 ? CpuLevel::kAvx2 : CpuLevel::kScalar);
  static Setup s;
  if (!s.init(channels, depth, level)) {
    state.SkipWithError("allocation");
    return;
  }
  for (auto _ : state) {
    analyse_group(s.geo, s.img.rows(), 0, s.buf, &s.out);
    benchmark::DoNotOptimize(s.out.modes[0]);
  }
  // At level 0 with 3 channels of 8 bits this is 6144 x 128 = 786,432 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.img.row_stride *
                          s.img.height);
  init_predict_kernels(CpuLevel::kScalar);
  init_analysis_kernels(CpuLevel::kScalar);
}

BENCHMARK_CAPTURE(BM_AnalyseGroup, avx2, true)
    ->ArgNames({"level", "ch", "depth"})
    ->ArgsProduct({{0, 2, 5}, {1, 3, 4}, {8, 16}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalyseGroup, scalar, false)
    ->ArgNames({"level", "ch", "depth"})
    ->ArgsProduct({{0, 2, 5}, {3}, {8}})
    ->Unit(benchmark::kMillisecond);

// The fixed-mode cost kernel on one 32-column block, checked before timing.
void BM_FixedCosts32(benchmark::State& state, FixedCosts32U8 kernel) {
  if (kernel == fixed_costs32_u8_avx2 && detect_cpu_level() < CpuLevel::kAvx2) {
    state.SkipWithError("no AVX2");
    return;
  }
  uint8_t row[4096 + 64], up[4096 + 64];
  for (int i = 0; i < 4096 + 64; ++i) {
    row[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
    up[i] = static_cast<uint8_t>(i * 5 + (i >> 2));
  }
  FixedCosts32 a = {}, b = {};
  fixed_costs32_u8_scalar(row + 8, up + 8, 128, &a);
  kernel(row + 8, up + 8, 128, &b);
  // A kernel that disagrees with the scalar one on the first block is not timed.
  if (std::memcmp(&a, &b, sizeof(a)) != 0) {
    state.SkipWithError("differs from the scalar kernel");
    return;
  }
  for (auto _ : state) {
    FixedCosts32 f = {};
    // The first block starts at column 8 and the last at 4072, so it ends at 4104, within the 64
    // spare bytes after column 4096.
    for (int x = 8; x < 4096; x += 32) kernel(row + x, up + x, 128, &f);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4064);
}
BENCHMARK_CAPTURE(BM_FixedCosts32, scalar, fixed_costs32_u8_scalar);
BENCHMARK_CAPTURE(BM_FixedCosts32, avx2, fixed_costs32_u8_avx2);

}  // namespace
}  // namespace kivor
BENCHMARK_MAIN();
