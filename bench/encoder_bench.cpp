// Group encoder throughput: one 16-tile group of a synthetic photo-like
// image per iteration, per level and image kind. Records are checked to
// be coded (not stored) before timing.
#include <benchmark/benchmark.h>

#include <random>

#include "bitstream/rans_kernels.h"
#include "container/geometry.h"
#include "encoder/enc_group.h"
#include "imageio/image.h"
#include "platform/bytes.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

// 2048 x 256: one group of 16 full tiles at every level.
bool make_image(Image* img, uint32_t channels, uint32_t depth) {
  img->width = 2048;
  img->height = 256;
  img->channels = channels;
  img->bit_depth = depth;
  img->maxval = (1u << depth) - 1;
  const uint32_t bps = depth > 8 ? 2 : 1;
  img->row_stride = 2048ull * channels * bps;
  if (!img->pixels.allocate(img->row_stride * 256)) return false;
  std::mt19937 rng(1);
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t i = 0; i < 2048 * channels; ++i) {
      const uint32_t v = (((i + 3 * y) / 2 + rng() % 6) & 255) << (depth - 8);
      uint8_t* p = img->pixels.data() + y * img->row_stride;
      if (bps == 1)
        p[i] = static_cast<uint8_t>(v);
      else
        store_u16le(p + 2 * i, static_cast<uint16_t>(v));
    }
  return true;
}

void BM_EncodeGroup(benchmark::State& state) {
  build_lookup_tables();
  init_rans_kernels(detect_cpu_level());
  const uint32_t level = static_cast<uint32_t>(state.range(0));
  const uint32_t channels = static_cast<uint32_t>(state.range(1));
  const uint32_t depth = static_cast<uint32_t>(state.range(2));
  Image img;
  CodingGeometry geo;
  EncodeWorkspace ws;
  if (!make_image(&img, channels, depth) ||
      make_geometry(img.width, img.height, channels, depth, img.maxval, level,
                    strip_unit_for_level(level), &geo) != kOk) {
    state.SkipWithError("set-up failed");
    return;
  }
  geo.image = &img;
  if (init_encode_workspace(geo, &ws) != kOk) {
    state.SkipWithError("set-up failed");
    return;
  }
  encode_group(geo, &ws, 0);
  if (ws.record[0] != 0 || ws.record_length > stored_record_length(geo, 0)) {
    state.SkipWithError("the group was not coded");
    return;
  }
  for (auto _ : state) {
    encode_group(geo, &ws, 0);
    benchmark::DoNotOptimize(ws.record_length);
  }
  // Group 0 is the first strip: 16 tiles of H rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(img.row_stride * geo.strip_height));
  state.counters["ratio"] =
      static_cast<double>(ws.record_length) / static_cast<double>(stored_record_length(geo, 0));
}

BENCHMARK(BM_EncodeGroup)
    ->ArgNames({"level", "ch", "depth"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 3}, {8}})
    ->Args({0, 3, 16})
    ->Args({2, 3, 16})
    ->Args({5, 3, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
